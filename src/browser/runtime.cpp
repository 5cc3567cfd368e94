#include "browser/runtime.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/camoufox_bridge.h"
#include "browser/startup_states.h"
#include "common/channel.h"

namespace velkor::browser {
namespace {

// The cleanup never fails: a runtime whose ending step throws must not keep the others running.
void run_guarded(const RuntimeShutdown& step) {
  if (!step) return;
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

bool browser_bridge_registered(std::string_view session_id) { return camoufox_bridge::session_registered(session_id); }

#ifdef VELKOR_TEST_HOOKS
bool register_browser_bridge(std::string_view session_id, RuntimeShutdown shutdown) {
  return camoufox_bridge::register_session_for_testing(session_id, std::move(shutdown));
}
#endif

void stop_browser(std::string_view session_id) { camoufox_bridge::stop_browser(session_id); }

void cleanup_browser_runtimes() {
  clear_browser_startup_states();
  run_guarded(take_all_autoconnect_sessions());
  camoufox_bridge::stop_all_browsers();
}

bool cleanup_browser_runtimes_bounded(std::chrono::milliseconds limit) {
  // Everything leaves its table here, which only takes locks; what may take long, the ending
  // steps, runs on the cleanup thread. With nothing running there is nothing to wait for.
  clear_browser_startup_states();
  RuntimeShutdown chrome = take_all_autoconnect_sessions();
  RuntimeShutdown bridges = camoufox_bridge::take_all_browsers();
  if (!chrome && !bridges) return true;
  const auto end_taken = [chrome = std::move(chrome), bridges = std::move(bridges)] {
    run_guarded(chrome);
    run_guarded(bridges);
  };
  auto [done, finished] = make_channel<bool>();
  try {
    std::thread([end_taken, done = std::move(done)]() mutable {
      end_taken();
      done.send(true);
    }).detach();
  } catch (const std::system_error&) {
    // Ending them late beats leaving browser processes behind the host.
    end_taken();
    return true;
  }
  return finished.recv_for(limit).has_value();
}

}  // namespace velkor::browser
