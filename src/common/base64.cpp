#include "common/base64.h"

#include <cstdint>

namespace velkor {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Sized once and written through a pointer: appending a character at a time checks the
  // capacity per byte, which dominated large encodings (screenshots).
  const std::size_t start = out.size();
  out.resize(start + base64_length(bytes.size()));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, dst += 4) {
    const std::uint32_t n = (static_cast<std::uint32_t>(src[i]) << 16) | (static_cast<std::uint32_t>(src[i + 1]) << 8) |
                            static_cast<std::uint32_t>(src[i + 2]);
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = kAlphabet[(n >> 6) & 63];
    dst[3] = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(src[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(src[i + 1]) << 8;
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

}  // namespace velkor
