// One mutex per text key, made on first use and forgotten once nobody holds it: what serialises the
// starts and stops of one browser session id while other ids go on in parallel.
// Thread-safety: any thread. The table's own lock is held only while a key's mutex is looked up or
// made, never while a caller holds that mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velkor {

class KeyedLocks {
 public:
  // The key's mutex (not locked). Callers that ask while another holds a handle get the same one;
  // the table keeps only weak handles, so a key nobody holds costs nothing after the next lookup.
  std::shared_ptr<std::mutex> lock_for(std::string_view key) {
    const std::lock_guard lock(mutex_);
    if (const auto it = map_.find(key); it != map_.end()) {
      if (auto strong = it->second.lock()) return strong;
    }
    std::erase_if(map_, [](const auto& entry) { return entry.second.expired(); });
    auto created = std::make_shared<std::mutex>();
    map_.insert_or_assign(std::string(key), created);
    return created;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> map_;
};

}  // namespace velkor
