/*
 * Keeps a table from path to mutex, filled on first request; differently spelled paths to one
 * directory get different mutexes.
 */
#include "git/workspace_lock.h"

#include <map>
#include <memory>

namespace velkor::git {

std::mutex& workspace_run_lock(const std::filesystem::path& tree) {
  static std::mutex locks_lock;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
  const std::lock_guard held(locks_lock);
  auto& lock = locks[tree];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

}  // namespace velkor::git
