// What the fuzz targets share: a failure that libFuzzer records as a crash, and one private
// temporary folder per process for targets whose entry points touch files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkor::fuzz {

// Prints what went wrong (a round trip that changed a value, an output that is not well-formed)
// and aborts, which both libFuzzer and the replay program report as a failed input.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// Checks a property of the target's output; `what` names the property in the report.
inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// A folder made once per process with mkdtemp under $TMPDIR (or /tmp) and removed at exit.
// Targets put every file their entry points write beneath it.
const std::filesystem::path& temp_dir();

// Document writes from now on skip the flush to disk: the fuzz folder goes at exit, and a flush
// costs more than the rest of an input.
void skip_document_flushes();

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velkor::fuzz
