// The input lease of a desktop backend: every act and transaction holds it from before its policy
// check until after its final observation, so input of different requests never interleaves. The
// owner is kept with the lease only: a second request of the same worker waits like any other.
// Thread-safety: acquire from any thread; a guard is released by its destructor (also when its
// holder leaves by an exception), on the thread that holds it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::desktop {

#ifdef VELKOR_TEST_HOOKS
// The owners holding a desktop lease now, of every arbiter in the process: a test waits for a
// request to hold the lease instead of guessing how long it takes to get there.
std::vector<std::string> desktop_lease_owners();

// Counts its owner among desktop_lease_owners() while it lives; a moved-from mark counts nothing.
class DesktopLeaseMark {
 public:
  explicit DesktopLeaseMark(std::string owner);
  DesktopLeaseMark(DesktopLeaseMark&& other) noexcept : owner_(std::exchange(other.owner_, std::nullopt)) {}
  DesktopLeaseMark& operator=(DesktopLeaseMark&& other) noexcept;
  ~DesktopLeaseMark();

 private:
  std::optional<std::string> owner_;
};
#endif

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
#ifdef VELKOR_TEST_HOOKS
  // After the lock: it counts once the lock is held and stops before the lock is let go.
  DesktopLeaseMark mark_{owner_};
#endif
};

class DesktopArbiter {
 public:
  // Blocks without a time limit until the lease is free; the lock decides who gets it next.
  DesktopLeaseGuard acquire(std::string owner);

 private:
  std::mutex mutex_;
};

}  // namespace velkor::desktop
