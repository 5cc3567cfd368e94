// Browser modes and the session ids that key every browser runtime: the text rules that turn what
// callers send (IPC arguments, router payloads, a worker's stored settings) into the mode and the
// id a runtime is started, probed, called and stopped under.
// Thread-safety: pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velkor::browser {

// The Camoufox bridge; the default and the answer for every word that is not a Personal Chrome alias.
inline constexpr const char* kModeStealthHeadless = "stealth-headless";
// The user's own Google Chrome, reached through chrome-devtools-mcp.
inline constexpr const char* kModeUserChrome = "user-chrome";
// The session id of the managed Camoufox profile.
inline constexpr const char* kManagedSessionId = "velkor-managed";
// The session id a caller gets when it names none.
inline constexpr const char* kDefaultSessionId = "default";

// Absent stays absent; "personal", "user-chrome" and "user-browser" (trimmed, any ASCII case) give
// kModeUserChrome; everything else gives kModeStealthHeadless.
std::optional<std::string> normalize_browser_mode_for_runtime(const std::optional<std::string>& mode);

// The id trimmed; "default" when absent or blank. Case is kept.
std::string normalize_browser_session_id(const std::optional<std::string>& session_id);

// normalize_browser_session_id, except that under any mode but exactly kModeUserChrome the id
// "default" names the managed Camoufox profile "velkor-managed".
std::string browser_session_id_for_mode(const std::optional<std::string>& session_id, std::string_view mode);

// A saved profile id: trimmed, ASCII lower case, every character outside a-z 0-9 "-" "." "_"
// replaced by one "-", then "-", "." and "_" stripped from both ends; absent when nothing remains.
std::optional<std::string> normalize_browser_profile_id(const std::optional<std::string>& profile_id);

// "{boardId}::{workerSessionId}" when the worker's settings name a board, else the worker session
// id; then normalised as a session id.
std::string worker_scoped_browser_session_id(std::string_view worker_session_id, const Json& settings);

// The id of the browser runtime a worker's browser tools use, from its "browserMode",
// "browserProfileId" and "boardId" (each read only when it is a string).
std::string worker_browser_session_id(std::string_view worker_session_id, const Json& settings);

// The ids whose runtimes are stopped when a worker ends or changes its browser settings, first
// occurrence kept: the worker's own id, "velkor-managed", the board-scoped id and the bare one.
std::vector<std::string> worker_browser_cleanup_session_ids(std::string_view worker_session_id, const Json& settings);

}  // namespace velkor::browser
