#include "os/async_runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace velkor::os {

namespace {

// One thread of the blocking pool as its pool sees it while it waits: a job is handed to it in
// `job` and it alone is woken, rather than every idle thread racing for a shared queue. Shared, so
// a submitter may still be waking it after it has run the job and retired.
struct BlockingThread {
  std::condition_variable wake;
  std::function<void()> job;        // guarded by the pool's blocking_mu
  std::atomic<bool> handed{false};  // set with `job`, read without the lock while watching
};

// How long a thread that has just answered watches for its next job before it sleeps. A call that
// comes in the meantime (the same window's next one, typically) is taken up without the cost of
// waking a sleeping thread, which on a busy or virtual machine is most of a round trip. The window
// has to wake, read the answer and send its next call, and a loop has to wake and read it, before
// that call arrives: 60-150 us on a virtual machine, so the watch lasts longer than that. Only a
// few threads watch at once, each giving way to other threads as it looks, and an idle pool costs
// nothing after this.
constexpr auto kWatchForNextJob = std::chrono::microseconds(250);
constexpr unsigned kMaxWatchers = 2;

}  // namespace

// Shared by the pools' threads, so a blocking thread that outlives a job never points at freed state.
// The two pools have their own locks: a command body queued for the task pool never waits behind
// a router call being handed to the blocking pool.
struct AsyncRuntime::Pools {
  std::mutex task_mu;
  std::condition_variable task_cv;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> task_threads;
  bool tasks_stopping = false;

  std::mutex blocking_mu;
  std::condition_variable drained_cv;
  std::vector<std::shared_ptr<BlockingThread>> idle;  // the thread that went idle last is at the back
  unsigned blocking_live = 0;
  unsigned watchers = 0;  // idle threads watching for their next job rather than sleeping
  bool blocking_stopping = false;
  std::chrono::milliseconds keep_alive{10000};

  std::atomic<unsigned long> job_ids{0};
};

void AsyncRuntime::report_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed\n");
  }
}

AsyncRuntime::AsyncRuntime(unsigned task_workers, std::chrono::milliseconds blocking_keep_alive)
    : pools_(std::make_shared<Pools>()) {
  pools_->keep_alive = blocking_keep_alive;
  for (unsigned i = 0; i < (task_workers == 0 ? 1 : task_workers); ++i) {
    pools_->task_threads.emplace_back([pools = pools_] {
      std::unique_lock lock(pools->task_mu);
      while (true) {
        pools->task_cv.wait(lock, [&] { return pools->tasks_stopping || !pools->tasks.empty(); });
        if (pools->tasks_stopping) return;
        auto task = std::move(pools->tasks.front());
        pools->tasks.pop_front();
        lock.unlock();
        try {
          task();
        } catch (...) {
          report_failure(std::current_exception());
        }
        task = nullptr;
        lock.lock();
      }
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pools_->task_mu);
    pools_->tasks_stopping = true;
    pools_->tasks.clear();
    threads.swap(pools_->task_threads);
  }
  pools_->task_cv.notify_all();
  for (auto& t : threads) t.join();
  // Running blocking jobs finish on their own; wait for them so nothing outlives the owner's data.
  std::unique_lock lock(pools_->blocking_mu);
  pools_->blocking_stopping = true;
  for (const auto& idle : pools_->idle) idle->wake.notify_one();
  pools_->drained_cv.wait(lock, [&] { return pools_->blocking_live == 0; });
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(pools_->task_mu);
    if (pools_->tasks_stopping) return;
    pools_->tasks.push_back(std::move(task));
  }
  pools_->task_cv.notify_one();
}

void AsyncRuntime::submit_blocking(std::function<void()> job) {
  std::unique_lock lock(pools_->blocking_mu);
  if (pools_->blocking_stopping) return;
  if (!pools_->idle.empty()) {
    std::shared_ptr<BlockingThread> thread = std::move(pools_->idle.back());
    pools_->idle.pop_back();
    thread->job = std::move(job);
    thread->handed.store(true, std::memory_order_release);
    lock.unlock();
    // Woken outside the lock, so it does not wake only to wait for the lock this thread holds.
    thread->wake.notify_one();
    return;
  }
  // Every thread is busy: grow the pool, so a long call never delays the next one.
  ++pools_->blocking_live;
  lock.unlock();
  try {
    std::thread(run_blocking_thread, pools_, std::move(job)).detach();
  } catch (...) {
    lock.lock();
    --pools_->blocking_live;
    pools_->drained_cv.notify_all();
    throw;
  }
}

void AsyncRuntime::run_blocking_thread(std::shared_ptr<Pools> pools, std::function<void()> job) {
  const auto self = std::make_shared<BlockingThread>();
  std::unique_lock lock(pools->blocking_mu, std::defer_lock);
  while (true) {
    job();  // jobs catch their own failures (see spawn_blocking)
    job = nullptr;
    lock.lock();
    if (pools->blocking_stopping) break;
    pools->idle.push_back(self);
    if (pools->watchers < kMaxWatchers) {
      ++pools->watchers;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatchForNextJob;
      while (!self->handed.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --pools->watchers;
    }
    self->wake.wait_for(lock, pools->keep_alive, [&] { return self->job != nullptr || pools->blocking_stopping; });
    if (self->job != nullptr) {
      // Handed over (and taken off the idle list) by a submitter; accepted work runs even when the
      // run time is going away, as its caller counts on an answer.
      job = std::move(self->job);
      self->job = nullptr;
      self->handed.store(false, std::memory_order_relaxed);
      lock.unlock();
      continue;
    }
    // Retiring: nothing came within the keep-alive, or the run time is going away.
    auto& idle = pools->idle;
    idle.erase(std::remove(idle.begin(), idle.end(), self), idle.end());
    break;
  }
  --pools->blocking_live;
  pools->drained_cv.notify_all();
}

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
  std::lock_guard lock(pools_->blocking_mu);
  return pools_->blocking_live;
}

unsigned AsyncRuntime::idle_blocking_threads() const {
  std::lock_guard lock(pools_->blocking_mu);
  return static_cast<unsigned>(pools_->idle.size());
}

}  // namespace velkor::os
