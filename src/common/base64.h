// Standard padded base64 (RFC 4648 alphabet), for data URLs and terminal output events.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

std::string base64_encode(std::string_view bytes);

}  // namespace velkor
