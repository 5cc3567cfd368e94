#include "desktop/input_thread.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velkor::desktop {
namespace {

thread_local bool IS_INPUT_THREAD = false;

// Shared between the waiting caller and the thread, so neither outlives the other's last use.
struct Job {
  std::function<void()> run;
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
};

class InputThread {
 public:
  // Starts the thread when none runs yet; a failed start is tried again on the next submit.
  Result<void> submit(std::shared_ptr<Job> job) {
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        std::thread(&InputThread::loop, this).detach();
      } catch (const std::system_error& e) {
        return err(std::string("Cannot start the desktop input thread: ") + e.what());
      }
      started_ = true;
    }
    queue_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
    return ok();
  }

 private:
  [[noreturn]] void loop() {
    IS_INPUT_THREAD = true;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      try {
        job->run();
      } catch (...) {
        // Jobs come wrapped so that their exceptions travel back to the caller; this only keeps
        // the thread alive for every later job should one slip through.
      }
      {
        const std::lock_guard done_lock(job->mu);
        job->done = true;
      }
      job->finished.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool started_ = false;
};

// Never destroyed: the detached thread waits on it until the process ends.
InputThread& input_thread() {
  static auto* thread = new InputThread();
  return *thread;
}

}  // namespace

bool on_input_thread() { return IS_INPUT_THREAD; }

namespace detail {

Result<void> run_on_input_thread_erased(std::function<void()> job) {
  if (IS_INPUT_THREAD) {
    return err("A desktop input step cannot start another input step; it would wait for itself.");
  }
  auto queued = std::make_shared<Job>();
  queued->run = std::move(job);
  TRY_VOID(input_thread().submit(queued));
  std::unique_lock lock(queued->mu);
  queued->finished.wait(lock, [&] { return queued->done; });
  return ok();
}

}  // namespace detail
}  // namespace velkor::desktop
