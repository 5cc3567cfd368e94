/*
 * Checks that a failed Result keeps its text and ErrorKind as it is handed on. Two helpers fail
 * with the Err they are given, and three wrappers carry that failure from value to value, void to
 * value and value to void. The last test makes such crossings directly with failure().
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velkor {
namespace {

// The Err converts to a failed Result, so a wrapper's final return is reached only if its macro
// lets the failure slip by, which ASSERT_FALSE then catches.
Result<int> number(Err e) { return e; }
Result<void> nothing(Err e) { return e; }

// Each hands a failure on through the macros, into a Result of another type.
Result<std::string> through_try(Err e) {
  TRY(const int n, number(std::move(e)));
  return std::to_string(n);
}
Result<int> through_try_void(Err e) {
  TRY_VOID(nothing(std::move(e)));
  return 0;
}
Result<void> through_try_void_of_value(Err e) {
  TRY_VOID(number(std::move(e)));
  return ok();
}

TEST(Result, KindIsOtherUnlessGiven) {
  const Result<int> plain = err("It failed.");
  EXPECT_EQ(plain.error_kind(), ErrorKind::kOther);
  const Result<void> kinded = err(ErrorKind::kNotFound, "No such thing.");
  EXPECT_EQ(kinded.error(), "No such thing.");
  EXPECT_EQ(kinded.error_kind(), ErrorKind::kNotFound);
}

TEST(Result, TextAndKindTravelThroughTry) {
  const struct {
    ErrorKind kind;
    // The empty text with kTooLarge must still count as a failure: ok() cannot depend on there
    // being a message.
    const char* text;
  } cases[] = {{ErrorKind::kOther, "It failed."}, {ErrorKind::kTimedOut, "Too slow."}, {ErrorKind::kTooLarge, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = through_try(err(c.kind, c.text));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.text);
    EXPECT_EQ(a.error_kind(), c.kind);
    const auto b = through_try_void(err(c.kind, c.text));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), c.text);
    EXPECT_EQ(b.error_kind(), c.kind);
    const auto d = through_try_void_of_value(err(c.kind, c.text));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), c.text);
    EXPECT_EQ(d.error_kind(), c.kind);
  }
}

TEST(Result, FailureHandsOnTheWholeError) {
  const Result<int> first = err(ErrorKind::kPathChanged, "Changed.");
  const Result<std::string> copied = first.failure();
  EXPECT_EQ(copied.error(), "Changed.");
  EXPECT_EQ(copied.error_kind(), ErrorKind::kPathChanged);
  Result<void> moved = Result<void>(err(ErrorKind::kCancelled, "Stopped."));
  // Called on an rvalue, so moved is not read afterwards.
  const Result<int> taken = std::move(moved).failure();
  EXPECT_EQ(taken.error(), "Stopped.");
  EXPECT_EQ(taken.error_kind(), ErrorKind::kCancelled);
}

}  // namespace
}  // namespace velkor
