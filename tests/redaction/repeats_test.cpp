#include "redaction/repeats.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redaction_cases.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using velkor::testing::RoadCase;

// A value hidden once goes wherever else the text holds it.
TEST(RedactRepeats, HidesEveryCopyOfAHiddenValue) {
  const RoadCase cases[] = {
      // The same token as the user's name and as the password (Postmark's server token).
      {"config.action_mailer.smtp_settings = {\n  user_name: 'a3c1e9f2-7b4d-4c8a-9e15-2f6d8b0c4a71',\n  password:  "
       "'a3c1e9f2-7b4d-4c8a-9e15-2f6d8b0c4a71',\n}",
       "a3c1e9f2-7b4d-4c8a-9e15-2f6d8b0c4a71", "user_name:"},
      // A password set, then handed on by name where nothing labels it.
      {"DB_PASSWORD=Quartz-Lime-93\npsql \"postgres://app:Quartz-Lime-93@db/shop\" -c 'select 1'\necho Quartz-Lime-93",
       "Quartz-Lime-93", "select 1"},
  };
  expect_each_hidden(cases);
}

TEST(RedactRepeats, LeavesWhatItCannotLineUp) {
  // Short values are words any text holds again; a text that is no copy of the original with
  // markers in it is given back as it is.
  EXPECT_EQ(hide_repeated_values("pw: admin1 user admin1", "pw: [REDACTED] user admin1"), "pw: [REDACTED] user admin1");
  EXPECT_EQ(hide_repeated_values("token: Xk29aLm3Qp8Z and Xk29aLm3Qp8Z", "something else [REDACTED]"),
            "something else [REDACTED]");
  EXPECT_EQ(hide_repeated_values("token: Xk29aLm3Qp8Z and Xk29aLm3Qp8Z", "token: [REDACTED] and Xk29aLm3Qp8Z"),
            "token: [REDACTED] and [REDACTED]");
  // A marker the original held already hides nothing of its own.
  EXPECT_EQ(hide_repeated_values("a [REDACTED] b", "a [REDACTED] b"), "a [REDACTED] b");
}

}  // namespace
}  // namespace velkor::redaction
