// The per-application input policy: the applications in which agents may not inject input (deny)
// and, when any are named, the only ones in which they may (allow). Edited from the front end's
// settings, kept in memory only: every launch starts with both lists empty. An application is
// named by its windows' process name (the X11 WM_CLASS class), trimmed and lower-cased.
// Thread-safety: one process-wide policy behind a reader-writer lock; readers take a copy, and the
// input check lists windows after letting go of it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "desktop/desktop_error.h"
#include "desktop/desktop_platform.h"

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

// True when the identity holds the rule as a contiguous run of bytes.
bool identity_matches(std::string_view rule, std::string_view identity);

// Whether agents may act on the named application (bring it to the front, close or minimise its
// windows, start it): the name, trimmed and lower-cased, is checked as the foreground window's
// identity is, deny before allow. None when they may, else the refusal.
std::optional<DesktopError> authorize_named_application(std::string_view name);

// Whether input may reach the desktop now; none when it may, else the refusal (permission_denied,
// not retryable). With both lists empty it allows at once without listing windows. Otherwise it
// checks the foreground window (or, when none is, the first visible one) and, when a point is
// given (where a click lands, or the pointer under a scroll), also the topmost listed window that
// holds the point and is not minimized. An identity that cannot be told is refused under either
// list. A failed window listing is backend_unavailable (retryable) with the listing's text.
std::optional<DesktopError> authorize_desktop_input(DesktopPlatform& platform,
                                                    std::optional<DesktopPlatform::Point> point = std::nullopt);

}  // namespace velkor::desktop
