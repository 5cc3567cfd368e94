#include "desktop/input_policy.h"

#include <mutex>
#include <shared_mutex>

#include "common/text.h"
#include "common/unicode_case.h"

namespace velkor::desktop {
namespace {

struct PolicySlot {
  std::shared_mutex mutex;
  DesktopInputPolicy policy;
};

// Never destroyed: an input check may run on a thread that outlives static destruction.
PolicySlot& desktop_input_policy_slot() {
  static auto* slot = new PolicySlot();
  return *slot;
}

Json rule_list(const std::set<std::string>& rules) {
  Json out = Json::array();
  for (const auto& rule : rules) out.push_back(rule);
  return out;
}

}  // namespace

Json DesktopInputPolicy::to_json() const { return Json{{"allow", rule_list(allow)}, {"deny", rule_list(deny)}}; }

std::set<std::string> normalize_rules(const std::vector<std::string>& rules) {
  std::set<std::string> out;
  for (const auto& rule : rules) {
    std::string folded = unicode_to_lower(trim_unicode(rule));
    if (!folded.empty()) out.insert(std::move(folded));
  }
  return out;
}

DesktopInputPolicy get_desktop_input_policy() {
  auto& slot = desktop_input_policy_slot();
  const std::shared_lock lock(slot.mutex);
  return slot.policy;
}

void set_desktop_input_policy(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  // Normalised before the lock, so readers never wait on the case mapping.
  DesktopInputPolicy next{normalize_rules(allow), normalize_rules(deny)};
  auto& slot = desktop_input_policy_slot();
  const std::unique_lock lock(slot.mutex);
  slot.policy = std::move(next);
}

}  // namespace velkor::desktop
