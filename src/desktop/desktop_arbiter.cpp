#include "desktop/desktop_arbiter.h"

#include <utility>

namespace velkor::desktop {

DesktopLeaseGuard DesktopArbiter::acquire(std::string owner) {
  return DesktopLeaseGuard(std::move(owner), std::unique_lock(mutex_));
}

}  // namespace velkor::desktop
