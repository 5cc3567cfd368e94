// The async run time: a small task pool for command bodies and a blocking pool that grows on
// demand, so several router calls run at once, each on its own thread.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velkor::os {

// Outcome of a blocking job: its value, or the run time's description of why it did not complete.
template <class T>
struct Joined {
  std::optional<T> value;
  std::string failure;
  bool completed() const { return value.has_value(); }
};

class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned task_workers = 2,
                        std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10));
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs the task on a task-pool thread. A task that throws is reported on standard error.
  void spawn(std::function<void()> task);

  // Runs the job on a blocking-pool thread: the one that went idle last when any is idle (its
  // stack and caches are still warm), a new one only when every thread is busy, so a long call
  // never delays the next one and the pool grows no further than the calls running at once.
  // When the job ends, `then` runs right after it on the same thread, with its value or with a
  // failure description when the job threw: a call costs one hand-off between threads. `then`
  // should be short (an answer); one that throws is reported on standard error.
  template <class T>
  void spawn_blocking(std::function<T()> job, std::function<void(Joined<T>)> then) {
    submit_blocking([id = next_job_id(), job = std::move(job), then = std::move(then)]() mutable {
      Joined<T> joined;
      try {
        joined.value.emplace(job());
      } catch (...) {
        joined.failure = describe_failure(id, std::current_exception());
      }
      job = nullptr;  // what the job held goes before the answer, not while the next call waits
      try {
        then(std::move(joined));
      } catch (...) {
        report_failure(std::current_exception());
      }
      then = nullptr;
    });
  }

  // Threads of the blocking pool alive right now (running or idle).
  unsigned blocking_threads() const;
  // Threads of the blocking pool waiting for a job right now.
  unsigned idle_blocking_threads() const;

 private:
  struct Pools;
  void submit_blocking(std::function<void()> job);
  // The loop of one blocking-pool thread, started with its first job: after each job it waits to
  // be handed the next, and ends when none comes within the keep-alive or the run time goes away.
  static void run_blocking_thread(std::shared_ptr<Pools> pools, std::function<void()> job);
  unsigned long next_job_id();
  static std::string describe_failure(unsigned long id, std::exception_ptr failure);
  static void report_failure(std::exception_ptr failure);

  std::shared_ptr<Pools> pools_;
};

}  // namespace velkor::os
