// The browser runtimes running in this process, keyed by browser session id: the Personal Chrome
// auto-connect runtimes and the Camoufox bridge runtimes. Whoever starts a runtime enters it here
// with the step that ends it (MCP shutdown and process tree for Chrome; bridge shutdown and
// process for Camoufox); the stops take it out and run that step.
// Thread-safety: each table has one lock, held only while the table changes; ending steps run
// after it is released. A bridge's start and stop are serialised by its session's lifecycle lock.
// The cleanup of every runtime may run on any thread, also beside single stops: each entry is
// taken out of its table once, so each ending step runs once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

namespace velkor::browser {

using RuntimeShutdown = std::function<void()>;

// Enters a Personal Chrome runtime under the session id exactly as given. False, and nothing
// entered, when one is already registered under that id.
bool register_autoconnect_runtime(std::string_view session_id, RuntimeShutdown shutdown);
// Enters a Camoufox bridge runtime under the normalised session id (trimmed; blank is
// "default"). False when one is already registered. The starter holds the id's lifecycle lock.
bool register_browser_bridge(std::string_view session_id, RuntimeShutdown shutdown);

bool autoconnect_runtime_registered(std::string_view session_id);
bool browser_bridge_registered(std::string_view session_id);

// The lifecycle lock of a bridge session (normalised id): held by whoever starts or stops it.
[[nodiscard]] std::unique_lock<std::mutex> lock_browser_lifecycle(std::string_view session_id);

// Removes the Personal Chrome runtime of the id (exact) and, when there was one, ends it.
void browser_autoconnect_stop(std::string_view session_id);

// Under the normalised id's lifecycle lock, removes its bridge runtime and, when there was one,
// ends it. Always succeeds.
void stop_browser(std::string_view session_id);

// Stops every browser runtime of the process: takes every entry out of both tables (Personal
// Chrome first, then the bridges) and runs each one's ending step after the lock is released.
// The process keeps no record of starts in progress, so there is none to clear. An ending step
// that throws is passed over. Never fails; it lasts as long as the slowest runtime takes to end.
void cleanup_browser_runtimes();

// The cleanup of every runtime, waited for at most `limit`: the entries leave both tables at once
// and their ending steps run on a new detached thread. True when they finished within the limit
// (at once when nothing was running); false when the limit passed (the ending steps go on in the
// background until they end or the process does). When no thread can be started, the ending steps
// run on the caller's thread without the limit.
bool cleanup_browser_runtimes_bounded(std::chrono::milliseconds limit);

}  // namespace velkor::browser
