// Ending the host: the tray's Quit announces the quit to the front end and gives it a bounded time
// to stop its agents and save before the host ends (the graceful quit handshake, answered through
// "app.acknowledgeQuit"), and the one way the host ends, shared with the shutdown signals: every
// terminal session and worker process stopped, the browser runtimes cleaned up, then the exit.
// Thread-safety: request_graceful_tray_quit runs on the main thread; the waiter and end_host run
// on threads of their own. The handshake's state is the atomics of router/quit_commands.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/app.h"

namespace velkor::shell {

inline constexpr const char* kQuitRequestedEvent = "desktop:quit-requested";
// How long the front end has to acknowledge a quit, from the start of the waiter.
inline constexpr std::chrono::milliseconds kQuitDeadline{3000};
// How often the waiter looks for the acknowledgement.
inline constexpr std::chrono::milliseconds kQuitPollInterval{25};
// How long the exit waits for the browser runtimes to end; past it they are left to the cleanup's
// own thread and the process ends anyway.
inline constexpr std::chrono::milliseconds kBrowserCleanupLimit{750};
// How long the event loop gets to end the process once the exit is asked of it; an event loop
// that never gets to it must not keep the process alive.
inline constexpr std::chrono::seconds kExitGrace{5};

// The body of the waiter thread, given the request id; the host's is quit_waiter.
using QuitWaiter = std::function<void(app::App& app, std::uint64_t request_id)>;

// The tray's Quit. The first call of the process takes the next request id, makes it the active
// one with no acknowledgement yet, emits "desktop:quit-requested" {"deadlineMs": 3000,
// "requestId": id} to every window and starts the waiter on a thread of its own, without waiting
// for it. Every later call does nothing: a quit runs at most once and is never cancelled.
void request_graceful_tray_quit(app::App& app);
// The same with the waiter's body given, so a test can watch the handshake without the host
// ending. The application must outlive the waiter.
void request_graceful_tray_quit(app::App& app, QuitWaiter waiter);

// Waits until the front end has acknowledged the request id or the limit has passed on the
// steady clock, looking every 25 ms. True when it was acknowledged.
bool wait_for_quit_acknowledgement(std::uint64_t request_id, std::chrono::milliseconds limit = kQuitDeadline);

// The waiter: waits for the acknowledgement or the deadline, whichever comes first (both end the
// same way), then ends the host with status 0.
[[noreturn]] void quit_waiter(app::App& app, std::uint64_t request_id);

// The host's one exit path: stops every terminal session and every process a session, a command
// or a worker started (see console::stop_every_console_session), waits at most 750 ms for the
// browser runtimes to end, then asks the event loop to exit with the code. Should the event loop
// not get to it within the grace, the process ends here with the code. Never returns.
[[noreturn]] void end_host(app::App& app, int code);

}  // namespace velkor::shell
