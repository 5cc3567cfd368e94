// The browser runtimes running in this process, keyed by browser session id: the Personal Chrome
// auto-connect runtimes (a table here) and the Camoufox bridges (kept by browser/camoufox_bridge).
// Whoever starts a Personal Chrome runtime enters it here with the step that ends it; the stops
// take it out and run that step. The bridge calls here forward to the bridge host.
// Thread-safety: the Personal Chrome table has one lock, held only while it changes; ending steps
// run after it is released. The cleanup of every runtime may run on any thread, also beside
// single stops: each entry is taken out of its table once, so each ending step runs once.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace velkor::browser {

using RuntimeShutdown = std::function<void()>;

// Enters a Personal Chrome runtime under the session id exactly as given. False, and nothing
// entered, when one is already registered under that id.
bool register_autoconnect_runtime(std::string_view session_id, RuntimeShutdown shutdown);
bool autoconnect_runtime_registered(std::string_view session_id);

// Whether a Camoufox bridge is registered under the normalised id (trimmed; blank is "default").
bool browser_bridge_registered(std::string_view session_id);

#ifdef VELKOR_TEST_HOOKS
// Registers a stand-in Camoufox bridge under the normalised id, ended by `shutdown`. False when
// one is already registered.
bool register_browser_bridge(std::string_view session_id, RuntimeShutdown shutdown);
#endif

// Removes the Personal Chrome runtime of the id (exact) and, when there was one, ends it.
void browser_autoconnect_stop(std::string_view session_id);
// Removes every Personal Chrome runtime and ends each one after the lock is released. An ending
// step that throws is passed over.
void stop_all_autoconnect_sessions();

// Stops the Camoufox bridge of the normalised id, waiting for a start of that id in progress.
// Always succeeds.
void stop_browser(std::string_view session_id);

// Stops every browser runtime of the process, in this order: forgets every recorded start, stops
// every Personal Chrome runtime, then every Camoufox bridge (which also cancels the bridge starts
// in progress). An ending step that throws is passed over. Never fails; it lasts as long as the
// slowest runtime takes to end.
void cleanup_browser_runtimes();

// The cleanup of every runtime, waited for at most `limit`: the records are forgotten and the
// runtimes leave both tables at once, and their ending steps run on a new detached thread. True
// when they finished within the limit (at once when nothing was running); false when the limit
// passed (the ending steps go on in the background until they end or the process does). When no
// thread can be started, the ending steps run on the caller's thread without the limit.
bool cleanup_browser_runtimes_bounded(std::chrono::milliseconds limit);

}  // namespace velkor::browser
