// Standard padded base64 (RFC 4648 alphabet), for data URLs and terminal output events.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor {

std::string base64_encode(std::string_view bytes);

// Appends the encoding of `bytes` to `out`. Pieces whose lengths are multiples of three encode
// without padding, so a long input can be encoded piece by piece as it is read, ending with the
// remainder, and give exactly base64_encode of the whole.
void base64_append(std::string& out, std::string_view bytes);

// The length of the encoding of `size` bytes.
constexpr std::size_t base64_length(std::size_t size) { return (size + 2) / 3 * 4; }

}  // namespace velkor
