#include "store/record_ids.h"

#include <algorithm>
#include <atomic>

#include "store/host_helpers.h"

namespace velkor::store {
namespace {

// The last number handed out by next_id_millis; 0 before the first.
std::atomic<std::uint64_t> LAST_ID_MILLIS{0};

}  // namespace

namespace detail {

std::uint64_t next_id_millis_at(std::uint64_t now) {
  std::uint64_t last = LAST_ID_MILLIS.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!LAST_ID_MILLIS.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

}  // namespace detail

std::uint64_t next_id_millis() { return detail::next_id_millis_at(unix_millis_number()); }

}  // namespace velkor::store
