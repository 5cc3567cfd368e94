#include "browser/runtime_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/autoconnect.h"
#include "browser/camoufox_bridge.h"
#include "browser/profile_dirs.h"
#include "browser/runtime.h"
#include "browser/session_ids.h"
#include "browser/startup_states.h"
#include "common/text.h"
#include "os/resources.h"
#include "store/documents.h"
#include "store/host_helpers.h"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProfilesFolder = "camoufox-profiles";

Json reply(bool running, std::string_view mode, std::string_view status, const std::optional<std::uint32_t>& pid,
           bool launched_by_velkor, std::string_view backend) {
  return Json{{"backend", backend},
              {"cdpEndpoint", nullptr},
              {"launchedByVelkor", launched_by_velkor},
              {"mode", mode},
              {"pid", pid ? Json(*pid) : Json(nullptr)},
              {"running", running},
              {"status", status}};
}

// The start replies carry "ok" and no "mcpPort"; the status replies the reverse.
Json start_reply(bool running, std::string_view mode, std::string_view status, const std::optional<std::uint32_t>& pid,
                 bool launched_by_velkor, std::string_view backend) {
  Json out = reply(running, mode, status, pid, launched_by_velkor, backend);
  out["ok"] = true;
  return out;
}

Json status_reply(bool running, const Json& mode, std::string_view status, const std::optional<std::uint32_t>& pid,
                  bool launched_by_velkor, std::string_view backend) {
  Json out = reply(running, "", status, pid, launched_by_velkor, backend);
  out["mode"] = mode;
  out["mcpPort"] = nullptr;
  return out;
}

std::optional<fs::path> camoufox_runtime_dir() {
  return camoufox_bridge::bundled_camoufox_runtime_dir(os::resource_dir().value_or(fs::path()));
}

// A profile base that cannot be made leaves the choice to the bridge.
std::optional<fs::path> camoufox_profile_base(const app::App& app) {
  auto base = store::nested_dir(app, kProfilesFolder);
  if (!base.ok()) return std::nullopt;
  return std::move(base).value();
}

std::string panic_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("Panicked: ") + e.what();
  } catch (...) {
  }
  return "Panicked: unknown panic";
}

// Runs a start on a thread of its own and records its end: success clears the id's record, an
// error or an escaping exception records "failed". The thread owns copies of what it needs.
std::atomic<std::size_t> STARTS_RUNNING{0};

void start_in_background(std::string id, std::string mode, std::function<Result<void>()> start) {
  auto run = [id, mode, start = std::move(start)] {
    std::optional<std::string> failure;
    bool withdrawn = false;
    try {
      auto started = start();
      if (!started.ok()) {
        withdrawn = started.error_kind() == ErrorKind::kCancelled;
        failure = std::move(started).error();
      }
    } catch (...) {
      failure = panic_text(std::current_exception());
    }
    if (withdrawn) {
      // A stop came before the start registered anything: it cleared the record, and nothing is left.
    } else if (failure) {
      set_browser_startup_state(id, {mode, kStartupFailed, std::move(failure)});
    } else {
      clear_browser_startup_state(id);
    }
    STARTS_RUNNING.fetch_sub(1);
  };
  STARTS_RUNNING.fetch_add(1);
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    STARTS_RUNNING.fetch_sub(1);
    // Without a thread nothing starts; the record says why instead of staying "starting".
    set_browser_startup_state(id, {mode, kStartupFailed, std::string("Panicked: ") + e.what()});
  }
}

