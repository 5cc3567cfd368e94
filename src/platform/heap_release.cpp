/*
 * Measures how much text a JSON value holds and returns freed heap memory to the system after
 * large answers. The measurement walks the value recursively with one running sum and stops early
 * once a bound is reached. The remaining functions set glibc's allocation thresholds and trim the
 * heap when a byte count reaches kLargeAnswerBytes.
 */
#include "platform/heap_release.h"

#include <malloc.h>

namespace velkor::platform {
namespace {

void add_text_bytes(const Json& value, std::size_t enough, std::size_t& sum) {
  switch (value.type()) {
    case Json::value_t::string:
      sum += value.get_ref<const std::string&>().size();
      return;
    case Json::value_t::binary:
      sum += value.get_binary().size();
      return;
    case Json::value_t::object:
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        // Tested before each entry, so a total below `enough` is exact and any other is a lower
        // bound. With `enough` 10, a 4-byte key holding a 100-byte string gives 104, and later
        // entries are skipped.
        if (sum >= enough) return;
        sum += key.size();
        add_text_bytes(item, enough, sum);
      }
      return;
    case Json::value_t::array:
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (sum >= enough) return;
        add_text_bytes(item, enough, sum);
      }
      return;
    default:
      return;
  }
}

}  // namespace

std::size_t json_text_bytes(const Json& value, std::size_t enough) {
  std::size_t sum = 0;
  add_text_bytes(value, enough, sum);
  return sum;
}

void keep_large_allocations_apart() {
  // Setting either bound also stops glibc from moving them on its own.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void release_heap_after(std::size_t bytes) {
  if (bytes >= kLargeAnswerBytes) ::malloc_trim(0);
}

}  // namespace velkor::platform
