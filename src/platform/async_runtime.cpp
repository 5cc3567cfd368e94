/*
 * Runs work on two sets of threads that share one mutex-guarded state: a fixed set takes tasks in
 * order, and a second set grows when blocking jobs outnumber its idle threads and shrinks again
 * after a quiet spell. A blocking job hands its outcome back by spawning a task. Shutdown sets the
 * stop flag, joins the task threads, then waits for the detached blocking threads to count
 * themselves out.
 */
#include "platform/async_runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velkor::platform {

// Shared by the pools' threads, so a blocking thread that outlives a job never points at freed state.
struct AsyncRuntime::Pools {
  std::mutex mu;
  std::condition_variable task_cv;
  std::condition_variable blocking_cv;
  std::condition_variable drained_cv;
  std::deque<std::function<void()>> tasks;
  std::deque<std::function<void()>> blocking_jobs;
  std::vector<std::thread> task_threads;
  // Raised by the submitter before the thread starts, so the destructor cannot read zero while one
  // is on its way.
  unsigned blocking_live = 0;
  unsigned blocking_idle = 0;
  bool stopping = false;
  std::chrono::milliseconds keep_alive{10000};
  std::atomic<unsigned long> job_ids{0};
};

namespace {

void report_task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed\n");
  }
}

}  // namespace

AsyncRuntime::AsyncRuntime(unsigned task_workers, std::chrono::milliseconds blocking_keep_alive)
    : pools_(std::make_shared<Pools>()) {
  pools_->keep_alive = blocking_keep_alive;
  for (unsigned i = 0; i < (task_workers == 0 ? 1 : task_workers); ++i) {
    pools_->task_threads.emplace_back([pools = pools_] {
      std::unique_lock lock(pools->mu);
      while (true) {
        pools->task_cv.wait(lock, [&] { return pools->stopping || !pools->tasks.empty(); });
        // Checked before the queue, so tasks still waiting at shutdown are dropped.
        if (pools->stopping) return;
        auto task = std::move(pools->tasks.front());
        pools->tasks.pop_front();
        lock.unlock();
        try {
          task();
        } catch (...) {
          report_task_failure(std::current_exception());
        }
        // Frees the task's captures while the mutex is released, as their destructors may call
        // back into the runtime.
        task = nullptr;
        lock.lock();
      }
    });
  }
}

// Must not run on a task thread, which would then join itself.
AsyncRuntime::~AsyncRuntime() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(pools_->mu);
    pools_->stopping = true;
    pools_->tasks.clear();
    threads.swap(pools_->task_threads);
  }
  pools_->task_cv.notify_all();
  pools_->blocking_cv.notify_all();
  for (auto& t : threads) t.join();
  // Running blocking jobs finish on their own; wait for them so nothing outlives the owner's data.
  std::unique_lock lock(pools_->mu);
  pools_->drained_cv.wait(lock, [&] { return pools_->blocking_live == 0; });
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(pools_->mu);
    if (pools_->stopping) return;
    pools_->tasks.push_back(std::move(task));
  }
  pools_->task_cv.notify_one();
}

void AsyncRuntime::submit_blocking(std::function<void()> job) {
  std::unique_lock lock(pools_->mu);
  if (pools_->stopping) return;
  pools_->blocking_jobs.push_back(std::move(job));
  // Compared with the queue length, not zero, because a notified thread counts as idle until it
  // wakes: with one idle thread and two jobs queued, 1 < 2 starts another.
  if (pools_->blocking_idle >= pools_->blocking_jobs.size()) {
    lock.unlock();
    pools_->blocking_cv.notify_one();
    return;
  }
  // Every thread is busy: grow the pool, so a long call never delays the next one.
  ++pools_->blocking_live;
  std::thread([pools = pools_] {
    std::unique_lock lock(pools->mu);
    while (true) {
      ++pools->blocking_idle;
      const bool woke = pools->blocking_cv.wait_for(lock, pools->keep_alive,
                                                    [&] { return pools->stopping || !pools->blocking_jobs.empty(); });
      --pools->blocking_idle;
      // Leaves after an idle timeout, or at shutdown once the queue is empty; jobs already queued
      // still run, though the tasks they spawn are then refused.
      if (!woke || pools->blocking_jobs.empty()) break;
      auto job = std::move(pools->blocking_jobs.front());
      pools->blocking_jobs.pop_front();
      lock.unlock();
      job();  // jobs catch their own failures (see spawn_blocking)
      job = nullptr;
      lock.lock();
    }
    --pools->blocking_live;
    pools->drained_cv.notify_all();
  }).detach();
}

// Atomic because callers do not hold the mutex; the first id is 1.
unsigned long AsyncRuntime::next_job_id() { return ++pools_->job_ids; }

std::string AsyncRuntime::describe_failure(unsigned long id, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return "task " + std::to_string(id) + " panicked with message \"" + e.what() + "\"";
  } catch (...) {
    return "task " + std::to_string(id) + " panicked";
  }
}

unsigned AsyncRuntime::blocking_threads() const {
  std::lock_guard lock(pools_->mu);
  return pools_->blocking_live;
}

}  // namespace velkor::platform
