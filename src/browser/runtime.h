// The browser runtimes running in this process, keyed by browser session id: the Personal Chrome
// sessions (kept by browser/autoconnect, whose operations this header brings along) and the
// Camoufox bridges (kept by browser/camoufox_bridge). The bridge calls here forward to the bridge
// host; the cleanups end both kinds.
// Thread-safety: any thread. The cleanup of every runtime may run beside single stops: each
// runtime is taken out of its table once, so each is ended once.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "browser/autoconnect.h"

namespace velkor::browser {

using RuntimeShutdown = std::function<void()>;

// Whether a Camoufox bridge is registered under the normalised id (trimmed; blank is "default").
bool browser_bridge_registered(std::string_view session_id);

#ifdef VELKOR_TEST_HOOKS
// Registers a stand-in Camoufox bridge under the normalised id, ended by `shutdown`. False when
// one is already registered.
bool register_browser_bridge(std::string_view session_id, RuntimeShutdown shutdown);
#endif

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
