// Writing JSON string text a piece at a time, byte for byte as dump_lossy writes it, for writers
// that send a large text without building the whole line first.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor {

// Appends what dump_lossy writes for a string value holding the text, quotes included.
void append_json_string_lossy(std::string& out, std::string_view text);

// For a text that is valid UTF-8: what dump_lossy writes between its quotes, appended, and its
// length. Every escape stands for one byte, so a text may be written a slice at a time.
void append_json_string_body(std::string& out, std::string_view valid_text);
std::size_t json_string_body_bytes(std::string_view valid_text);

}  // namespace velkor
