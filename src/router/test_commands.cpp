// Commands compiled into test builds only: they let tests exercise the router frame (concurrent
// calls, a handler that aborts) without depending on any real command's behaviour.
#ifdef VELKOR_TEST_HOOKS

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/cursor_overlay.h"
#include "desktop/input_sessions.h"
#include "router/handlers.h"

namespace velkor::router {
namespace {

// {"ms": N}: sleeps N milliseconds (at most a minute) and answers {"slept": N}.
Result<Json> test_sleep(platform::App&, const Json& payload) {
  const Json* ms = json_member(payload, "ms");
  const std::int64_t wait = (ms != nullptr && ms->is_number_integer()) ? ms->get<std::int64_t>() : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<std::int64_t>(wait, 0, 60000)));
  return Json{{"slept", wait}};
}

// {"name": N, "count": C, "timeoutMs": T}: waits until C calls with the same name are inside the
// command at once (or T ms pass) and answers {"met": bool}. Proves calls run side by side without
// relying on timing.
Result<Json> test_rendezvous(platform::App&, const Json& payload) {
  static std::mutex mu;
  static std::condition_variable cv;
  static std::map<std::string, std::int64_t> arrived;
  const Json* name = json_member(payload, "name");
  const Json* count = json_member(payload, "count");
  const Json* timeout = json_member(payload, "timeoutMs");
  if (name == nullptr || !name->is_string() || count == nullptr || !count->is_number_integer()) {
    return err("test.rendezvous needs a name and a count");
  }
  const std::string key = name->get<std::string>();
  const auto needed = count->get<std::int64_t>();
  const auto wait_ms = (timeout != nullptr && timeout->is_number_integer()) ? timeout->get<std::int64_t>() : 10000;
  std::unique_lock lock(mu);
  ++arrived[key];
  cv.notify_all();
  const bool met = cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return arrived[key] >= needed; });
  return Json{{"met", met}};
}

Result<Json> test_panic(platform::App&, const Json&) { throw std::runtime_error("test panic requested"); }

Result<Json> test_fail(platform::App&, const Json&) { return err("test failure requested"); }

// {"label": L}: shows the window as the front end would (no command shows the overlays yet), so
// tests can look at a shown window; answers whether the window exists.
Result<Json> test_show_window(platform::App& app, const Json& payload) {
  const Json* label = json_member(payload, "label");
  if (label == nullptr || !label->is_string()) return err("test.showWindow needs a label");
  return Json(app.shell().show_window(label->get<std::string>()));
}

// Answers {"opened": n}: the desktop input sessions opened so far, of all workers, so tests can
// tell a reused session from a new one.
Result<Json> test_input_sessions_opened(platform::App&, const Json&) {
  return Json{{"opened", desktop::input_sessions_opened()}};
}

// Answers {"running": n, "pointerHidden": bool}: the Screen Control cursor trackers running now,
// so tests can tell one tracker from two without counting the host's other threads, and whether
// this host has the system pointer hidden (no X client can ask the server that).
Result<Json> test_cursor_trackers(platform::App&, const Json&) {
  return Json{{"running", desktop::screen_control_cursor_trackers_running()},
              {"pointerHidden", desktop::SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.load()}};
}

}  // namespace

Handler test_command(std::string_view name) {
  if (name == "test.sleep") return test_sleep;
  if (name == "test.panic") return test_panic;
  if (name == "test.rendezvous") return test_rendezvous;
  if (name == "test.fail") return test_fail;
  if (name == "test.showWindow") return test_show_window;
  if (name == "test.desktop.inputSessionsOpened") return test_input_sessions_opened;
  if (name == "test.desktop.cursorTrackers") return test_cursor_trackers;
  return nullptr;
}

}  // namespace velkor::router

#endif
