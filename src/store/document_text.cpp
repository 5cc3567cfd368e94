#include "store/document_text.h"

namespace velkor::store {
namespace {

// True when no container at or below `value` (which sits `depth` levels down) lies deeper than the
// reader's limit.
bool depth_within(const Json& value, int depth) {
  if (!value.is_structured()) return true;
  if (depth >= kJsonMaxDepth) return false;
  if (value.is_object()) {
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      if (!depth_within(item, depth + 1)) return false;
    }
    return true;
  }
  for (const Json& item : value.get_ref<const Json::array_t&>()) {
    if (!depth_within(item, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool json_depth_within_limit(const Json& value) { return depth_within(value, 0); }

Result<std::string> document_text(const Json& value, bool pretty) {
  if (!json_depth_within_limit(value)) return err("Failed to serialize JSON: recursion limit exceeded");
  auto text = pretty ? dump_pretty(value) : dump_compact(value);
  if (!text.ok()) return err("Failed to serialize JSON: " + text.error());
  return text;
}

}  // namespace velkor::store
