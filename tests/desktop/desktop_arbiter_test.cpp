#include "desktop/desktop_arbiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;

// A second request waits while the lease is held, whoever asks, and gets it once it is let go.
TEST(DesktopArbiter, SecondRequestWaitsForTheFirstWhateverItsOwner) {
  for (const char* second_owner : {"w2", "w1"}) {
    DesktopArbiter arbiter;
    std::optional<DesktopLeaseGuard> first = arbiter.acquire("w1");
    EXPECT_EQ(first->owner(), "w1");
    std::atomic<bool> got{false};
    auto second = std::async(std::launch::async, [&] {
      const DesktopLeaseGuard guard = arbiter.acquire(second_owner);
      got = true;
      return guard.owner();
    });
    // A bound that only catches a lease that fails to block: the waiter must still be waiting.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << second_owner;
    EXPECT_FALSE(got.load());
    first.reset();
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << second_owner;
    EXPECT_EQ(second.get(), second_owner);
  }
}

// A holder leaving by an exception lets go of the lease: nothing stays locked or poisoned.
TEST(DesktopArbiter, AnExceptionReleasesTheLease) {
  DesktopArbiter arbiter;
  EXPECT_THROW(
      {
        const DesktopLeaseGuard guard = arbiter.acquire("w1");
        throw std::runtime_error("aborted");
      },
      std::runtime_error);
  auto next = std::async(std::launch::async, [&] { return arbiter.acquire("w2").owner(); });
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(next.get(), "w2");
}

}  // namespace
}  // namespace velkor::desktop
