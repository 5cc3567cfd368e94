// The input thread: the one thread on which the older pointer and keyboard steps of every worker
// run, one job at a time, so that no two workers' input ever interleaves and the IPC loop stays
// free while a step pauses between its moves and clicks.
// Thread-safety: submit from any thread but the input thread itself; the caller blocks until its
// job has run. The thread starts on first use and lives until the process ends.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "common/result.h"

namespace velkor::desktop {

// True on the input thread.
bool on_input_thread();

namespace detail {
// Queues the job and waits until it has run. A job never throws (the template below catches). It
// fails without running the job when called from the input thread (the job would wait for
// itself) or when the thread cannot be started.
Result<void> run_on_input_thread_erased(std::function<void()> job);
}  // namespace detail

// Runs the job on the input thread and answers its result. An exception escaping the job is
// carried back and thrown again on the caller's thread; the input thread goes on with the next job.
template <class T>
Result<T> run_on_input_thread(const std::function<Result<T>()>& job) {
  std::optional<Result<T>> slot;
  std::exception_ptr failure;
  TRY_VOID(detail::run_on_input_thread_erased([&] {
    try {
      slot.emplace(job());
    } catch (...) {
      failure = std::current_exception();
    }
  }));
  if (failure) std::rethrow_exception(failure);
  return std::move(*slot);
}

}  // namespace velkor::desktop
