// A worker's life as the front end drives it: start (a new session document from the payload and
// the settings), guardrail and live-input changes, stop (the session marked stopped, then the
// worker's browsers, processes, terminals and input session released), and one screen frame.
// Every read-change-write of a session holds the worker's lock; releases run after it is freed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "browser/runtime.h"
#include "browser/session_ids.h"
#include "common/text.h"
#include "console/console_commands.h"
#include "desktop/input_sessions.h"
#include "desktop/screen_capture.h"
#include "os/user_account.h"
#include "router/handlers.h"
#include "store/file_id.h"
#include "store/host_helpers.h"
#include "store/pending_auth.h"
#include "store/settings.h"
#include "worker/permission_gate.h"
#include "worker/process_registry.h"
#include "worker/worker_documents.h"

namespace velkor::router {
namespace {

using worker::WorkerLogCategory;
using worker::WorkerLogLevel;

Result<std::string> required_text(const Json& payload, std::string_view key) {
  auto text = store::value_as_string(payload, key);
  if (!text) return err("Missing " + std::string(key) + ".");
  return std::move(*text);
}

// The worker id names the worker's files, so it is checked before anything is read or written.
Result<std::string> required_worker_id(const Json& payload) {
  TRY(std::string worker_id, required_text(payload, "workerId"));
  TRY_VOID(store::check_file_id(worker_id, "workerId"));
  return worker_id;
}

// The members are set by name, so a stored document of another JSON kind cannot be changed.
Result<void> require_session_object(const Json& session, const std::string& worker_id) {
  if (session.is_object()) return ok();
  return err("Worker session " + worker_id + " is not a JSON object.");
}

struct BoundedInteger {
  const char* key;
  std::int64_t lower;
  std::int64_t upper;
  std::int64_t fallback;
};

// The screen-control numbers; the defaults are those of the settings document.
constexpr BoundedInteger kBoundedIntegers[] = {
    {"desktopSemanticReconcileMs", 50, 10000, 250},
    {"desktopVisualFps", 1, 60, 15},
    {"computerUseTargetFps", 1, 30, 12},
    {"oculonMaxIterations", 1, 120, 45},
    {"oculonActionDelayMs", 0, 2000, 35},
};

// A JSON integer within the signed 64-bit range, raised or lowered into the bounds. Numbers
// written with a fraction or beyond the range are not usable.
std::optional<std::int64_t> bounded_value(const Json& source, const BoundedInteger& bound) {
  const Json* value = json_member(source, bound.key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  std::int64_t n = 0;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else {
    n = value->get<std::int64_t>();
  }
  return std::clamp(n, bound.lower, bound.upper);
}

bool is_true(const Json& source, std::string_view key) {
  const Json* value = json_member(source, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// An environment variable that is set and valid Unicode.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

// The first candidate that normalises to a site URL: the payload, the stored settings, then the
// build-time variables the front end's tooling uses.
Json convex_site_url(const Json& payload, const Json& settings) {
  std::vector<std::optional<std::string>> candidates = {
      store::value_as_string(payload, "convexSiteUrl"),
      store::value_as_string(settings, "convexSiteUrl"),
  };
  for (const char* name :
       {"VITE_CONVEX_SITE_URL", "NEXT_PUBLIC_CONVEX_SITE_URL", "VITE_CONVEX_URL", "NEXT_PUBLIC_CONVEX_URL"}) {
    candidates.push_back(env_text(name));
  }
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    if (auto url = store::normalize_convex_site_url(*candidate)) return *url;
  }
  return nullptr;
}

// The payload decides when it names a mode at all (null clears it, a non-text is the default
// runtime); otherwise the settings' mode, else the default runtime.
Json browser_mode_at_start(const Json& payload, const Json& settings) {
  if (const Json* mode = json_member(payload, "browserMode")) {
    if (mode->is_null()) return nullptr;
    if (!mode->is_string()) return browser::kModeStealthHeadless;
    return *browser::normalize_browser_mode_for_runtime(mode->get<std::string>());
  }
  if (auto stored = store::value_as_string(settings, "browserMode")) {
    return *browser::normalize_browser_mode_for_runtime(stored);
  }
  return browser::kModeStealthHeadless;
}

Json browser_profile_at_start(const Json& payload, const Json& settings) {
  if (auto id = browser::normalize_browser_profile_id(store::value_as_string(payload, "browserProfileId"))) return *id;
  if (auto id = browser::normalize_browser_profile_id(store::value_as_string(settings, "defaultBrowserProfileId"))) {
    return *id;
  }
  return nullptr;
}

Json workspace_root_at_start(const Json& payload) {
  if (auto root = store::value_as_string(payload, "workspaceRoot"); root && !is_blank(*root)) {
    return std::string(trim_unicode(*root));
  }
  if (auto home = os::resolve_home_dir()) return *home;
  return nullptr;
}

// What decides which browser runtimes a worker uses.
struct BrowserSettings {
  std::optional<std::string> mode;
  std::optional<std::string> endpoint;
  std::optional<std::string> profile;
  bool operator==(const BrowserSettings&) const = default;
};

BrowserSettings browser_settings(const Json& session) {
  return {store::value_as_string(session, "browserMode"), store::value_as_string(session, "browserCdpEndpoint"),
          browser::normalize_browser_profile_id(store::value_as_string(session, "browserProfileId"))};
}

// The ids of `first`, then those of `then` not already among them.
std::vector<std::string> merged_ids(std::vector<std::string> first, const std::vector<std::string>& then) {
  for (const auto& id : then) {
    if (std::find(first.begin(), first.end(), id) == first.end()) first.push_back(id);
  }
  return first;
}

void stop_browser_sessions(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    browser::browser_autoconnect_stop(id);
    browser::stop_browser(id);
  }
}

Result<void> log_lifecycle(const app::App& app, const std::string& worker_id, std::string_view message) {
  return worker::append_worker_log(app, worker_id, WorkerLogLevel::kInfo, WorkerLogCategory::kLifecycle, message);
}

}  // namespace

Result<Json> worker_start(app::App& app, const Json& payload) {
  TRY(std::string worker_id, required_worker_id(payload));
  TRY(std::string manager_id, required_text(payload, "managerId"));
  TRY(std::string board_id, required_text(payload, "boardId"));
  TRY(Json settings, store::read_settings(app));

  std::string capture_backend(desktop::kCaptureBackendAuto);
  if (auto stored = store::value_as_string(settings, "desktopCaptureBackend");
      stored && desktop::is_desktop_capture_backend(*stored)) {
    capture_backend = *stored;
  }
  Json session = {
      {"workerId", worker_id},
      {"managerId", manager_id},
      {"boardId", board_id},
      {"workspaceRoot", workspace_root_at_start(payload)},
      {"status", "active"},
      {"toolProfile", store::value_as_string(payload, "toolProfile").value_or("general")},
      {"routerProfile", store::value_as_string(payload, "routerProfile").value_or("coding")},
      {"convexSiteUrl", convex_site_url(payload, settings)},
      {"browserMode", browser_mode_at_start(payload, settings)},
      {"browserProfileId", browser_profile_at_start(payload, settings)},
      {"browserCdpEndpoint", nullptr},
      {"browserMcp", nullptr},
      {"approvalState", "clear"},
      {"lastHeartbeatAt", store::unix_timestamp()},
      {"spendUsd", 0.0},
      {"allowLiveDesktopInput", is_true(settings, "workerFullDesktopAccess")},
      {"allowUnrestrictedTerminal", is_true(settings, "workerFullTerminalAccess")},
      {"allowUnrestrictedGit", is_true(settings, "workerFullGitAccess")},
      {"computerUseMode", store::value_as_string(settings, "computerUseMode").value_or("balanced")},
      // The legacy backend can be chosen per worker later, never inherited from the settings.
      {"computerUseBackend", "zizudi"},
      {"desktopCaptureBackend", capture_backend},
  };
  for (const auto& bound : kBoundedIntegers)
    session[bound.key] = bounded_value(settings, bound).value_or(bound.fallback);

  TRY_VOID(worker::write_worker_session(app, worker_id, session));
  TRY_VOID(log_lifecycle(app, worker_id, "Worker session started"));
  return session;
}

Result<Json> worker_stop(app::App& app, const Json& payload) {
  TRY(std::string worker_id, required_worker_id(payload));
  std::vector<std::string> browser_ids;
  {
    TRY(auto lock, worker::lock_worker(app, worker_id));
    TRY(Json session, worker::read_worker_session(app, worker_id));
    TRY_VOID(worker::verify_worker_ownership(payload, session));
    TRY_VOID(require_session_object(session, worker_id));
    // Taken before the browser members are cleared: the worker's own runtime (a saved profile's
    // copy, Personal Chrome) is named only by the settings it ran with.
    browser_ids = browser::worker_browser_cleanup_session_ids(worker_id, session);
    session["status"] = "stopped";
    for (const char* key : {"browserMode", "browserProfileId", "browserMcp", "browserCdpEndpoint"})
      session[key] = nullptr;
    session["lastHeartbeatAt"] = store::unix_timestamp();
    TRY_VOID(worker::write_worker_session(app, worker_id, session));
    browser_ids = merged_ids(std::move(browser_ids), browser::worker_browser_cleanup_session_ids(worker_id, session));
  }
  // The session already says "stopped", so a tool call finishing meanwhile discards its result;
  // the releases may take seconds and run without the worker's lock.
  stop_browser_sessions(browser_ids);
  worker::kill_worker_processes(worker_id);
  console::stop_console_sessions_for_owner(app, worker_id);
  desktop::cleanup_worker_input_session(worker_id);
  TRY_VOID(log_lifecycle(app, worker_id, "Worker session stopped"));
  return Json{{"ok", true}};
}

Result<Json> worker_guardrails_update(app::App& app, const Json& payload) {
  TRY(std::string worker_id, required_worker_id(payload));
  Json session;
  std::vector<std::string> browser_ids;
  {
    TRY(auto lock, worker::lock_worker(app, worker_id));
    TRY(Json stored, worker::read_worker_session(app, worker_id));
    TRY_VOID(require_session_object(stored, worker_id));
    session = std::move(stored);
    const BrowserSettings before = browser_settings(session);
    const auto old_ids = browser::worker_browser_cleanup_session_ids(worker_id, session);

    if (const auto live = store::bool_arg(payload, {"allowLiveDesktopInput"})) {
      if (*live) TRY_VOID(worker::require_permission_not_denied(app, "desktopInput", "Desktop input"));
      session["allowLiveDesktopInput"] = *live;
    }
    for (const char* key : {"allowUnrestrictedTerminal", "allowUnrestrictedGit"}) {
      if (const auto flag = store::bool_arg(payload, {key})) session[key] = *flag;
    }
    if (const Json* mode = json_member(payload, "browserMode")) {
      if (mode->is_string()) {
        session["browserMode"] = *browser::normalize_browser_mode_for_runtime(mode->get<std::string>());
        session["browserCdpEndpoint"] = nullptr;
      } else if (mode->is_null()) {
        session["browserMode"] = nullptr;
        session["browserProfileId"] = nullptr;
      }
    }
    if (const Json* profile = json_member(payload, "browserProfileId")) {
      if (profile->is_string()) {
        if (auto id = browser::normalize_browser_profile_id(profile->get<std::string>()))
          session["browserProfileId"] = *id;
      } else if (profile->is_null()) {
        session["browserProfileId"] = nullptr;
      }
    }
    session["browserCdpEndpoint"] = nullptr;

    if (auto mode = store::value_as_string(payload, "computerUseMode");
        mode && (*mode == "safe" || *mode == "turbo" || *mode == "balanced")) {
      session["computerUseMode"] = *mode;
    }
    if (auto backend = store::value_as_string(payload, "computerUseBackend");
        backend && (*backend == "legacy" || *backend == "zizudi")) {
      session["computerUseBackend"] = *backend;
    }
    if (auto capture = store::value_as_string(payload, "desktopCaptureBackend");
        capture && desktop::is_desktop_capture_backend(*capture)) {
      session["desktopCaptureBackend"] = *capture;
    }
    for (const auto& bound : kBoundedIntegers) {
      if (const auto value = bounded_value(payload, bound)) session[bound.key] = *value;
    }

    if (browser_settings(session) != before) {
      browser_ids = merged_ids(old_ids, browser::worker_browser_cleanup_session_ids(worker_id, session));
    }
    session["lastHeartbeatAt"] = store::unix_timestamp();
    TRY_VOID(worker::write_worker_session(app, worker_id, session));
  }
  // Runtimes started under the old settings end after the new ones are stored, outside the
  // worker's lock: a bridge may take seconds to shut down.
  stop_browser_sessions(browser_ids);
  TRY_VOID(log_lifecycle(app, worker_id, "Updated worker guardrails"));
  return session;
}

Result<Json> worker_input_takeover(app::App& app, const Json& payload) {
  TRY(std::string worker_id, required_worker_id(payload));
  const bool enabled = is_true(payload, "enabled");
  if (enabled) TRY_VOID(worker::require_permission_not_denied(app, "desktopInput", "Desktop input"));
  {
    TRY(auto lock, worker::lock_worker(app, worker_id));
    TRY(Json session, worker::read_worker_session(app, worker_id));
    TRY_VOID(require_session_object(session, worker_id));
    session["allowLiveDesktopInput"] = enabled;
    TRY_VOID(worker::write_worker_session(app, worker_id, session));
  }
  TRY_VOID(log_lifecycle(app, worker_id, enabled ? "Enabled live desktop input" : "Disabled live desktop input"));
  return Json{{"ok", true}};
}

Result<Json> worker_screen_subscribe(app::App& app, const Json& payload) {
  TRY(std::string worker_id, required_worker_id(payload));
  TRY_VOID(worker::require_permission_not_denied(app, "screenshot", "Screen capture"));
  TRY(std::string frame_path, desktop::capture_screen(app, worker_id));
  return Json{{"workerId", worker_id}, {"framePath", frame_path}};
}

}  // namespace velkor::router
