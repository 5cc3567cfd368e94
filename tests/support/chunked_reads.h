// A git::ReadAt over bytes in memory that copies at most a given number of bytes a call, as a
// short read would: for the readers that hold only a window of a file at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "git/formats.h"
#include "git/index_file.h"

namespace velkor::testing {

// `bytes` must outlive the reader.
inline git::ReadAt chunked_reads(std::string_view bytes, std::size_t chunk) {
  return [bytes, chunk](std::uint64_t offset, char* into, std::size_t n) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t take = std::min({n, chunk, bytes.size() - static_cast<std::size_t>(offset)});
    std::memcpy(into, bytes.data() + offset, take);
    return take;
  };
}

}  // namespace velkor::testing