// The marker says "the saved profile changed": worker copies refresh from it on their next start.
void write_profile_marker(const app::App& app, std::string_view id) {
  auto folder = camoufox_profile_dir_for_session(app, id);
  if (!folder.ok()) return;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return;
  const std::string stamp = store::unix_millis_timestamp();
  const fs::path marker = *folder / kProfileVersionMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < stamp.size()) {
    const ssize_t n = ::write(fd, stamp.data() + written, stamp.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

Result<Json> browser_mcp_start(app::App& app, const BrowserAutomationGate& gate, const BrowserStartRequest& request) {
  TRY_VOID(gate());
  const std::string mode = *normalize_browser_mode_for_runtime(request.mode);
  const bool personal_chrome = request.auto_connect.value_or(false) || mode == kModeUserChrome;
  if (personal_chrome) {
    const std::string id = browser_session_id_for_mode(request.session_id, kModeUserChrome);
    clear_browser_startup_state(id);
    camoufox_bridge::stop_browser(id);
    if (const auto pid = browser_autoconnect_status(id)) {
      return start_reply(true, kModeUserChrome, "active", pid, false, kBackendPersonalChrome);
    }
    set_browser_startup_state(id, {kModeUserChrome, kStartupStarting, std::nullopt});
    start_in_background(id, kModeUserChrome, [id]() -> Result<void> {
      // Still wanted while the record this start wrote says "starting": a stop clears it first.
      const auto still_wanted = [id] {
        const auto record = browser_startup_state(id);
        return record.has_value() && record->status == kStartupStarting;
      };
      TRY_VOID(browser_autoconnect_start(id, still_wanted));
      return ok();
    });
    return start_reply(false, kModeUserChrome, "starting", std::nullopt, false, kBackendPersonalChrome);
  }

  const std::string id = browser_session_id_for_mode(request.session_id, mode);
  browser_autoconnect_stop(id);
  if (auto record = browser_startup_state(id)) {
    if (record->status == kStartupStarting) {
      return start_reply(false, record->mode, "starting", std::nullopt, true, kBackendCamoufox);
    }
    clear_browser_startup_state(id);
  }
  if (const auto live = camoufox_bridge::get_status(id); live.running) {
    clear_browser_startup_state(id);
    return start_reply(true, live.mode.value_or(kModeStealthHeadless), "active", live.pid, true, kBackendCamoufox);
  }
  const auto runtime = camoufox_runtime_dir();
  const auto profile_base = camoufox_profile_base(app);
  const bool visible = request.visible.value_or(false);
  set_browser_startup_state(id, {mode, kStartupStarting, std::nullopt});
  start_in_background(id, mode, [id, runtime, profile_base, visible] {
    // Still wanted while the record this start wrote says "starting": a stop clears it first.
    const auto still_wanted = [id] {
      const auto record = browser_startup_state(id);
      return record.has_value() && record->status == kStartupStarting;
    };
    return camoufox_bridge::start_browser(
        id, {.runtime_dir = runtime, .profile_base = profile_base, .visible = visible, .still_wanted = still_wanted});
  });
  return start_reply(false, mode, "starting", std::nullopt, true, kBackendCamoufox);
}

std::size_t browser_starts_running() { return STARTS_RUNNING.load(); }

Result<Json> browser_mcp_status(const std::optional<std::string>& session_id) {
  // Each runtime is looked for where the front end's start put it: Personal Chrome under the
  // normalised id, a bridge and its start-up record under the Camoufox rule.
  const std::string chrome_id = normalize_browser_session_id(session_id);
  const std::string id = browser_session_id_for_mode(session_id, kModeStealthHeadless);
  if (const auto pid = browser_autoconnect_status(chrome_id)) {
    clear_browser_startup_state(chrome_id);
    return status_reply(true, kModeUserChrome, "active", pid, false, kBackendPersonalChrome);
  }
  if (const auto live = camoufox_bridge::get_status(id); live.running) {
    clear_browser_startup_state(id);
    return status_reply(true, live.mode.value_or(kModeStealthHeadless), "active", live.pid, true, kBackendCamoufox);
  }
  auto record = browser_startup_state(id);
  if (!record) record = browser_startup_state(chrome_id);
  if (record) {
    Json out = status_reply(false, record->mode, record->status, std::nullopt, true,
                            record->mode == kModeUserChrome ? kBackendPersonalChrome : kBackendCamoufox);
    out["error"] = record->error ? Json(*record->error) : Json(nullptr);
    return out;
  }
  return status_reply(false, nullptr, "stopped", std::nullopt, true, kBackendCamoufox);
}

Result<Json> browser_mcp_stop(app::App& app, const std::optional<std::string>& session_id) {
  const std::string chrome_id = normalize_browser_session_id(session_id);
  const std::string id = browser_session_id_for_mode(session_id, kModeStealthHeadless);
  clear_browser_startup_state(id);
  clear_browser_startup_state(chrome_id);
  browser_autoconnect_stop(chrome_id);
  camoufox_bridge::stop_browser(id);
  const bool saved_profile = id.find("::") == std::string::npos;
  std::size_t count = 0;
  if (saved_profile) {
    write_profile_marker(app, id);
    if (id == kManagedSessionId) {
      // The managed profile also stands for the saved profile "default", and the board and worker
      // runtimes that use it as their template.
      count += camoufox_bridge::stop_profile_family(kDefaultSessionId);
      count += camoufox_bridge::stop_profile_family(kManagedSessionId);
      count += camoufox_bridge::stop_sessions_with_prefix(std::string(kManagedSessionId) + "-");
    } else {
      count = camoufox_bridge::stop_profile_family(id);
    }
  }
  return Json{{"invalidatedWorkerSessions", count}, {"ok", true}, {"profileUpdated", saved_profile}};
}

Result<std::string> ensure_worker_browser_session_started(app::App& app, std::string_view worker_session_id,
                                                          const Json& settings) {
  const std::string id = worker_browser_session_id(worker_session_id, settings);
  std::string mode = kModeStealthHeadless;
  if (const auto stored = store::value_as_string(settings, "browserMode"); stored && !is_blank(*stored)) {
    mode = *normalize_browser_mode_for_runtime(stored);
  }
  if (mode == kModeUserChrome) {
    if (!browser_autoconnect_status(id)) {
      camoufox_bridge::stop_browser(id);
      TRY_VOID(browser_autoconnect_start(id));
    }
    return std::string(kBackendPersonalChrome);
  }
  if (camoufox_bridge::get_status(id).running) return std::string(kBackendCamoufox);
  browser_autoconnect_stop(id);
  auto template_id = normalize_browser_profile_id(store::value_as_string(settings, "browserProfileId"));
  if (!template_id || *template_id == kDefaultSessionId) template_id = kManagedSessionId;
  TRY_VOID(camoufox_bridge::start_browser(
      id,
      {.runtime_dir = camoufox_runtime_dir(), .profile_base = camoufox_profile_base(app), .template_id = template_id}));
  return std::string(kBackendCamoufox);
}

}  // namespace velkor::browser
