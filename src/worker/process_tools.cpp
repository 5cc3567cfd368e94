/*
 * Runs the process tools through other programs: `ps` for the listing, `kill` for ending one
 * process by id, and a shell for a command. The command works in the folder resolved from the
 * session, and worker_process_watch keeps it registered while it runs, so stopping the worker can
 * end it midway; run_command_tool then gives that as the reason for the failure.
 */
#include "worker/process_tools.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <limits>

#include "console/process_runner.h"
#include "console/run_command.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/executor.h"
#include "worker/process_registry.h"
#include "worker/tool_args.h"
#include "worker/worker_documents.h"

namespace velkor::worker {
namespace {

// A JSON integer that fits a signed 64-bit value, negative ones included.
std::optional<std::int64_t> pid_arg(const Json& args) {
  const Json* value = json_member(args, "pid");
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // The range is tested before the cast because 9223372036854775808, one above the signed
    // maximum, would turn negative. It ends as "Missing pid", just like the string "12" or the
    // number 12.0.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return value->get<std::int64_t>();
}

// A JSON number holding a non-negative integer.
std::optional<std::uint64_t> timeout_arg(const Json& args) {
  const Json* value = json_member(args, "timeout_ms");
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto number = value->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// A stopped worker's running commands are killed, and what they printed until then says nothing
// about why they ended.
constexpr const char* kEndedByWorkerStop = "The command was ended because its worker was stopped.";

bool worker_was_stopped(const app::App& app, const std::string& worker_id) {
  const auto session = read_worker_session(app, worker_id);
  // A session that cannot be read counts as not stopped, so the runner's own error is kept.
  return session.ok() && session_is_stopped(session.value());
}

Result<std::string> run_kill(const char* signal, const std::string& pid) {
  return console::run_program_with_timeout("kill", {signal, pid});
}

}  // namespace

std::optional<std::string> kill_process_refusal(std::int64_t pid) {
  const std::string prefix = "kill_process refuses pid " + std::to_string(pid) + ": ";
  // `kill` takes 0 and negative ids as process groups or as everything it may signal, and 1 is the
  // init process. The upper bound has to be tested before the cast below, where 4294967297 would
  // narrow to 1.
  if (pid <= 1 || pid > INT_MAX) return prefix + "it does not name a single process that a worker may end.";
  const auto id = static_cast<pid_t>(pid);
  // For an id that does not exist getpgid gives -1, which is not the host's group, so `kill` is
  // left to report it.
  const pid_t host_group = ::getpgrp();
  // getpgid also answers for a thread id, which kill would take as the whole host.
  if (id == ::getpid() || id == host_group || ::getpgid(id) == host_group) {
    return prefix + "it belongs to the desktop host's own process group.";
  }
  return std::nullopt;
}

Result<Json> list_processes_tool(app::App&, const std::string&, const std::string&, const Json&, const Json&) {
  TRY(std::string output, console::run_program_with_timeout("ps", {"-axo", "pid,pcpu,pmem,comm"}));
  return worker_tool_result(true, std::move(output));
}

Result<Json> kill_process_tool(app::App&, const std::string&, const std::string&, const Json& args, const Json&) {
  TRY(const std::int64_t pid, required_arg(pid_arg(args), "Missing pid"));
  if (auto refusal = kill_process_refusal(pid)) return err(std::move(*refusal));
  const std::string pid_text = std::to_string(pid);
  auto term = run_kill("-TERM", pid_text);
  // SIGKILL is tried only when the SIGTERM run returned an error; that error is dropped and the
  // second run's result is the answer.
  if (term.ok()) return worker_tool_result(true, std::move(term).value());
  TRY(std::string output, run_kill("-KILL", pid_text));
  return worker_tool_result(true, std::move(output));
}

Result<Json> run_command_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                              const Json& session) {
  TRY(const std::string command, required_text(args, "command", "Missing command"));
  TRY(const std::string cwd, resolve_session_cwd(session, args));
  const auto timeout_ms = timeout_arg(args);
  const std::string shell = store::value_as_string(args, "shell").value_or("bash");
  auto ran = console::run_terminal_command(command, shell, cwd, timeout_ms, worker_process_watch(worker_id), worker_id);
  // Asked only after a failure, and before TRY hands that failure on: a command that succeeded
  // keeps its output even if the worker was stopped meanwhile.
  if (!ran.ok() && worker_was_stopped(app, worker_id)) return err(kEndedByWorkerStop);
  TRY(std::string output, std::move(ran));
  // A timeout_ms of -5 or "100" was read as absent and shows here as null, while 0 stays 0.
  Json data = {{"cwd", cwd}, {"shell", shell}, {"timeoutMs", timeout_ms ? Json(*timeout_ms) : Json(nullptr)}};
  return worker_tool_result(true, std::move(output), std::move(data));
}

}  // namespace velkor::worker
