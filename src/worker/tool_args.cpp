#include "worker/tool_args.h"

#include "common/text.h"
#include "store/host_helpers.h"

namespace velkor::worker {

Result<std::string> required_text(const Json& args, std::string_view key, std::string_view missing) {
  return required_arg(store::value_as_string(args, key), missing);
}

std::optional<std::string> text_under(const Json& args, std::string_view first, std::string_view then) {
  if (auto value = store::value_as_string(args, first)) return value;
  return store::value_as_string(args, then);
}

std::string listing_path(const Json& args) {
  std::string raw = store::value_as_string(args, "path").value_or("");
  if (is_blank(raw) || raw == "null" || raw == "undefined") return ".";
  return raw;
}

}  // namespace velkor::worker
