// The input lease of a desktop backend: every act and transaction holds it from before its policy
// check until after its final observation, so input of different requests never interleaves. The
// owner is kept with the lease only: a second request of the same worker waits like any other.
// Thread-safety: acquire from any thread; a guard is released by its destructor (also when its
// holder leaves by an exception), on the thread that holds it.
#pragma once

#include <mutex>
#include <string>

namespace velkor::desktop {

class DesktopLeaseGuard {
 public:
  DesktopLeaseGuard(std::string owner, std::unique_lock<std::mutex> lock)
      : owner_(std::move(owner)), lock_(std::move(lock)) {}
  DesktopLeaseGuard(DesktopLeaseGuard&&) = default;
  DesktopLeaseGuard& operator=(DesktopLeaseGuard&&) = default;

  const std::string& owner() const { return owner_; }

 private:
  std::string owner_;
  std::unique_lock<std::mutex> lock_;
};

class DesktopArbiter {
 public:
  // Blocks without a time limit until the lease is free; the lock decides who gets it next.
  DesktopLeaseGuard acquire(std::string owner);

 private:
  std::mutex mutex_;
};

}  // namespace velkor::desktop
