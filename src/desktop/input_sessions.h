// Each worker's input-synthesis session for the older pointer and keyboard tools: made on the
// worker's first input step, kept across its calls until the worker stops, and used only on the
// input thread. with_input_session is the single way in: it runs one step with the worker's
// session on the input thread and hands the step's result back.
// Thread-safety: any thread but the input thread. The registry WORKER_INPUT_SESSIONS has one lock,
// held from the lookup through the whole step, so steps of all workers never overlap and a
// cleanup waits for a running step. These sessions are never shared with the ZizuDI backend's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "desktop/desktop_platform.h"

namespace velkor::desktop {

// One step: it gets the worker's session to itself and answers success or an error text.
using InputSessionStep = std::function<Result<void>(InputSession& session)>;

// Runs the step with the worker's session (worker ids compared byte for byte, so case matters) on
// the input thread and answers what the step answers, unchanged. A worker without a session gets
// one from platform.open_input_session() first; when that fails the answer is "Cannot create the
// desktop input session: {cause}" and nothing is kept, so the next step tries again. A step that
// throws answers "The desktop input step failed unexpectedly: {what}" and the worker's session is
// dropped, since its state is unknown (held buttons or keys die with it); the next step makes a
// new one. Called from within a step, it answers the input thread's nested-call error at once.
Result<void> with_input_session_step(DesktopPlatform& platform, std::string_view worker_id,
                                     const InputSessionStep& step);

// with_input_session_step for a step that answers a value.
template <class T>
Result<T> with_input_session(DesktopPlatform& platform, std::string_view worker_id,
                             const std::function<Result<T>(InputSession&)>& step) {
  std::optional<T> value;
  TRY_VOID(with_input_session_step(platform, worker_id, [&](InputSession& session) -> Result<void> {
    TRY(T produced, step(session));
    value.emplace(std::move(produced));
    return ok();
  }));
  return std::move(*value);
}

// Removes the worker's session and closes it; nothing happens when it has none. Waits until a
// step that is running (of any worker) has ended. Never fails.
void cleanup_worker_input_session(std::string_view worker_id);

// Whether the worker has a session now.
bool has_worker_input_session(std::string_view worker_id);

#ifdef VELKOR_TEST_HOOKS
// Sessions opened since the process started, of all workers.
std::uint64_t input_sessions_opened();
#endif

}  // namespace velkor::desktop
