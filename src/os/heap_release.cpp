#include "os/heap_release.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define VELKOR_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_ASAN_HEAP 1
#endif
#endif

#ifdef VELKOR_ASAN_HEAP
// The sanitizer's run time has it; GCC ships no header that declares it.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace velkor::os {
namespace {

void release_free_pages() {
#ifdef VELKOR_ASAN_HEAP
  // The sanitizer's allocator serves every allocation and keeps what is freed in its quarantine and
  // its size classes' free lists; glibc's heap holds next to nothing to trim.
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
}

// The one thread that releases, started by the first request and kept for the life of the
// process (never destroyed, so that a request made while the process exits finds it whole).
class Releaser {
 public:
  Releaser() {
    std::thread thread([this] { run(); });
    ::pthread_setname_np(thread.native_handle(), "heap-release");
    thread.detach();
  }

  void request() {
    {
      std::lock_guard lock(mu_);
      requested_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return requested_; });
      lock.unlock();
      // A request comes as the last of a burst's messages is answered: what their callers still
      // hold of them (a reply on its way out, a call's closure) is dropped a moment later.
      std::this_thread::sleep_for(kHeapReleaseSettle);
      lock.lock();
      requested_ = false;
      lock.unlock();
      release_free_pages();
      // Requests that come now wait for the interval's end and are served by one release.
      std::this_thread::sleep_for(kHeapReleaseInterval);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool requested_ = false;
};

Releaser& releaser() {
  static Releaser* const one = new Releaser();
  return *one;
}

}  // namespace

void keep_large_allocations_apart() {
  // Setting either bound also stops glibc from moving them on its own. The heap's top is kept up
  // to 64 MiB between calls; release_heap_after gives it back after a large answer.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void release_heap_after(std::size_t bytes) {
  if (bytes >= kLargeAnswerBytes) ::malloc_trim(0);
}

void release_heap_soon() { releaser().request(); }

}  // namespace velkor::os
