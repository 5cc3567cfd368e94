// Starting outside programs by argument vector (never through a shell), with captured output,
// a time limit that kills the child's whole process group, and reaping of every child started.
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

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

// Starts argv[0] with the host's standard streams and does not wait for it; a background waiter
// reaps it. An error (the system's text) only when the program cannot be started.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace velkor::platform
