/*
 * Turns JSON tool arguments into typed values, with an absent or wrongly typed one becoming an
 * error, no value or a default.
 */
#include "worker/tool_args.h"

#include "common/text.h"
#include "store/host_helpers.h"

namespace velkor::worker {

Result<std::string> required_text(const Json& args, std::string_view key, std::string_view missing) {
  return required_arg(store::value_as_string(args, key), missing);
}

std::optional<std::string> text_under(const Json& args, std::string_view first, std::string_view then) {
  // An empty string here still wins over `then`.
  if (auto value = store::value_as_string(args, first)) return value;
  return store::value_as_string(args, then);
}

std::string listing_path(const Json& args) {
  std::string raw = store::value_as_string(args, "path").value_or("");
  // An absent path arrives as empty text and so counts as blank; other text is returned untrimmed.
  if (is_blank(raw) || raw == "null" || raw == "undefined") return ".";
  return raw;
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
  const Json* value = json_member(args, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Tested before the cast, which would turn -1 into 18446744073709551615.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace velkor::worker
