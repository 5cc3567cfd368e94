// JSON value type and the parse/serialise helpers every document and IPC message goes through.
// Objects are key-sorted maps (byte order), which is the order every document is written in.
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor {

using Json = nlohmann::json;

// Nesting deeper than this is refused while parsing, so hostile input cannot exhaust the stack later.
inline constexpr int kJsonMaxDepth = 128;

// Parses exactly one JSON value with nothing but white space after it.
Result<Json> parse_json(std::string_view text);

// Parses one JSON value from the start of the text (leading white space skipped) and ignores
// whatever follows it.
Result<Json> parse_leading_json(std::string_view text);

// Two-space indented form; fails (instead of throwing) on strings that are not valid UTF-8.
Result<std::string> dump_pretty(const Json& value);
// No white space outside strings; fails on strings that are not valid UTF-8.
Result<std::string> dump_compact(const Json& value);
// Compact form that never fails: invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_lossy(const Json& value);
// Appends dump_lossy's text of the value, byte for byte the same, without building it apart.
void append_json_lossy(std::string& out, const Json& value);

// The bytes of text a JSON value holds (its strings, keys and binary values): a lower bound of its
// written size, counted only until `enough` is reached, so a large value costs no more than that.
std::size_t json_text_bytes(const Json& value, std::size_t enough);

// Equality that treats 1, 1u and 1.0 as the same number (nlohmann compares number kinds loosely
// already, but this keeps the rule explicit for document comparisons).
bool json_equal(const Json& a, const Json& b);

// Equality of two documents as they would read on disk: as json_equal, except that an integer never
// equals a number written with a fraction or exponent (0 and 0.0 differ), so replacing one by the
// other is a change worth writing.
bool json_same_document(const Json& a, const Json& b);

// The member `key` of an object, or nullptr when the value is not an object or lacks the key.
const Json* json_member(const Json& value, std::string_view key);

}  // namespace velkor
