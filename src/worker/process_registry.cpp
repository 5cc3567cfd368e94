#include "worker/process_registry.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/text.h"

namespace velkor::worker {
namespace {

std::mutex WORKER_PROCESS_REGISTRY_MUTEX;

// Never destroyed: a worker tool still finishing at exit may unregister after statics are gone.
std::map<std::string, std::vector<std::uint32_t>, std::less<>>& worker_process_registry() {
  static auto* registry = new std::map<std::string, std::vector<std::uint32_t>, std::less<>>();
  return *registry;
}

// The gap between the polite and the forced signal, as for every process tree the host ends.
constexpr std::chrono::milliseconds kTermGrace{150};

// The kill(2) target for a recorded id: the process group when the process leads one of its own
// (a terminal's shell), else the process alone; 0 when the id must not be signalled at all.
pid_t signal_target(std::uint32_t pid) {
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return 0;  // 0, init, or a negative pid_t
  const auto process = static_cast<pid_t>(pid);
  if (process == ::getpid()) return 0;
  const pid_t group = ::getpgid(process);
  if (group == process && group != ::getpgrp()) return -group;
  return process;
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
    pids = std::move(it->second);
    registry.erase(it);
  }
  for (const std::uint32_t pid : pids) {
    const pid_t target = signal_target(pid);
    if (target == 0) continue;
    if (::kill(target, SIGTERM) != 0) continue;  // already gone
    std::this_thread::sleep_for(kTermGrace);
    ::kill(target, SIGKILL);
  }
}

std::vector<std::uint32_t> registered_worker_processes(std::string_view worker_id) {
  const std::lock_guard lock(WORKER_PROCESS_REGISTRY_MUTEX);
  const auto& registry = worker_process_registry();
  const auto it = registry.find(worker_id);
  return it == registry.end() ? std::vector<std::uint32_t>{} : it->second;
}

}  // namespace velkor::worker
