#include "browser/runtime.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "browser/camoufox_bridge.h"
#include "browser/startup_states.h"
#include "common/channel.h"

namespace velkor::browser {
namespace {

using Table = std::map<std::string, RuntimeShutdown, std::less<>>;

struct Tables {
  std::mutex mutex;
  Table autoconnect;
};

// Never destroyed: a runtime may still be stopped by a thread that outlives static destruction.
Tables& tables() {
  static auto* t = new Tables();
  return *t;
}

std::vector<RuntimeShutdown> take_all_autoconnect() {
  Table taken;
  {
    auto& t = tables();
    const std::lock_guard lock(t.mutex);
    taken.swap(t.autoconnect);
  }
  std::vector<RuntimeShutdown> out;
  out.reserve(taken.size());
  for (auto& [id, shutdown] : taken) out.push_back(std::move(shutdown));
  return out;
}

// The cleanup never fails: a runtime whose ending step throws must not keep the others running.
void run_each(const std::vector<RuntimeShutdown>& shutdowns) {
  for (const auto& shutdown : shutdowns) {
    if (!shutdown) continue;
    try {
      shutdown();
    } catch (...) {
    }
  }
}

}  // namespace

bool register_autoconnect_runtime(std::string_view session_id, RuntimeShutdown shutdown) {
  auto& t = tables();
  const std::lock_guard lock(t.mutex);
  return t.autoconnect.try_emplace(std::string(session_id), std::move(shutdown)).second;
}

bool autoconnect_runtime_registered(std::string_view session_id) {
  auto& t = tables();
  const std::lock_guard lock(t.mutex);
  return t.autoconnect.find(session_id) != t.autoconnect.end();
}

bool browser_bridge_registered(std::string_view session_id) { return camoufox_bridge::session_registered(session_id); }

#ifdef VELKOR_TEST_HOOKS
bool register_browser_bridge(std::string_view session_id, RuntimeShutdown shutdown) {
  return camoufox_bridge::register_session_for_testing(session_id, std::move(shutdown));
}
#endif

void browser_autoconnect_stop(std::string_view session_id) {
  std::optional<RuntimeShutdown> shutdown;
  {
    auto& t = tables();
    const std::lock_guard lock(t.mutex);
    const auto it = t.autoconnect.find(session_id);
    if (it == t.autoconnect.end()) return;
    shutdown = std::move(it->second);
    t.autoconnect.erase(it);
  }
  if (*shutdown) (*shutdown)();
}

void stop_all_autoconnect_sessions() { run_each(take_all_autoconnect()); }

void stop_browser(std::string_view session_id) { camoufox_bridge::stop_browser(session_id); }

void cleanup_browser_runtimes() {
  clear_browser_startup_states();
  stop_all_autoconnect_sessions();
  camoufox_bridge::stop_all_browsers();
}

bool cleanup_browser_runtimes_bounded(std::chrono::milliseconds limit) {
  // Everything leaves its table here, which only takes locks; what may take long, the ending
  // steps, runs on the cleanup thread. With nothing running there is nothing to wait for.
  clear_browser_startup_states();
  auto chrome = std::make_shared<std::vector<RuntimeShutdown>>(take_all_autoconnect());
  auto bridges = camoufox_bridge::take_all_browsers();
  if (chrome->empty() && !bridges) return true;
  const auto end_taken = [chrome, bridges] {
    run_each(*chrome);
    if (!bridges) return;
    try {
      bridges();
    } catch (...) {
    }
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
