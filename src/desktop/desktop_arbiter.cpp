/*
 * Hands out the arbiter's mutex wrapped in a guard, so a lease lasts exactly as long as its guard.
 * With the test hooks built in, a guard's mark also enters the owner in one process-wide list.
 * That list has its own mutex, held only briefly, so reading it never waits for a lease to end.
 */
#include "desktop/desktop_arbiter.h"

#include <utility>

#ifdef VELKOR_TEST_HOOKS
#include <algorithm>
#endif

namespace velkor::desktop {

#ifdef VELKOR_TEST_HOOKS
namespace {

struct LeaseOwners {
  std::mutex mutex;
  std::vector<std::string> owners;
};

LeaseOwners& lease_owners() {
  static LeaseOwners table;
  return table;
}

// Erases a single entry, because an owner may hold leases of two arbiters at once: {"a", "a"}
// becomes {"a"}.
void forget_owner(const std::string& owner) {
  auto& table = lease_owners();
  const std::lock_guard lock(table.mutex);
  const auto it = std::find(table.owners.begin(), table.owners.end(), owner);
  if (it != table.owners.end()) table.owners.erase(it);
}

}  // namespace

std::vector<std::string> desktop_lease_owners() {
  auto& table = lease_owners();
  const std::lock_guard lock(table.mutex);
  return table.owners;
}

DesktopLeaseMark::DesktopLeaseMark(std::string owner) : owner_(std::move(owner)) {
  auto& table = lease_owners();
  const std::lock_guard lock(table.mutex);
  // Reads owner_, since the parameter has already been moved from.
  table.owners.push_back(*owner_);
}

DesktopLeaseMark& DesktopLeaseMark::operator=(DesktopLeaseMark&& other) noexcept {
  if (this != &other) {
    // The overwritten mark still counts its old owner, which would otherwise stay listed for good.
    if (owner_) forget_owner(*owner_);
    owner_ = std::exchange(other.owner_, std::nullopt);
  }
  return *this;
}

DesktopLeaseMark::~DesktopLeaseMark() {
  if (owner_) forget_owner(*owner_);
}
#endif

DesktopLeaseGuard DesktopArbiter::acquire(std::string owner) {
  // Blocks here, before the guard exists. The mutex is not recursive, so a thread already holding
  // this lease must not call again.
  return DesktopLeaseGuard(std::move(owner), std::unique_lock(mutex_));
}

}  // namespace velkor::desktop
