// Sign-in helpers of the store: the pending sign-in record ("pending-auth-state.json", the
// "state" value of the sign-in page the host last opened, which the callback must carry back),
// the system browser that shows that page, and the backend site URL rule that a new worker's
// session receives.
// Thread-safety: every function may run on any thread. The record is replaced atomically and
// changed under its path lock; callers that read, compare and change it as one step take a
// PathLock on pending_auth_state_path() across the step (the lock is recursive per thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::string_view kPendingAuthStateFile = "pending-auth-state.json";

// The path of the pending sign-in record (the runtime folder is created, the file is not).
Result<std::filesystem::path> pending_auth_state_path(const app::App& app);

// Records the first "state" query parameter of the sign-in URL, decoded and untrimmed, with the
// time of capture; a URL without one, or with a blank one, clears the record instead.
// Errors: "Invalid auth URL: {description}", and the document errors.
Result<void> capture_pending_auth_state(const app::App& app, std::string_view auth_url);

// The pending "state" text (an empty text included), or none when there is no record, a blank
// file, or a record of another shape. A damaged record fails with the reader's error.
Result<std::optional<std::string>> read_pending_auth_state(const app::App& app);

// Removes the record. A record that cannot be removed is emptied in place (it then reads as no
// pending state) and a "[warn] Failed to delete pending auth state: {error}" line goes to
// standard error; clearing succeeds either way. Fails only when the runtime folder does.
Result<void> clear_pending_auth_state(const app::App& app);

// Opens an http or https URL in the user's default browser through "xdg-open", with the parsed
// URL's serialisation as its only argument; the opener is not waited for (a background waiter
// reaps it). Errors: "Invalid auth URL: {description}", "Unsupported auth URL scheme: {scheme}",
// "Failed to open browser: {system error}".
Result<void> open_url_in_system_browser(std::string_view url);

// The backend answers its API under one domain suffix and its HTTP actions under another; a
// deployment URL given with the API suffix names the site by exchanging them.
inline constexpr std::string_view kBackendApiSuffix = ".convex.cloud";
inline constexpr std::string_view kBackendSiteSuffix = ".convex.site";

// White space trimmed from both ends (once), then every trailing "/" removed; nothing left gives
// none. Otherwise every occurrence of the API suffix is replaced by the site suffix.
std::optional<std::string> normalize_convex_site_url(std::string_view text);

}  // namespace velkor::store
