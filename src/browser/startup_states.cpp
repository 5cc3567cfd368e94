#include "browser/startup_states.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace velkor::browser {
namespace {

struct StartupTable {
  std::mutex mutex;
  std::map<std::string, BrowserStartupState, std::less<>> states;
};

// Never destroyed: a start thread may record its end while the process is exiting.
StartupTable& table() {
  static auto* t = new StartupTable();
  return *t;
}

}  // namespace

std::optional<BrowserStartupState> browser_startup_state(std::string_view session_id) {
  auto& t = table();
  const std::lock_guard lock(t.mutex);
  const auto it = t.states.find(session_id);
  if (it == t.states.end()) return std::nullopt;
  return it->second;
}

void set_browser_startup_state(std::string_view session_id, BrowserStartupState state) {
  auto& t = table();
  const std::lock_guard lock(t.mutex);
  t.states.insert_or_assign(std::string(session_id), std::move(state));
}

void clear_browser_startup_state(std::string_view session_id) {
  auto& t = table();
  const std::lock_guard lock(t.mutex);
  if (const auto it = t.states.find(session_id); it != t.states.end()) t.states.erase(it);
}

void clear_browser_startup_states() {
  auto& t = table();
  const std::lock_guard lock(t.mutex);
  t.states.clear();
}

}  // namespace velkor::browser
