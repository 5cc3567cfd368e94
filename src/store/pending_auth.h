// Sign-in helpers of the store. For now only the backend site URL rule that a new worker's
// session receives; the pending sign-in record joins this module with the sign-in commands.
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::store {

// The backend answers its API under one domain suffix and its HTTP actions under another; a
// deployment URL given with the API suffix names the site by exchanging them.
inline constexpr std::string_view kBackendApiSuffix = ".convex.cloud";
inline constexpr std::string_view kBackendSiteSuffix = ".convex.site";

// White space trimmed from both ends (once), then every trailing "/" removed; nothing left gives
// none. Otherwise every occurrence of the API suffix is replaced by the site suffix.
std::optional<std::string> normalize_convex_site_url(std::string_view text);

}  // namespace velkor::store
