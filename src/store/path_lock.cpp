#include "store/path_lock.h"

#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace velkor::store {

struct PathLock::Entry {
  std::recursive_mutex mutex;
  // Holders and waiters; guarded by PATH_LOCK_TABLE_MUTEX, not by `mutex`.
  std::size_t users = 0;
  std::string key;
};

namespace {

std::mutex PATH_LOCK_TABLE_MUTEX;
// std::map keeps every entry at one address while it lives, so a holder can keep a raw pointer.
// Never destroyed: a thread still running at exit may release its lock after statics are gone.
std::map<std::string, PathLock::Entry>& path_lock_table() {
  static auto* table = new std::map<std::string, PathLock::Entry>();
  return *table;
}

std::string lock_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;  // the working folder is gone; the path as given is still a stable key
  return absolute.lexically_normal().string();
}

}  // namespace

PathLock::PathLock(const std::filesystem::path& path) {
  std::string key = lock_key(path);
  {
    std::lock_guard table_lock(PATH_LOCK_TABLE_MUTEX);
    auto [it, inserted] = path_lock_table().try_emplace(key);
    if (inserted) it->second.key = std::move(key);
    ++it->second.users;
    entry_ = &it->second;
  }
  // Waiting happens outside the table lock so other paths stay free meanwhile.
  entry_->mutex.lock();
}

PathLock::~PathLock() {
  entry_->mutex.unlock();
  std::lock_guard table_lock(PATH_LOCK_TABLE_MUTEX);
  if (--entry_->users == 0) path_lock_table().erase(entry_->key);
}

std::size_t live_path_locks() {
  std::lock_guard table_lock(PATH_LOCK_TABLE_MUTEX);
  return path_lock_table().size();
}

}  // namespace velkor::store
