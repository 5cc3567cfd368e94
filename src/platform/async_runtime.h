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

namespace velkor::platform {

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

  // Runs the job on a blocking-pool thread (a new one when none is idle). When it ends, `then`
  // runs on the task pool with its value, or with a failure description when the job threw.
  template <class T>
  void spawn_blocking(std::function<T()> job, std::function<void(Joined<T>)> then) {
    const auto id = next_job_id();
    submit_blocking([this, id, job = std::move(job), then = std::move(then)]() mutable {
      Joined<T> joined;
      try {
        joined.value.emplace(job());
      } catch (...) {
        joined.failure = describe_failure(id, std::current_exception());
      }
      spawn([then = std::move(then), joined = std::move(joined)]() mutable { then(std::move(joined)); });
    });
  }

  // Threads of the blocking pool alive right now (running or idle).
  unsigned blocking_threads() const;

 private:
  struct Pools;
  void submit_blocking(std::function<void()> job);
  unsigned long next_job_id();
  static std::string describe_failure(unsigned long id, std::exception_ptr failure);

  std::shared_ptr<Pools> pools_;
};

}  // namespace velkor::platform
