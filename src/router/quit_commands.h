// The quit handshake's shared state: the tray's Quit announces a request id to the front end and
// waits for the front end to acknowledge that id through "app.acknowledgeQuit" before the host
// ends. The state lives here because the router answers the acknowledgement and sits below the
// shell, which starts and waits for the quit.
// Thread-safety: plain atomics, read and written with sequentially consistent operations from
// the main thread (the request), the waiter thread and the router's blocking-pool threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace velkor::router {

// Set by the first quit request of the process and never cleared: a quit runs at most once.
inline std::atomic<bool> QUIT_REQUEST_IN_PROGRESS{false};
// The next request id; a request takes the current value and adds one, so the first id is 1.
inline std::atomic<std::uint64_t> QUIT_REQUEST_SEQUENCE{1};
// The id of the request in progress; 0 while there is none.
inline std::atomic<std::uint64_t> ACTIVE_QUIT_REQUEST{0};
// The id the front end acknowledged; 0 while there is none.
inline std::atomic<std::uint64_t> ACKNOWLEDGED_QUIT_REQUEST{0};

}  // namespace velkor::router
