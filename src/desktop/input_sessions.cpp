#include "desktop/input_sessions.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace velkor::desktop {
namespace {

struct InputSessions {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<WorkerInputSession>, std::less<>> sessions;
};

// The process-wide table WORKER_INPUT_SESSIONS. Never destroyed: a worker stop may still run
// while statics are torn down at exit.
InputSessions& worker_input_sessions() {
  static auto* table = new InputSessions();
  return *table;
}

}  // namespace

std::shared_ptr<WorkerInputSession> worker_input_session(std::string_view worker_id) {
  auto& table = worker_input_sessions();
  const std::unique_lock lock(table.mutex);
  auto it = table.sessions.find(worker_id);
  if (it == table.sessions.end()) {
    it = table.sessions.emplace(std::string(worker_id), std::make_shared<WorkerInputSession>()).first;
  }
  return it->second;
}

bool has_worker_input_session(std::string_view worker_id) {
  auto& table = worker_input_sessions();
  const std::shared_lock lock(table.mutex);
  return table.sessions.find(worker_id) != table.sessions.end();
}

void cleanup_worker_input_session(std::string_view worker_id) {
  std::shared_ptr<WorkerInputSession> released;
  {
    auto& table = worker_input_sessions();
    const std::unique_lock lock(table.mutex);
    const auto it = table.sessions.find(worker_id);
    if (it == table.sessions.end()) return;
    released = std::move(it->second);
    table.sessions.erase(it);
  }
  // The last reference goes here, outside the table lock.
}

}  // namespace velkor::desktop
