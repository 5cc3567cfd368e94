/*
 * Decides whether desktop input may go ahead, by matching process names against process-wide allow
 * and deny lists. Setting the policy stores trimmed, lower-cased rules; each check copies the
 * policy under a shared lock and works on the copy, so a change made meanwhile affects only later
 * checks. An empty optional means permitted, and an error is the reason for refusal. With both
 * lists empty the checks pass at once, without asking the platform for its windows.
 */
#include "desktop/input_policy.h"

#include <mutex>
#include <shared_mutex>

#include "common/text.h"
#include "common/unicode_case.h"
#include "desktop/desktop_texts.h"
#include "desktop/window_list.h"

namespace velkor::desktop {
namespace {

// Readers share the mutex and the setter takes it exclusively, so a reader never sees one list new
// and the other old.
struct PolicySlot {
  std::shared_mutex mutex;
  DesktopInputPolicy policy;
};

// Never destroyed: an input check may run on a thread that outlives static destruction.
PolicySlot& desktop_input_policy_slot() {
  // Initialising a function-local static is thread-safe, so concurrent first calls get the same
  // slot.
  static auto* slot = new PolicySlot();
  return *slot;
}

Json rule_list(const std::set<std::string>& rules) {
  Json out = Json::array();
  for (const auto& rule : rules) out.push_back(rule);
  return out;
}

DesktopError refusal(std::string message) {
  return DesktopError{std::move(message), false, false, DesktopErrorCode::kPermissionDenied};
}

// The trimmed, lower-cased process name; empty when the window has none or it is blank.
std::string identity_of(const DesktopWindow* window) {
  if (window == nullptr || !window->process_name) return "";
  return unicode_to_lower(trim_unicode(*window->process_name));
}

// Deny before allow; an identity that cannot be told passes only when both lists are empty.
std::optional<DesktopError> check_identity(const DesktopInputPolicy& policy, const std::string& identity) {
  if (identity.empty()) {
    if (!policy.deny.empty()) return refusal(std::string(texts::kPolicyUnidentifiedDeny));
    if (!policy.allow.empty()) return refusal(std::string(texts::kPolicyUnidentifiedAllow));
    return std::nullopt;
  }
  for (const auto& rule : policy.deny) {
    if (identity_matches(rule, identity)) {
      return refusal(std::string(texts::kPolicyDeniedPrefix) + identity + std::string(texts::kPolicyDeniedSuffix));
    }
  }
  if (policy.allow.empty()) return std::nullopt;
  for (const auto& rule : policy.allow) {
    if (identity_matches(rule, identity)) return std::nullopt;
  }
  return refusal(std::string(texts::kPolicyNotAllowedPrefix) + identity + std::string(texts::kPolicyNotAllowedSuffix));
}

bool holds(const DesktopRect& bounds, const DesktopPlatform::Point& point) {
  // The right and bottom edges are excluded: left 100 with width 50 holds 100 but not 150, so
  // windows side by side do not both claim the shared edge.
  return point.x >= bounds.left && point.x < bounds.left + bounds.width && point.y >= bounds.top &&
         point.y < bounds.top + bounds.height;
}

}  // namespace

Json DesktopInputPolicy::to_json() const { return Json{{"allow", rule_list(allow)}, {"deny", rule_list(deny)}}; }

std::set<std::string> normalize_rules(const std::vector<std::string>& rules) {
  std::set<std::string> out;
  for (const auto& rule : rules) {
    std::string folded = unicode_to_lower(trim_unicode(rule));
    // A blank rule must go, because an empty string is found in every identity and would match
    // them all. The set also merges duplicates: " Code " and "code" become one rule.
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

// Matches the rule anywhere in the name, so "code" also matches "vscode". Case is not folded here;
// both sides must arrive lower-cased.
bool identity_matches(std::string_view rule, std::string_view identity) {
  return identity.find(rule) != std::string_view::npos;
}

std::optional<DesktopError> authorize_named_application(std::string_view name) {
  const DesktopInputPolicy policy = get_desktop_input_policy();
  if (policy.allow.empty() && policy.deny.empty()) return std::nullopt;
  return check_identity(policy, unicode_to_lower(trim_unicode(name)));
}

std::optional<DesktopError> authorize_desktop_input(DesktopPlatform& platform,
                                                    std::optional<DesktopPlatform::Point> point) {
  const DesktopInputPolicy policy = get_desktop_input_policy();
  if (policy.allow.empty() && policy.deny.empty()) return std::nullopt;
  auto windows = desktop_windows(platform);
  // With rules in force, a window list that cannot be read stops the input instead of letting it
  // through unchecked.
  if (!windows.ok()) return backend_unavailable(windows.error());

  const DesktopWindow* front = nullptr;
  for (const auto& window : *windows) {
    if (window.foreground) {
      front = &window;
      break;
    }
  }
  // With no foreground window, the first visible one in list order stands in. If there is none
  // either, the identity is empty and check_identity() refuses, since at least one list has rules
  // here.
  if (front == nullptr) {
    for (const auto& window : *windows) {
      if (window.visible) {
        front = &window;
        break;
      }
    }
  }
  if (auto refused = check_identity(policy, identity_of(front))) return refused;
  if (!point) return std::nullopt;

  // Input at a point reaches the window under it (and may raise it), whatever is in front.
  for (const auto& window : *windows) {
    // The first window in list order that holds the point settles the matter; later ones are not
    // considered.
    if (window.minimized || !holds(window.bounds_physical, *point)) continue;
    // Same element of the same vector, so comparing addresses is enough, and its identity has
    // already passed above.
    if (&window == front) return std::nullopt;
    return check_identity(policy, identity_of(&window));
  }
  // The point lies on no listed window that is open, so the front window's approval stands.
  return std::nullopt;
}

}  // namespace velkor::desktop
