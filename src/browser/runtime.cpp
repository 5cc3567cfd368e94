#include "browser/runtime.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "browser/session_ids.h"
#include "common/channel.h"

namespace velkor::browser {
namespace {

using Table = std::map<std::string, RuntimeShutdown, std::less<>>;

struct Tables {
  std::mutex mutex;
  Table autoconnect;
  Table bridges;
  // One lock per bridge session id ever started or stopped; the set of ids stays small.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> lifecycle;
};

// Never destroyed: a runtime may still be stopped by a thread that outlives static destruction.
Tables& tables() {
  static auto* t = new Tables();
  return *t;
}

bool insert(Table Tables::*table, std::string key, RuntimeShutdown shutdown) {
  auto& t = tables();
  const std::lock_guard lock(t.mutex);
  return (t.*table).try_emplace(std::move(key), std::move(shutdown)).second;
}

std::optional<RuntimeShutdown> take(Table Tables::*table, std::string_view key) {
  auto& t = tables();
  const std::lock_guard lock(t.mutex);
  const auto it = (t.*table).find(key);
  if (it == (t.*table).end()) return std::nullopt;
  RuntimeShutdown shutdown = std::move(it->second);
  (t.*table).erase(it);
  return shutdown;
}

bool contains(Table Tables::*table, std::string_view key) {
  auto& t = tables();
  const std::lock_guard lock(t.mutex);
  return (t.*table).find(key) != (t.*table).end();
}

std::vector<RuntimeShutdown> take_all(Table Tables::*table) {
  Table taken;
  {
    auto& t = tables();
    const std::lock_guard lock(t.mutex);
    taken.swap(t.*table);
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

std::string bridge_key(std::string_view session_id) { return normalize_browser_session_id(std::string(session_id)); }

}  // namespace

bool register_autoconnect_runtime(std::string_view session_id, RuntimeShutdown shutdown) {
  return insert(&Tables::autoconnect, std::string(session_id), std::move(shutdown));
}

bool register_browser_bridge(std::string_view session_id, RuntimeShutdown shutdown) {
  return insert(&Tables::bridges, bridge_key(session_id), std::move(shutdown));
}

bool autoconnect_runtime_registered(std::string_view session_id) { return contains(&Tables::autoconnect, session_id); }

bool browser_bridge_registered(std::string_view session_id) {
  return contains(&Tables::bridges, bridge_key(session_id));
}

std::unique_lock<std::mutex> lock_browser_lifecycle(std::string_view session_id) {
  std::shared_ptr<std::mutex> lifecycle;
  {
    auto& t = tables();
    const std::lock_guard lock(t.mutex);
    auto& slot = t.lifecycle[bridge_key(session_id)];
    if (!slot) slot = std::make_shared<std::mutex>();
    lifecycle = slot;
  }
  // The slot is never removed, so the mutex outlives the returned lock.
  return std::unique_lock<std::mutex>(*lifecycle);
}

void browser_autoconnect_stop(std::string_view session_id) {
  if (auto shutdown = take(&Tables::autoconnect, session_id); shutdown && *shutdown) (*shutdown)();
}

void stop_browser(std::string_view session_id) {
  const auto lifecycle = lock_browser_lifecycle(session_id);
  if (auto shutdown = take(&Tables::bridges, bridge_key(session_id)); shutdown && *shutdown) (*shutdown)();
}

void cleanup_browser_runtimes() {
  // One table at a time, so the lock is never held while a runtime ends.
  run_each(take_all(&Tables::autoconnect));
  run_each(take_all(&Tables::bridges));
}

bool cleanup_browser_runtimes_bounded(std::chrono::milliseconds limit) {
  // The entries leave their tables here, which only takes the lock; what may take long, their
  // ending steps, runs on the cleanup thread. With nothing running there is nothing to wait for.
  auto taken = std::make_shared<std::pair<std::vector<RuntimeShutdown>, std::vector<RuntimeShutdown>>>(
      take_all(&Tables::autoconnect), take_all(&Tables::bridges));
  if (taken->first.empty() && taken->second.empty()) return true;
  const auto end_taken = [taken] {
    run_each(taken->first);
    run_each(taken->second);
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
