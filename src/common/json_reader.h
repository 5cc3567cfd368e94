// The reader under parse_json, for readers that build a value of their own (the bounded parser
// counts what it builds as it builds it).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velkor {

// What one JSON text holds, in the order it is written, for readers that build a value of their own
// (parse_json and parse_leading_json build the library's). An event answering false stops the
// reading. A string or key arrives in a buffer reserved for its written bytes (escapes included),
// which the receiver may keep as it is: the reader holds no other copy of it.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool integer(std::int64_t value) = 0;
  virtual bool unsigned_integer(std::uint64_t value) = 0;
  virtual bool floating(double value) = 0;
  virtual bool string(std::string&& value) = 0;
  virtual bool start_object() = 0;
  virtual bool key(std::string&& key) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

enum class JsonReadEnd { kRead, kStopped, kInvalid };

// Reads one JSON value from the text as the JSON library's parser reads it (the same values, a
// UTF-8 byte order mark skipped, a NUL byte outside strings read as the end) and, when `whole`,
// nothing but white space after it. Text that is not JSON ends kInvalid with `error` in the
// library's words, except that the input it quotes ("last read: '...'") is at most a short excerpt
// around the fault, valid UTF-8 with control bytes written <U+00XX>: a bad line of any length is
// answered in a few hundred bytes. Holds no copy of the text; of a token only the string being
// built, or a number's digits while they are converted.
JsonReadEnd read_json(std::string_view text, bool whole, JsonEvents& events, std::string& error);

}  // namespace velkor
