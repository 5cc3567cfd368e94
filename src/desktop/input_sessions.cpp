#include "desktop/input_sessions.h"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/input_thread.h"

namespace velkor::desktop {
namespace {

// WORKER_INPUT_SESSIONS. Only ever locked exclusively, and held through every step, so a session
// is never used by two threads at once and needs no lock of its own.
struct InputSessions {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<InputSession>, std::less<>> sessions;
};

// Never destroyed: a worker stop may still run while statics are torn down at exit.
InputSessions& worker_input_sessions() {
  static auto* table = new InputSessions();
  return *table;
}

std::atomic<std::uint64_t> SESSIONS_OPENED{0};

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The session job, always on the input thread.
Result<void> run_step(DesktopPlatform& platform, std::string_view worker_id, const InputSessionStep& step) {
  auto& table = worker_input_sessions();
  const std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(worker_id);
  if (it == table.sessions.end()) {
    auto opened = platform.open_input_session();
    if (!opened.ok()) return err("Cannot create the desktop input session: " + opened.error());
    SESSIONS_OPENED.fetch_add(1);
    it = table.sessions.emplace(std::string(worker_id), std::move(opened).value()).first;
  }
  std::exception_ptr failure;
  try {
    return step(*it->second);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever the step had pressed or moved is unknown now: start the worker afresh.
  table.sessions.erase(it);
  return err("The desktop input step failed unexpectedly: " + exception_text(failure));
}

}  // namespace

Result<void> with_input_session_step(DesktopPlatform& platform, std::string_view worker_id,
                                     const InputSessionStep& step) {
  auto done = run_on_input_thread<bool>([&]() -> Result<bool> {
    TRY_VOID(run_step(platform, worker_id, step));
    return true;
  });
  if (!done.ok()) return err(std::move(done).error());
  return ok();
}

void cleanup_worker_input_session(std::string_view worker_id) {
  auto& table = worker_input_sessions();
  const std::lock_guard lock(table.mutex);
  // Closed under the lock, so no step can be using it.
  const auto it = table.sessions.find(worker_id);
  if (it != table.sessions.end()) table.sessions.erase(it);
}

bool has_worker_input_session(std::string_view worker_id) {
  auto& table = worker_input_sessions();
  const std::lock_guard lock(table.mutex);
  return table.sessions.find(worker_id) != table.sessions.end();
}

#ifdef VELKOR_TEST_HOOKS
std::uint64_t input_sessions_opened() { return SESSIONS_OPENED.load(); }
#endif

}  // namespace velkor::desktop
