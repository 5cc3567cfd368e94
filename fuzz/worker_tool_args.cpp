// A worker's tool call ({"toolName","args"} as "worker.tool.call" carries them, optionally with the
// permissions document and the session's live-input switch) through the executor's checks (session,
// permission gate, path containment, live input) with a workspace under the fuzz folder; the file
// tools then run. Checked: no path outside the allowed roots passes containment, no
// tool aborts, every result is a WorkerToolResult that writes as JSON, and the log's text of the
// arguments is one JSON value within the log's bound whose top-level texts went through the
// redaction.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "policy/path_rules.h"
#include "redaction/redaction.h"
#include "store/host_helpers.h"
#include "support/fuzz_support.h"
#include "support/ipc_host.h"
#include "worker/containment.h"
#include "worker/executor.h"

namespace {

using velkor::Json;
namespace rd = velkor::redaction;
namespace fz = velkor::fuzz;
namespace fs = std::filesystem;

// The tools that run to the end: they read and write files through the containment rules alone.
// Every other tool stops after its checks: it would start a program (git, ripgrep, shells), fetch,
// act on the desktop or reach an MCP server or a browser.
bool runs_to_the_end(std::string_view tool) {
  static const std::set<std::string_view> kRun = {"fs.read",   "fs.list",        "fs.write",   "fs.edit",
                                                  "read_file", "list_directory", "write_file", "edit_file",
                                                  "move_path", "delete_path"};
  return kRun.count(tool) != 0;
}

// Where containment lets the tool's paths land: all of the roots (workspace, home, temporary
// folder) lie under the fuzz folder, so each admitted path must as well, links followed. A path
// to be created is judged by its folder: its last name may be a link the tool will not follow.
void check_landing(const Json& session, const Json& args, const char* key, bool new_path, const fz::FuzzHost& host) {
  const auto raw = velkor::store::value_as_string(args, key);
  if (!raw) return;
  auto resolved = velkor::worker::resolve_worker_path(session, *raw);
  if (!resolved.ok()) return;
  std::error_code ec;
  const fs::path judged = new_path ? velkor::policy::tidy_path(*resolved).parent_path() : *resolved;
  const fs::path landing = fs::weakly_canonical(judged, ec);
  if (ec) return;
  const std::string& text = landing.native();
  const std::string& root = host.root.native();
  fz::check(text == root || text.starts_with(root + "/"), "a checked path lands outside the roots",
            std::string(key) + ": " + *raw + " -> " + text);
}

void check_contained(const velkor::worker::CheckedWorkerToolCall& call, const Json& args, const fz::FuzzHost& host) {
  using enum velkor::worker::PathPrecheck;
  switch (call.row->precheck) {
    case kExistingPath:
      check_landing(call.session, args, "path", false, host);
      break;
    case kNewFile:
      check_landing(call.session, args, "path", true, host);
      break;
    case kMove:
      check_landing(call.session, args, "from", false, host);
      check_landing(call.session, args, "to", true, host);
      break;
    default:
      break;
  }
}

// The log's text of the arguments: one JSON value, no longer than the bound past which it becomes a
// size marker alone, whose top-level texts each went through redact_text, unless they were logged
// as a marker (a secret's name, a bulky or large member: "[REDACTED] ({n} bytes)").
void check_logged(const Json& args, const std::string& logged) {
  constexpr std::size_t kLoggedArgsLimit = 256u << 10;
  auto parsed = velkor::parse_json(logged);
  fz::check(parsed.ok(), "the log's text of the arguments is no JSON", logged.substr(0, 200));
  fz::check(logged.size() <= kLoggedArgsLimit, "the log's text of the arguments passes its bound",
            logged.substr(0, 200));
  if (!args.is_object() || !parsed->is_object()) return;
  for (const auto& [key, value] : args.get_ref<const Json::object_t&>()) {
    const Json* kept = velkor::json_member(*parsed, key);
    if (!value.is_string() || kept == nullptr) continue;  // a key that redaction renamed
    const std::string text = velkor::dump_lossy(*kept);
    const bool marker = text == "\"[REDACTED]\"" || (text.starts_with("\"[REDACTED] (") && text.ends_with(" bytes)\""));
    if (marker) continue;
    const std::string redacted = velkor::dump_lossy(Json(rd::redact_text(value.get_ref<const std::string&>())));
    fz::check(text == redacted, "a logged text is not redact_text's", key + ": " + text.substr(0, 200));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (64u << 10)) return 0;
  const fz::FuzzHost& host = fz::fuzz_host();
  auto payload = velkor::parse_json(fz::as_text(data, size));
  if (!payload.ok() || !payload->is_object()) return 0;
  const Json* tool = velkor::json_member(*payload, "toolName");
  if (tool == nullptr || !tool->is_string()) return 0;
  const std::string tool_name = tool->get<std::string>();
  static const Json kNoArgs = Json::object();
  const Json* given = velkor::json_member(*payload, "args");
  const Json& args = given != nullptr ? *given : kNoArgs;

  // What the worker's log keeps of the arguments is read from them first, as the router does.
  check_logged(args, rd::redact_tool_args_log_text(args));

  // The permissions document as found on disk (any value: the gate reads a damaged one as all
  // denied) and the session's live-input switch may come with the call; by default everything is
  // granted and live input is off.
  static const Json kPermissions = fz::permissions_all("granted");
  const Json* permissions = velkor::json_member(*payload, "permissions");
  const Json* live = velkor::json_member(*payload, "allowLiveDesktopInput");
  host.reset(permissions != nullptr ? *permissions : kPermissions,
             live != nullptr && live->is_boolean() && live->get<bool>());
  const fz::InWorkingFolder inside(host);

  auto checked = velkor::worker::check_worker_tool_call(*host.app, fz::kFuzzWorkerId, tool_name, args);
  if (!checked.ok()) return 0;
  check_contained(*checked, args, host);
  if (!runs_to_the_end(tool_name)) return 0;

  auto result = velkor::worker::execute_worker_tool_safely(*host.app, fz::kFuzzWorkerId, tool_name, args);
  if (!result.ok()) {
    fz::check(result.error().find("crashed unexpectedly") == std::string::npos, "a tool aborted", result.error());
    return 0;
  }
  const Json* ok = velkor::json_member(*result, "ok");
  const Json* output = velkor::json_member(*result, "output");
  fz::check(ok != nullptr && ok->is_boolean(), "a tool result without a boolean ok", velkor::dump_lossy(*result));
  fz::check(output != nullptr && output->is_string(), "a tool result without a text output",
            velkor::dump_lossy(*result));
  fz::check_one_json_line(velkor::dump_lossy(*result) + "\n", "a tool result");
  return 0;
}
