#include "worker/browser_tools.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "browser/camoufox_bridge.h"
#include "browser/runtime.h"
#include "browser/runtime_control.h"
#include "browser/session_ids.h"
#include "browser/tools.h"
#include "common/text.h"
#include "common/url.h"
#include "mcp/tools.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/tool_args.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCancelledOutput =
    "Cancelled the in-flight browser action and recycled its native session. The next browser call will start a "
    "clean session.";
constexpr std::string_view kViewSourcePrefix = "view-source:";
constexpr std::string_view kFilePrefix = "file:";

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// A file to read or upload: held as "fs.read" holds its path, sent as its real path.
Result<Json> contained_existing(const Json& session, const std::string& raw) {
  TRY(const fs::path real, ensure_existing_path_is_usable(session, raw, "Requested path"));
  return Json(real.string());
}

// A file that may be written: held as "fs.write" holds its target, sent as its absolute path (its
// real parent joined with its name when the parent exists).
Result<Json> contained_target(const Json& session, const std::string& raw) {
  TRY(const fs::path resolved, resolve_worker_write_target(session, raw));
  TRY_VOID(ensure_new_worker_path_parent_in_workspace(session, resolved));
  std::error_code ec;
  if (!fs::is_directory(resolved.parent_path(), ec)) return Json(resolved.string());
  TRY(const fs::path target, canonicalize_target_worker_path(session, raw));
  return Json(target.string());
}

// The file a "file:" URL names, "view-source:" peeled off first; none for any other URL.
std::optional<std::string> file_url_path(std::string_view raw) {
  std::string_view text = trim_unicode(raw);
  while (starts_with_ascii_ci(text, kViewSourcePrefix)) text = trim_unicode(text.substr(kViewSourcePrefix.size()));
  if (!starts_with_ascii_ci(text, kFilePrefix)) return std::nullopt;
  if (auto parsed = url::parse(text); parsed.ok() && !parsed->has_opaque_path) {
    return url::percent_decode(parsed->pathname());
  }
  // What the parser refuses is judged by its text after the scheme, so it is refused too.
  return std::string(text.substr(kFilePrefix.size()));
}

// The members naming one file that contain_browser_tool_arguments holds to the roots and rewrites,
// besides "paths" (one or several).
constexpr const char* kFileKeys[] = {"path", "filePath", "filename"};

bool names_files(const Json& args) {
  if (!args.is_object()) return false;
  if (args.contains("paths")) return true;
  for (const char* key : kFileKeys) {
    if (args.contains(key)) return true;
  }
  return false;
}

// A "url" with the file scheme must name a usable path; nothing is rewritten.
Result<void> check_file_url(const Json& session, const Json& args) {
  if (const auto url = store::value_as_string(args, "url")) {
    if (const auto path = file_url_path(*url))
      TRY_VOID(ensure_existing_path_is_usable(session, *path, "Requested path"));
  }
  return ok();
}

}  // namespace

Result<Json> contain_browser_tool_arguments(const Json& session, std::string_view tool_name, Json args) {
  if (!args.is_object()) return args;
  const bool writes = tool_name == "browser.screenshot";
  const auto contain = [&](const std::string& raw) {
    return writes ? contained_target(session, raw) : contained_existing(session, raw);
  };
  if (auto it = args.find("paths"); it != args.end()) {
    if (it->is_string()) {
      TRY(*it, contained_existing(session, it->get<std::string>()));
    } else if (it->is_array()) {
      for (auto& entry : *it) {
        if (!entry.is_string()) continue;
        TRY(entry, contained_existing(session, entry.get<std::string>()));
      }
    }
  }
  for (const char* key : kFileKeys) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    TRY(*it, contain(it->get<std::string>()));
  }
  TRY_VOID(check_file_url(session, args));
  return args;
}

Result<Json> browser_list_tools_tool(app::App&, const std::string&, const std::string&, const Json&, const Json&) {
  Json tools = browser::native_browser_tool_specs();
  const std::size_t count = tools.size();
  return Json{{"data", Json{{"tools", std::move(tools)}}},
              {"ok", true},
              {"output", "Discovered " + std::to_string(count) + " tool(s)"}};
}

Result<Json> browser_call_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                               const Json& session) {
  TRY(const std::string tool, required_arg(text_under(args, "toolName", "tool_name"), "Missing toolName"));
  if (!browser::worker_browser_tool_allowed(tool)) return err("Browser tool " + tool + " is not available to workers.");
  // Refused before anything starts: a refused call leaves no runtime behind. Only arguments that
  // name files are rewritten, in a copy; the rest (a page's text to type, a script) go on where
  // they are, as they may run to megabytes and wait with the call.
  const Json& given = mcp::delegated_tool_arguments(args);
  std::optional<Json> contained;
  if (names_files(given)) {
    TRY(contained, contain_browser_tool_arguments(session, tool, given));
  } else {
    TRY_VOID(check_file_url(session, given));
  }
  const std::string session_id = browser::worker_browser_session_id(worker_id, session);
  TRY_VOID(browser::ensure_worker_browser_session_started(app, worker_id, session));
  return browser::execute_browser_tool(session_id, tool, contained ? *contained : given);
}

Result<Json> browser_cancel_tool(app::App&, const std::string& worker_id, const std::string&, const Json& args,
                                 const Json& session) {
  const std::string session_id = browser::worker_browser_session_id(worker_id, session);
  browser::browser_autoconnect_stop(session_id);
  browser::camoufox_bridge::stop_browser(session_id);
  const Json* request_id = json_member(args, "requestId");
  return Json{{"cancelled", true},
              {"ok", true},
              {"output", kCancelledOutput},
              {"requestId", request_id != nullptr ? *request_id : Json(nullptr)},
              {"sessionId", session_id}};
}

}  // namespace velkor::worker
