// The kernel's hold on a contained git run (git_guard.h decides when git is contained): what git
// and everything it starts may read, write, execute and reach, and the environment it gets.
// - Landlock: execute only the git program, its exec-path and the loader; read only git's closure
//   (those programs, the libraries they load, git's data, locales, time zones, certificates and a
//   few /etc files) plus the workspace tree and the private folder, which it may also write. No
//   interpreter or other program is readable, so the loader cannot be made to run one. From ABI 4
//   TCP connects only to 80, 443, 9418 and the ports of the proxies the environment names, and no
//   bind; from ABI 6 no signal and no abstract socket reaches a process outside.
// - Private namespaces, where the host may make them: the tree and the private folder are mounted
//   noexec, so the loader cannot map a file written there as code; and below Landlock ABI 4 a
//   command that needs no network gets a network namespace of its own (nothing on the machine,
//   loopback services included, is reachable).
// - A system-call filter: no socket but an Internet one (no Unix socket: not the host's, not the
//   session bus, not the display), no io_uring, no tracing, no mount or namespace changes.
// - An environment kept to an allow-list (kept_git_variable).
// Thread-safety: any thread; git's closure is read once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "console/process_runner.h"
#include "os/landlock.h"
#include "os/namespaces.h"
#include "os/seccomp.h"

namespace velkor::worker {

// The host's variables a contained git keeps (and the host's own git look-ups): PATH, LANG,
// LANGUAGE, LC_*, TZ and the proxy variables; a name ending in "*" stands for a prefix. Nothing
// else of the host's reaches it: not its socket, display, session bus, runtime folder or agents.
const std::vector<std::string>& kept_git_variables();

// The host's environment kept to kept_git_variables, as NAME=value entries.
std::vector<std::string> scrubbed_git_environment();

// The TCP ports contained git may connect to: 80, 443, 9418 and the port of each proxy the host's
// environment names (1080 for one that names none, as curl reads it).
std::vector<std::uint16_t> git_network_ports();

// Whether git with these arguments (global options, then the command) may talk to another
// machine: fetch, pull, push, clone, ls-remote, remote and archive.
bool git_command_needs_network(const std::vector<std::string>& args);

struct SandboxRequest {
  int tree_fd = -1;            // the workspace tree, opened
  std::filesystem::path tree;  // its real path
  std::filesystem::path private_folder;
  std::string cwd;                  // the working folder's real path, within the tree
  int cwd_fd = -1;                  // the working folder, opened
  bool network = false;             // git_command_needs_network
  std::filesystem::path exec_path;  // "git --exec-path"; empty when unknown
  // Programs beside git's own that may run (read and execute) under the same hold.
  std::vector<std::filesystem::path> extra_programs;
};

// Everything one run is held by; keep it alive until the child has started.
struct ContainedSandbox {
  std::optional<os::LandlockRuleset> rules;     // none without Landlock
  std::optional<os::NamespacePlan> namespaces;  // none without private namespaces
  const os::SyscallFilter* filter = nullptr;
  int cwd_fd = -1;

  console::ChildConfinement confinement() const;
};

// Builds the hold of one run. An error (the system's text) when the kernel refuses a part of it.
Result<ContainedSandbox> build_contained_sandbox(const SandboxRequest& request);

// What git's programs need to read and run, asked once: the programs (git, the loader, the exec
// path) and the files and folders they read.
struct GitClosure {
  std::vector<std::filesystem::path> programs;
  std::vector<std::filesystem::path> reads;
};
GitClosure git_closure(const std::filesystem::path& exec_path);

// Says once on standard error, at start-up, what of the kernel's hold is missing on this host
// (private namespaces, the system-call filter); nothing when all of it is there.
void report_kernel_hold();

}  // namespace velkor::worker
