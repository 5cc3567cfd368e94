// A worker's tool calls as the front end's agent engine makes them: run one tool and keep the
// session and log up to date around it, hand over the log, and resolve a pending approval.
// Tools run without any lock held; only the short read-check-write of the session after a tool
// holds the worker's lock, so a stop that lands while a tool runs is never undone.
#include <optional>
#include <string>

#include "redaction/redaction.h"
#include "router/handlers.h"
#include "store/documents.h"
#include "store/file_id.h"
#include "store/host_helpers.h"
#include "store/path_lock.h"
#include "worker/executor.h"
#include "worker/worker_documents.h"

namespace velkor::router {
namespace {

using worker::WorkerLogCategory;
using worker::WorkerLogLevel;

constexpr const char* kStoppedBeforeCall =
    "Worker session is stopped. Start or resume the worker before calling tools.";
constexpr const char* kStoppedDuringCall = "Worker session stopped before the tool result could be applied.";

Result<std::string> required_text_member(const Json& payload, const std::string& key) {
  auto value = store::value_as_string(payload, key);
  if (!value) return err("Missing " + key + ".");
  return std::move(*value);
}

Json cancelled(const char* output) { return Json{{"cancelled", true}, {"ok", false}, {"output", output}}; }

// What the session becomes once a tool's result is applied.
enum class Applied { kApplied, kStopped };

// Re-reads the session under the worker's lock and, unless it was stopped meanwhile, sets
// "status" to "active" and the given members and writes it. The lock covers only this step, never
// the tool, so a stop can always land while a tool runs and then wins. The write is the call's
// heartbeat: replaced atomically, not flushed to disk (see store::Flush).
Result<Applied> apply_to_running_session(app::App& app, const std::string& worker_id, const Json& members) {
  TRY(const auto lock, worker::lock_worker(app, worker_id));
  TRY(Json session, worker::read_worker_session(app, worker_id));
  if (worker::session_is_stopped(session)) return Applied::kStopped;
  if (!session.is_object()) return err("Worker session " + worker_id + " is not a JSON object.");
  session["status"] = "active";
  for (const auto& [key, value] : members.items()) session[key] = value;
  TRY_VOID(worker::write_worker_session(app, worker_id, session, store::Flush::kRenameOnly));
  return Applied::kApplied;
}

Result<void> log_discarded(app::App& app, const std::string& worker_id, const std::string& tool_name) {
  return worker::append_worker_log(app, worker_id, WorkerLogLevel::kWarn, WorkerLogCategory::kTool,
                                   "Discarded " + tool_name + " result because worker session was stopped");
}

}  // namespace

Result<Json> worker_tool_call(app::App& app, const Json& payload) {
  TRY(const std::string worker_id, required_text_member(payload, "workerId"));
  TRY(const std::string tool_name, required_text_member(payload, "toolName"));
  static const Json kNoArgs = Json::object();
  const Json* given_args = json_member(payload, "args");
  // Read where they are: a workbook's arguments run to megabytes.
  const Json& args = given_args != nullptr ? *given_args : kNoArgs;
  TRY_VOID(store::check_file_id(worker_id, "workerId"));

  TRY(const Json session, worker::read_worker_session(app, worker_id));
  TRY_VOID(worker::verify_worker_ownership(payload, session));
  if (worker::session_is_stopped(session)) return cancelled(kStoppedBeforeCall);

  // The log keeps the call's arguments only after redaction; the tool gets them as sent.
  TRY_VOID(worker::append_worker_log(app, worker_id, WorkerLogLevel::kInfo, WorkerLogCategory::kTool,
                                     "Worker requested " + tool_name, redaction::redact_tool_args_log_text(args)));
  TRY(Json result, worker::execute_worker_tool_safely(app, worker_id, tool_name, args));

  TRY(const Applied applied,
      apply_to_running_session(app, worker_id,
                               Json{{"approvalState", "clear"}, {"lastHeartbeatAt", store::unix_timestamp()}}));
  if (applied == Applied::kStopped) {
    TRY_VOID(log_discarded(app, worker_id, tool_name));
    return cancelled(kStoppedDuringCall);
  }
  TRY_VOID(worker::append_worker_log(app, worker_id, WorkerLogLevel::kInfo, WorkerLogCategory::kTool,
                                     "Completed " + tool_name));
  return result;
}

Result<Json> worker_logs(app::App& app, const Json& payload) {
  TRY(const std::string worker_id, required_text_member(payload, "workerId"));
  TRY_VOID(store::check_file_id(worker_id, "workerId"));
  TRY(const auto path, worker::worker_logs_path(app, worker_id));
  TRY(auto stored, store::read_json(path));
  return stored ? std::move(*stored) : Json::array();
}

Result<Json> worker_approval_resolve(app::App& app, const Json& payload) {
  TRY(const std::string approval_id, required_text_member(payload, "approvalId"));
  TRY(const std::string decision, required_text_member(payload, "decision"));
  if (decision != "approved" && decision != "rejected") return err("Unsupported approval decision: " + decision);
  TRY(const std::string resolver, required_text_member(payload, "resolverAgentId"));
  TRY_VOID(store::check_file_id(approval_id, "approvalId"));

  TRY(const auto approval_path, worker::worker_approval_path(app, approval_id));
  std::string worker_id;
  std::string tool_name;
  Json args;
  {
    // The record's lock is held from reading "pending" to writing the decision, so of any number
    // of resolutions racing for one record exactly one claims it; the others see it resolved.
    const store::PathLock approval_lock(approval_path);
    TRY(auto stored, store::read_json(approval_path));
    if (!stored) return err("Approval not found");
    Json record = std::move(*stored);

    const Json* state = json_member(record, "state");
    if (state != nullptr && state->is_string() && state->get<std::string>() != "pending") {
      return err("Approval " + approval_id + " has already been resolved.");
    }
    const auto manager = store::value_as_string(record, "managerId");
    if (!manager) return err("Approval missing managerId");
    if (*manager != resolver) return err("Only the assigned manager may resolve this approval.");
    auto record_worker = store::value_as_string(record, "workerId");
    if (!record_worker) return err("Approval missing workerId");
    auto record_tool = store::value_as_string(record, "toolName");
    if (!record_tool) return err("Approval missing toolName");
    worker_id = std::move(*record_worker);
    tool_name = std::move(*record_tool);
    const Json* record_args = json_member(record, "args");
    args = record_args != nullptr ? *record_args : Json::object();
    // The record's worker id names the session file just as a payload's would.
    TRY_VOID(store::check_file_id(worker_id, "workerId"));

    // Locks are taken record first, then worker, and nothing takes them the other way round.
    TRY(const auto worker_lock, worker::lock_worker(app, worker_id));
    TRY(Json session, worker::read_worker_session(app, worker_id));
    // A stopped worker is not woken by a decision: the record stays pending for when it resumes.
    if (worker::session_is_stopped(session)) return cancelled(kStoppedBeforeCall);
    if (!session.is_object()) return err("Worker session " + worker_id + " is not a JSON object.");

    record["state"] = decision;
    record["resolvedAt"] = store::unix_timestamp();
    record["resolverAgentId"] = resolver;
    TRY_VOID(store::write_json(approval_path, record));

    if (decision == "rejected") {
      // Nothing runs, so the session is updated under the same locks as the stopped check.
      session["approvalState"] = "rejected";
      session["status"] = "active";
      TRY_VOID(worker::write_worker_session(app, worker_id, session));
    }
  }

  if (decision == "rejected") {
    TRY_VOID(worker::append_worker_log(app, worker_id, WorkerLogLevel::kWarn, WorkerLogCategory::kApproval,
                                       "Rejected " + tool_name));
    return Json{{"ok", false}, {"output", "Manager rejected " + tool_name}};
  }

  TRY(Json result, worker::execute_worker_tool_safely(app, worker_id, tool_name, args));
  TRY(const Applied applied, apply_to_running_session(app, worker_id, Json{{"approvalState", "approved"}}));
  if (applied == Applied::kStopped) {
    TRY_VOID(log_discarded(app, worker_id, tool_name));
    return cancelled(kStoppedDuringCall);
  }
  TRY_VOID(worker::append_worker_log(app, worker_id, WorkerLogLevel::kInfo, WorkerLogCategory::kApproval,
                                     "Approved " + tool_name));
  return result;
}

}  // namespace velkor::router
