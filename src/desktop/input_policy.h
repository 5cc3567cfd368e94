// The per-application input policy: the applications in which agents may not inject input (deny)
// and, when any are named, the only ones in which they may (allow). Edited from the front end's
// settings, kept in memory only: every launch starts with both lists empty.
// Thread-safety: one process-wide policy behind a reader-writer lock; readers take a copy.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/json.h"

namespace velkor::desktop {

struct DesktopInputPolicy {
  std::set<std::string> allow;
  std::set<std::string> deny;

  // {"allow": [...], "deny": [...]}, each list in ascending byte order.
  Json to_json() const;
};

// Each rule trimmed of Unicode white space and lower-cased by the full Unicode mapping; empty rules
// dropped, duplicates merged, ascending byte order.
std::set<std::string> normalize_rules(const std::vector<std::string>& rules);

// A copy of the policy, taken under the read lock; empty until the first set.
DesktopInputPolicy get_desktop_input_policy();

// Replaces both lists (normalised) under the write lock.
void set_desktop_input_policy(const std::vector<std::string>& allow, const std::vector<std::string>& deny);

}  // namespace velkor::desktop
