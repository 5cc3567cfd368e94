// Hiding and showing the system pointer through XFIXES on a real Xvfb: the calls succeed, one
// connection serves every hide and show, a server that went away takes its hide with it and the
// next hide connects to the new one, and the causes when no display or no XFIXES can be used.
#include "x11/x11_cursor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/env_guard.h"
#include "support/x11_rig.h"

namespace velkor::x11 {
namespace {

using testing::EnvGuard;
using testing::Xvfb;

TEST(X11Cursor, HidesAndShowsOnOneKeptConnection) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  EnvGuard env;
  env.set("DISPLAY", xvfb.name());
  X11CursorVisibility cursor;
  // Nothing hidden yet: nothing to show, and no connection for it.
  EXPECT_TRUE(cursor.show().ok());
  EXPECT_EQ(cursor.connections_opened(), 0);
  for (int round = 0; round < 3; ++round) {
    const auto hidden = cursor.hide();
    ASSERT_TRUE(hidden.ok()) << hidden.error();
    const auto shown = cursor.show();
    ASSERT_TRUE(shown.ok()) << shown.error();
  }
  // A show without its hide would be refused by the server; it is not sent.
  EXPECT_TRUE(cursor.show().ok());
  EXPECT_EQ(cursor.connections_opened(), 1);
}

TEST(X11Cursor, AServerThatWentAwayTookItsHideAndTheNextHideConnectsAfresh) {
  // A server of its own, on a number no other test's server takes while it is free.
  const auto first = Xvfb::on_reserved_number();
  ASSERT_TRUE(first);
  const int number = first->number();
  EnvGuard env;
  env.set("DISPLAY", first->name());
  X11CursorVisibility cursor;
  ASSERT_TRUE(cursor.hide().ok());
  ASSERT_TRUE(first->stop_keeping_number());
  EXPECT_FALSE(cursor.hide().ok());
  EXPECT_TRUE(cursor.show().ok());

  Xvfb second(number);
  ASSERT_TRUE(second.ok());
  const auto hidden = cursor.hide();
  EXPECT_TRUE(hidden.ok()) << hidden.error();
  EXPECT_TRUE(cursor.show().ok());
  EXPECT_EQ(cursor.connections_opened(), 2);
}

TEST(X11Cursor, WithoutADisplayTheCauseIsNamed) {
  EnvGuard env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  X11CursorVisibility cursor;
  const auto hidden = cursor.hide();
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error(), kX11NoDisplaySet);
  EXPECT_TRUE(cursor.show().ok());
}

TEST(X11Cursor, AServerWithoutXFixesIsNamed) {
  Xvfb xvfb(std::nullopt, {"-extension", "XFIXES"});
  ASSERT_TRUE(xvfb.ok());
  EnvGuard env;
  env.set("DISPLAY", xvfb.name());
  X11CursorVisibility cursor;
  const auto hidden = cursor.hide();
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error(), kX11NoXFixes);
}

}  // namespace
}  // namespace velkor::x11
