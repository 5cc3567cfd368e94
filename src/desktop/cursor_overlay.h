// The Screen Control cursor: while Screen Control is on, the overlay window
// "screen-control-cursor" follows the pointer (its top-left corner 11 points left of and 8 above
// the tip), the system pointer is hidden, and the front end hears where the agent's cursor is
// through "desktop:agent:cursor" {"action": "move", "workerId", "x", "y"}. A tracker thread
// follows the real pointer every 8 ms; an agent's animated pointer move reports its own points
// and keeps the tracker quiet meanwhile.
// Thread-safety: any thread; the state is process-wide atomics. Placements are at least 24 ms
// apart and reports at least 16 ms apart, whoever calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/app.h"

namespace velkor::desktop {

// True while an agent's animated pointer move runs.
std::atomic<bool>& screen_control_pointer_synthesizing();

// Marks an animated pointer move for its lifetime, however it ends.
class PointerSynthesizing {
 public:
  PointerSynthesizing() { screen_control_pointer_synthesizing().store(true); }
  ~PointerSynthesizing() { screen_control_pointer_synthesizing().store(false); }
  PointerSynthesizing(const PointerSynthesizing&) = delete;
  PointerSynthesizing& operator=(const PointerSynthesizing&) = delete;
};

// Places the overlay at the pointer position (x, y) and reports it for the worker, each at its
// limited rate; failures of either are ignored.
void update_screen_control_cursor(platform::App& app, std::string_view worker_id, std::int32_t x, std::int32_t y);

// The exit clean-up: tracking off, the tracker told to end, the system pointer shown again when
// this host hid it. Called once the event loop has returned.
void stop_screen_control_cursor(platform::App& app);

}  // namespace velkor::desktop
