// Diagnostic lines on standard error, the host's only log.
// Thread-safety: any thread; each line is written in one call so lines never interleave.
#pragma once

#include <string_view>

namespace velkor {

void log_line(std::string_view line);

}  // namespace velkor
