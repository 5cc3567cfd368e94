/*
 * Reads typed arguments out of JSON payloads, turns the wall clock into epoch stamps and settles
 * on a host name. The argument readers share one pattern: look the member up, check its type
 * before reading it, and answer nullopt when nothing usable is found. The stamp and host functions
 * only fetch the system's reading; the rules for odd readings sit in detail, where they can be run
 * on chosen input.
 */
#include "store/host_helpers.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace velkor::store {
namespace {

std::optional<std::string> env_var(const char* name) {
  // The text is copied because a later change to the environment may invalidate getenv's pointer.
  // A variable set to empty text still gives a string, so the caller has to test for blank.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> string_arg(const Json& value, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const Json* member = json_member(value, key);
    if (member == nullptr || !member->is_string()) continue;
    const auto& text = member->get_ref<const std::string&>();
    // With keys "a" then "b", the payload {"a": "  ", "b": " x "} gives "x".
    if (is_blank(text)) continue;
    return std::string(trim_unicode(text));
  }
  return std::nullopt;
}

std::optional<std::int64_t> i64_arg(const Json& value, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const Json* member = json_member(value, key);
    // This test holds for signed and unsigned integers alike, hence the split below.
    if (member == nullptr || !member->is_number_integer()) continue;
    if (member->is_number_unsigned()) {
      // Conversion is modular in C++20: 2^63 becomes -2^63, exactly the bit pattern.
      return static_cast<std::int64_t>(member->get<std::uint64_t>());
    }
    return member->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<bool> bool_arg(const Json& value, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const Json* member = json_member(value, key);
    if (member != nullptr && member->is_boolean()) return member->get<bool>();
  }
  return std::nullopt;
}

std::optional<std::string> value_as_string(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

namespace detail {

std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // The cast drops fractions toward zero, so 1999 ms gives 1 and -500 ms gives 0. Without the
  // test, -1 would wrap to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_millis_at(std::chrono::system_clock::time_point at) {
  // The system clock counts in a signed 64-bit unit, so the positive side always fits.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::string hostname_from(const std::optional<std::string>& system_name) {
  if (system_name && utf8_valid(*system_name) && !is_blank(*system_name)) {
    return std::string(trim_unicode(*system_name));
  }
  if (const auto env = env_var("HOSTNAME"); env && utf8_valid(*env) && !is_blank(*env)) {
    return std::string(trim_unicode(*env));
  }
  return "unknown";
}

}  // namespace detail

std::string unix_timestamp() { return std::to_string(detail::unix_seconds_at(std::chrono::system_clock::now())); }

std::string unix_millis_timestamp() { return std::to_string(detail::unix_millis_at(std::chrono::system_clock::now())); }

std::uint64_t unix_millis_number() { return detail::unix_millis_at(std::chrono::system_clock::now()); }

std::string get_hostname() {
  char buf[256];
  std::optional<std::string> system_name;
  // On failure buf stays unset and unread, and the empty optional sends hostname_from on to
  // HOSTNAME.
  if (::gethostname(buf, sizeof buf) == 0) {
    // A name that fills the buffer may come without its terminating NUL.
    system_name = std::string(buf, ::strnlen(buf, sizeof buf));
  }
  return detail::hostname_from(system_name);
}

}  // namespace velkor::store
