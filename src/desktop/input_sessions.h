// Each worker's input-synthesis session: the pointer and keyboard state that one worker's desktop
// input steps share, created on first use and kept until the worker stops.
// Thread-safety: the table WORKER_INPUT_SESSIONS has one reader-writer lock; a session itself is
// used on the main thread only.
#pragma once

#include <memory>
#include <string_view>

namespace velkor::desktop {

// Per-worker input state. It carries nothing yet: pointer and keyboard synthesis are not part of
// this build; the input tools add their state here.
struct WorkerInputSession {};

// The worker's session, created when it has none.
std::shared_ptr<WorkerInputSession> worker_input_session(std::string_view worker_id);

bool has_worker_input_session(std::string_view worker_id);

// Removes the worker's session from the table and releases it; nothing happens when it has none.
void cleanup_worker_input_session(std::string_view worker_id);

}  // namespace velkor::desktop
