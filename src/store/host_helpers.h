// Small host operations every subsystem shares: typed reads of payload arguments under
// alternative keys, the wall-clock stamps of documents and records, the home folder and the
// host name. Stateless; every function is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velkor::store {

// The argument readers look the keys up in order and answer the first usable value; a value of
// the wrong type (or, for strings, a blank one) is skipped in favour of the next key. A payload
// that is not an object has no keys at all. They never fail.

// A string with non-white-space content, trimmed of Unicode white space at both ends.
std::optional<std::string> string_arg(const Json& value, std::initializer_list<std::string_view> keys);
// A JSON integer (never a number written with a fraction or exponent). Unsigned integers of 2^63
// and above are taken by their bit pattern, so they come out negative.
std::optional<std::int64_t> i64_arg(const Json& value, std::initializer_list<std::string_view> keys);
// A JSON boolean; the strings "true" and "false" do not count.
std::optional<bool> bool_arg(const Json& value, std::initializer_list<std::string_view> keys);
// A string member exactly as sent: not trimmed, the empty string included.
std::optional<std::string> value_as_string(const Json& value, std::string_view key);

// Wall-clock stamps since the Unix epoch; a clock set before the epoch reads 0.
std::string unix_timestamp();         // whole seconds, decimal text
std::string unix_millis_timestamp();  // whole milliseconds, decimal text
std::uint64_t unix_millis_number();   // whole milliseconds

// The system's host name (trimmed), else the HOSTNAME variable (trimmed), else "unknown".
std::string get_hostname();

namespace detail {
// The clock readings at a given instant, so the pre-epoch rule can be exercised.
std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point at);
std::uint64_t unix_millis_at(std::chrono::system_clock::time_point at);
// get_hostname with the system's answer given: the raw bytes it reported, or nothing when the
// system could not tell.
std::string hostname_from(const std::optional<std::string>& system_name);
}  // namespace detail

}  // namespace velkor::store
