// Starting outside programs by argument vector (never through a shell), with captured output,
// a time limit that kills the child's whole process group, and reaping of every child started.
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace velkor::platform {

struct CapturedRun {
  // Exit status when the child exited normally; nullopt when a signal ended it.
  std::optional<int> exit_code;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Killed (with its process group) once this much time has passed; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Working folder of the child; empty keeps the host's.
  std::string cwd;
};

// Runs argv[0] (looked up on PATH when it has no slash) with standard input empty, captures
// standard output and error, and waits for it. An error only when the program cannot be started.
Result<CapturedRun> run_captured(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child whose standard output and error are pipes, leader of a process group of its own (its
// group id is its pid, so the whole group can be signalled at once). The receiver must reap pid.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

struct PipedSpawnOptions {
  // Working folder of the child; empty keeps the host's.
  std::string cwd;
  // The child's whole environment as NAME=value entries; nullopt passes the host's own. The
  // program is looked up on the host's PATH either way.
  std::optional<std::vector<std::string>> env;
};

// Starts argv[0] (looked up on PATH when it has no slash) with standard input from the null
// device and both output streams on close-on-exec pipes. An error (the system's text) only when
// the program cannot be started.
Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const PipedSpawnOptions& options = {});

// Runs argv[0] with standard input from the null device and the host's own standard output and
// error, and waits for it. Its exit status; nullopt when a signal ended it or the status could not
// be collected. An error (the system's text) only when the program cannot be started.
Result<std::optional<int>> run_inheriting_output(const std::vector<std::string>& argv);

// Starts argv[0] with the host's standard streams and does not wait for it; a background waiter
// reaps it. An error (the system's text) only when the program cannot be started.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace velkor::platform
