#include "desktop/input_sessions.h"

#include <gtest/gtest.h>

namespace velkor::desktop {
namespace {

TEST(WorkerInputSessions, OneSessionPerWorkerUntilItIsCleanedUp) {
  const auto first = worker_input_session("in-w1");
  EXPECT_EQ(worker_input_session("in-w1"), first);
  EXPECT_NE(worker_input_session("in-w2"), first);
  EXPECT_TRUE(has_worker_input_session("in-w1"));

  cleanup_worker_input_session("in-w1");
  EXPECT_FALSE(has_worker_input_session("in-w1"));
  EXPECT_TRUE(has_worker_input_session("in-w2"));
  EXPECT_NE(worker_input_session("in-w1"), first);

  cleanup_worker_input_session("in-unknown");
  cleanup_worker_input_session("in-w1");
  cleanup_worker_input_session("in-w2");
  EXPECT_FALSE(has_worker_input_session("in-w2"));
}

}  // namespace
}  // namespace velkor::desktop
