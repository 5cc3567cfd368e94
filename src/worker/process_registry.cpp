/*
 * Tracks running child processes per worker in one map behind one mutex. The watch from
 * worker_process_watch adds a process id when the runner reports a child as running and removes it
 * otherwise, while kill_worker_processes takes a worker's whole list in one step and then ends
 * what was on it.
 */
#include "worker/process_registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "common/text.h"
#include "console/process_runner.h"

namespace velkor::worker {
namespace {

std::mutex WORKER_PROCESS_REGISTRY_MUTEX;

// Never destroyed: a worker tool still finishing at exit may unregister after statics are gone.
std::map<std::string, std::vector<std::uint32_t>, std::less<>>& worker_process_registry() {
  static auto* registry = new std::map<std::string, std::vector<std::uint32_t>, std::less<>>();
  return *registry;
}

}  // namespace

void register_worker_process(std::string_view worker_id, std::uint32_t pid) {
  if (is_blank(worker_id)) return;
  const std::lock_guard lock(WORKER_PROCESS_REGISTRY_MUTEX);
  auto& registry = worker_process_registry();
  auto it = registry.find(worker_id);
  if (it == registry.end()) it = registry.emplace(std::string(worker_id), std::vector<std::uint32_t>{}).first;
  it->second.push_back(pid);
}

void unregister_worker_process(std::string_view worker_id, std::uint32_t pid) {
  const std::lock_guard lock(WORKER_PROCESS_REGISTRY_MUTEX);
  auto& registry = worker_process_registry();
  const auto it = registry.find(worker_id);
  if (it == registry.end()) return;
  std::erase(it->second, pid);
  if (it->second.empty()) registry.erase(it);
}

void kill_worker_processes(std::string_view worker_id) {
  std::vector<std::uint32_t> pids;
  {
    const std::lock_guard lock(WORKER_PROCESS_REGISTRY_MUTEX);
    auto& registry = worker_process_registry();
    const auto it = registry.find(worker_id);
    if (it == registry.end()) return;
    // Once the list is taken out, a watch reporting one of these children as ended finds no entry
    // and changes nothing. A process registered after the lock is released starts a new list,
    // which this call does not kill.
    pids = std::move(it->second);
    registry.erase(it);
  }
  // Ended after the lock is released: each kill waits between its two signals.
  for (const std::uint32_t pid : pids) console::kill_process_tree(pid);
}

console::ChildWatch worker_process_watch(std::string_view worker_id) {
  // The closure owns a copy of the id, because it may be called after the caller's view has gone.
  return [id = std::string(worker_id)](std::uint32_t pid, bool running) {
    if (running)
      register_worker_process(id, pid);
    else
      unregister_worker_process(id, pid);
  };
}

std::vector<std::uint32_t> registered_worker_processes(std::string_view worker_id) {
  const std::lock_guard lock(WORKER_PROCESS_REGISTRY_MUTEX);
  const auto& registry = worker_process_registry();
  const auto it = registry.find(worker_id);
  // Answers with a copy, so the caller can read it without the lock.
  return it == registry.end() ? std::vector<std::uint32_t>{} : it->second;
}

}  // namespace velkor::worker
