// The round trip the desktop wire targets share: a record a reader accepts, written back by either
// writer and read again, must be the same record, and the two writings must be the same document.
// A refusal must be one clean line of text, never a JSON library exception turned into one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "desktop/zizudi_read.h"
#include "desktop/zizudi_write.h"
#include "support/fuzz_support.h"

namespace velkor::fuzz {

// The input as JSON the way the host reads an IPC line (with its nesting limit); none when the
// input is no JSON or larger than any request worth fuzzing.
inline std::optional<Json> desktop_json_input(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = 64 * 1024;
  if (size > kMaxInput) return std::nullopt;
  Result<Json> parsed = parse_json(as_text(data, size));
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// A refusal reaches the front end as it is: not empty, valid UTF-8, no control characters (a
// quoted tag is escaped), short (it names a path of declared keys and repeats at most a cut tag of
// the request), and never the text of an exception that escaped a reader.
inline void check_desktop_refusal(std::string_view reader, const std::string& error) {
  constexpr std::size_t kLongestRefusal = 1024;
  check(!error.empty(), "a refusal has no text", reader);
  check(error.size() <= kLongestRefusal, "a refusal is longer than a path and a cut tag", error);
  check(error.rfind("The request could not be read: ", 0) != 0, "a JSON library exception escaped a reader", error);
  for (const char ch : error) {
    check(static_cast<unsigned char>(ch) >= 0x20, "a refusal holds a control character", error);
  }
  check(dump_compact(Json(error)).ok(), "a refusal is not valid UTF-8", error);
}

// Reads the value; when accepted, checks that both writings read back to the same record and
// answer the same document, and returns the record.
template <class T>
std::optional<T> desktop_round_trip(std::string_view reader, Result<T> (*read)(const Json&), const Json& input) {
  Result<T> first = read(input);
  if (!first.ok()) {
    check_desktop_refusal(reader, first.error());
    return std::nullopt;
  }
  const T& record = first.value();

  // The details are written out only for a report: most runs pass and should not pay for them.
  const Json value = desktop::to_json_value(record);
  Result<T> again = read(value);
  if (!again.ok()) fail("a written value does not read again", again.error() + "\n" + dump_lossy(value));
  if (!(again.value() == record)) fail("a written value reads as another record", dump_lossy(value));
  if (!json_same_document(desktop::to_json_value(again.value()), value)) {
    fail("a record read again writes differently", dump_lossy(value));
  }

  const std::string text = desktop::to_declared_text(record);
  Result<Json> parsed = parse_json(text);
  if (!parsed.ok()) fail("the declared-order text is no JSON", text);
  if (!json_same_document(parsed.value(), value)) {
    fail("the two writings are different documents", text + "\n" + dump_lossy(value));
  }
  Result<T> from_text = read(parsed.value());
  if (!from_text.ok()) fail("the declared-order text does not read again", from_text.error() + "\n" + text);
  if (!(from_text.value() == record)) fail("the declared-order text reads as another record", text);
  check(desktop::to_declared_text(from_text.value()) == text, "a record read from its text writes other text", text);
  return std::move(first).value();
}

}  // namespace velkor::fuzz
