// The plain process runner (one program, no terminal, optional time-out) and the output handling
// that every command path shares: bounded capture of a child's streams, their rendering and
// merging, terminal-output truncation, escape-sequence stripping, ending a process tree, and
// ending everything a terminal session or command started (also what escaped its process tree).
// Thread-safety: every function may be called from any thread at once; a BoundedProcessOutput
// filled from several threads must be guarded by its owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "console/shells.h"
#include "os/process.h"
#include "os/unique_fd.h"

namespace velkor::console {

// The most a terminal command's text keeps (see truncate_terminal_output).
inline constexpr std::size_t kTerminalOutputLimit = 24000;
inline constexpr std::size_t kBoundedOutputHeadBytes = 16000;
inline constexpr std::size_t kBoundedOutputTailBytes = 8000;

// One output stream of a child kept within head + tail bytes however much it prints: the first
// bytes, the latest bytes after them, and how many bytes there were in all. Bytes stay raw until
// rendered.
struct BoundedProcessOutput {
  std::string head;
  std::string tail;
  // Bytes appended so far; saturates instead of wrapping.
  std::uint64_t total = 0;

  // head and tail as text (invalid UTF-8 becomes U+FFFD); when bytes between them were dropped,
  // a marker line saying how many stands between the two parts.
  std::string render() const;
};

// Adds bytes to a capture: head fills first, then tail keeps the latest bytes after it.
void append_bounded_process_output(BoundedProcessOutput& capture, std::string_view bytes);

// Lets another thread make read_bounded_process_output give up on a pipe that a leftover
// process still holds open. Triggering is final; one abandon may serve several readers.
class ReadAbandon {
 public:
  ReadAbandon();
  ReadAbandon(const ReadAbandon&) = delete;
  ReadAbandon& operator=(const ReadAbandon&) = delete;

  void trigger();
  // Readable once triggered; -1 when no wake-up descriptor could be made (then only
  // the pipe's end finishes a read).
  int wake_fd() const { return fd_.get(); }

 private:
  os::UniqueFd fd_;
};

// Reads a pipe (a child's standard output or error) until its end, a read error, or the abandon
// being triggered, and closes it. After an abandon, what is already waiting in the pipe is still
// taken (up to a bound), so output written before the writers were ended is not lost.
BoundedProcessOutput read_bounded_process_output(os::UniqueFd pipe, const ReadAbandon* abandon = nullptr);

// The two renderings merged: "{stdout}\nSTDERR: {stderr}", "STDERR: {stderr}" when standard
// output is blank, standard output alone when standard error is blank; then truncated.
std::string combine_command_output(const BoundedProcessOutput& out, const BoundedProcessOutput& err);

// Texts of at most 24000 bytes unchanged; longer ones keep their first 16000 and last 8000 bytes
// (cut at character boundaries) around a marker counting the bytes left out.
std::string truncate_terminal_output(std::string text);

// Removes terminal control sequences (CSI, OSC, and two-byte escapes); other control characters
// stay. The result is valid UTF-8 when the input is.
std::string strip_ansi_sequences(std::string_view text);

// Ends a process and everything it started: its descendants and, when it leads a process group
// other than the host's, that group. Sends TERM, waits 150 ms, then KILL. Never fails and reports
// nothing. Ids that would address more than one process by themselves (0, or beyond the signed
// range), init (1) and the host itself are left alone; for an ancestor of the host only that one
// process is signalled.
void kill_process_tree(std::uint32_t pid);

// Which processes a stop ends. Only processes below the host are ever considered; a value left at
// its default selects nothing.
struct ProcessScope {
  // A process (while it is still the one that started at root_start_time) and its descendants.
  pid_t root = 0;
  unsigned long long root_start_time = 0;
  // Also every member of the session that root leads (a terminal's session), also once root has
  // ended. An id that names a session cannot be handed to a new process while any member lives,
  // so the session is passed over only when root's id now names another process.
  bool root_session = false;
  // Every process whose environment carries these values (see tag_child_environment).
  std::string terminal_id;
  std::string worker_id;
  // Every process that carries either variable with a value other than the host's own.
  bool every_tagged = false;
};

// Ends every process of the scopes, together with everything below them and everything in their
// process groups: TERM to each, a pause of 150 ms, then the processes are looked for again and
// KILL goes to each that is still the same process and to any found new (no pause when nothing
// was found). A process is signalled
// only while it is still the one that was found (its start time is checked), so an id freed and
// reused meanwhile is never signalled. Never fails and reports nothing.
void end_process_scopes(const std::vector<ProcessScope>& scopes);

// Told the id of a child the runner has started (running true), and told again (running false)
// just before the runner reaps it, so a caller can let others end the child meanwhile, the way a
// stopped worker's running commands are ended. Called on the runner's thread.
using ChildWatch = std::function<void(std::uint32_t pid, bool running)>;

// Changes to the environment one child gets on top of the host's: the host's variables kept to
// an allow-list when `keep` is set (a name ending in "*" stands for every name it begins), then
// variables removed, then set.
struct EnvironmentChanges {
  std::optional<std::vector<std::string>> keep;
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> set;
};

// The host's environment (NAME=value entries) kept to the allow-list, as EnvironmentChanges::keep
// reads it.
std::vector<std::string> kept_host_environment(const std::vector<std::string>& keep);

// Where one child starts and what it may reach, beyond what `cwd` says: its working folder as a
// descriptor (O_PATH is enough) in place of `cwd`, so it starts in the very folder the caller
// opened whatever names change meanwhile, and a Landlock ruleset it enters before its program
// starts (os/landlock.h). -1 for either leaves it out. Private namespaces, a system-call filter,
// data, open-file, stack and file-size limits and a control group as os::PipedSpawnOptions takes
// them; nullptr or 0 leaves them out.
struct ChildConfinement {
  int cwd_fd = -1;
  int landlock_ruleset_fd = -1;
  const os::NamespacePlan* namespaces = nullptr;
  const os::SyscallFilter* syscall_filter = nullptr;
  std::uint64_t data_limit = 0;
  std::uint64_t open_file_limit = 0;
  std::uint64_t stack_limit = 0;
  std::uint64_t file_size_limit = 0;
  const os::RunCgroup* cgroup = nullptr;
};

// How run_program_with_timeout runs its child; a value left at its default changes nothing.
struct ProgramRunOptions {
  // Working folder of the child; nullopt keeps the host's.
  std::optional<std::filesystem::path> cwd;
  // nullopt waits for the child however long it takes.
  std::optional<std::uint64_t> timeout_ms;
  // Hears of the child as it starts and just before it is reaped.
  ChildWatch watch;
  // When not empty, the child carries kWorkerIdVariable with this value.
  std::string worker_id;
  EnvironmentChanges environment;
  ChildConfinement confinement;
};

// Runs program with args as a plain child with the agent environment, its standard input from the
// null device and in a process group of its own, and returns its combined, truncated, trimmed
// output: as the value when it exited with status 0, as the error otherwise (of kind
// kFailedSilently when there is no output at all). Other errors:
// "Failed to run {program}: {error}", "Failed while waiting for {program}: {error}" and
// "Command timed out after {t}ms while running {program}." (plus the output so far). When the
// child ends or is timed out, whatever is left of its process group is killed, and output that a
// process outside the group still holds open is given up after a short grace. The child carries
// kTerminalIdVariable, and kWorkerIdVariable when `worker_id` is not empty. When the confinement
// names a ruleset, a program it refuses fails to start: "Failed to run {program}: Permission
// denied".
Result<std::string> run_program_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                             const ProgramRunOptions& options = {});

}  // namespace velkor::console
