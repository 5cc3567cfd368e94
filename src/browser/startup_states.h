// The browser runtime starts in progress or failed, per browser session id: what the front end's
// status polls show until a runtime is live.
// Thread-safety: one process-wide table behind one mutex, held only for one map operation and
// never across a call to anything else; an exception of an earlier holder leaves it usable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::browser {

inline constexpr const char* kStartupStarting = "starting";
inline constexpr const char* kStartupFailed = "failed";

// One start in progress ("starting", no error) or one failed start ("failed" with its text).
struct BrowserStartupState {
  std::string mode;                  // "stealth-headless" or "user-chrome"
  std::string status;                // kStartupStarting or kStartupFailed
  std::optional<std::string> error;  // absent while starting

  bool operator==(const BrowserStartupState&) const = default;
};

// A copy of the record of the id (exact text, no normalisation), or none.
std::optional<BrowserStartupState> browser_startup_state(std::string_view session_id);
// Inserts or replaces the record of the id.
void set_browser_startup_state(std::string_view session_id, BrowserStartupState state);
// Removes the record of the id, if there is one.
void clear_browser_startup_state(std::string_view session_id);

// Forgets every recorded start ("starting" or "failed"); the runtime cleanup runs it first.
void clear_browser_startup_states();

}  // namespace velkor::browser
