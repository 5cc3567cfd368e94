// Pseudo-terminals for the host's terminal sessions: a terminal pair of a given size, a child
// started on its controlling side as the leader of a new session and process group, resizing,
// input written with a bounded wait and output read with a wake-up for shutdown.
// Thread-safety: free functions; one descriptor may be read by one thread while others write to
// it or resize it (the kernel serialises those).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "os/unique_fd.h"

namespace velkor::os {

// Both sides of a fresh terminal. Every descriptor is close-on-exec; the master is non-blocking so
// that neither a write nor a read can hang a thread past its own limit.
struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// Opens a pair of the given size (pixel size 0). The error is the system's text.
Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);

struct PtyCommand {
  std::string program;  // looked up on PATH when it has no slash
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::string> env;  // the child's whole environment, NAME=value
};

// Starts the command with the slave as its standard streams and controlling terminal (and no other
// descriptor, with the open-file limit the host was started with), in a new
// session (so its pid is also its process group id). Fails with the system's text when the program
// cannot be started (its exec failed) or the working folder cannot be entered. The child is listed
// as the host's own (ChildListing in process.h); the caller reaps it with wait_child.
Result<pid_t> spawn_on_pty(const PtyPair& pair, const PtyCommand& command);

// Sets the terminal size (pixel size 0). The error is the system's text.
Result<void> resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

// Writes every byte. Waits for the terminal to take more input while it keeps taking some: when
// `stall_limit` passes without a single byte accepted, gives up with
// "timed out waiting for the terminal to accept input". Other errors are the system's text.
Result<void> write_pty(int master, std::string_view bytes, std::chrono::milliseconds stall_limit);

// Reads at most `max` bytes, waiting until output arrives or `wake_fd` (when >= 0) becomes
// readable. An empty value means the end: the terminal closed, a read error, or the wake-up.
std::optional<std::string> read_pty(int master, int wake_fd, std::size_t max);

// Waits for the child and unlists it (reap_child); its exit code, and whether a signal ended it
// (the code is then 128 + the signal number). The error is the system's text.
struct ChildExit {
  int code = 0;
  bool signaled = false;
};
Result<ChildExit> wait_child(pid_t pid);

}  // namespace velkor::os
