// Window control against a real Xvfb: activation, the active window, close requests and
// iconifying, with openbox and without a window manager, as recorder windows see them.
#include "x11/x11_window_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/env_guard.h"
#include "support/x11_rig.h"

namespace velkor::x11 {
namespace {

using testing::EnvGuard;
using testing::Openbox;
using testing::Recorder;
using testing::Xvfb;

// Polls until the check holds (the window manager answers requests in its own time).
template <class Check>
bool eventually(Check check) {
  // Sleeps add up to at most 300 x 50 ms = 15 s, and the time the checks take comes on top. The
  // check runs at least once, and a check that already holds returns without sleeping.
  for (int i = 0; i < 300; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A failed listing gives false, the same as an absent window, so the helper can be polled without
// handling errors itself.
bool listed(X11Pool& pool, std::uint64_t id) {
  auto list = pool.windows();
  if (!list.ok()) return false;
  for (const auto& w : *list) {
    if (w.id == id) return true;
  }
  return false;
}

// False covers three cases: the window is listed and not minimized, it is not listed, or the
// listing failed. Waiting for true is therefore the strong use; a wait for false needs a second
// condition beside it.
bool minimized(X11Pool& pool, std::uint64_t id) {
  auto list = pool.windows();
  if (!list.ok()) return false;
  for (const auto& w : *list) {
    if (w.id == id) return w.minimized;
  }
  return false;
}

// The first * opens the Result and the second the optional inside it, so both are tested
// beforehand. An error and "no window is active" both read as false.
bool active_is(X11WindowControl& control, std::uint64_t id) {
  const auto active = control.active();
  return active.ok() && active->has_value() && **active == id;
}

class X11WindowControlTest : public testing::OnManagedXvfb {
 protected:
  X11Pool pool_;
  X11WindowControl control_;
};

TEST_F(X11WindowControlTest, ActivationMakesTheClientWindowActiveAndFocused) {
  Recorder first(xvfb_.name(), {"--title", "First", "--geometry", "300x200+50+50"});
  ASSERT_TRUE(first.ok());
  Recorder second(xvfb_.name(), {"--title", "Second", "--geometry", "300x200+100+100"});
  ASSERT_TRUE(second.ok());
  // The second window has to hold the activation first. Otherwise the manager could still be
  // handing it the focus after the request for the first one, and the change checked below would
  // not be a change.
  ASSERT_TRUE(eventually([&] { return active_is(control_, second.window()); }));

  ASSERT_TRUE(control_.activate(first.window()).ok());
  EXPECT_TRUE(first.next_event("focus_in").has_value());
  EXPECT_TRUE(eventually([&] { return active_is(control_, first.window()); }));
  // The list puts it in front.
  auto list = pool_.windows();
  // Checked once outside the poll, because inside it a failed listing only counts as "not yet".
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(eventually([&] {
    auto now = pool_.windows();
    return now.ok() && !now->empty() && now->front().id == first.window();
  }));
}

TEST_F(X11WindowControlTest, ActivationBringsAnIconifiedWindowBack) {
  Recorder rec(xvfb_.name(), {"--title", "Icon", "--geometry", "300x200+50+50"});
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(control_.minimize(rec.window()).ok());
  // Without this wait the final check could see a window that was not yet iconified and take it
  // for one brought back.
  ASSERT_TRUE(eventually([&] { return minimized(pool_, rec.window()); }));
  ASSERT_TRUE(control_.activate(rec.window()).ok());
  // Both conditions must hold in the same poll: a missing window also reads as not minimized, but
  // it cannot be the active one.
  EXPECT_TRUE(eventually([&] { return !minimized(pool_, rec.window()) && active_is(control_, rec.window()); }));
}

TEST_F(X11WindowControlTest, CloseDeliversDeleteWindowAndTheClientQuits) {
  Recorder rec(xvfb_.name(), {"--title", "Closing", "--quit-on-delete"});
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(control_.close(rec.window()).ok());
  const auto message = rec.next_event("client_message");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ((*message)["delete_window"], true);
  // The recorder quits by itself on the message (--quit-on-delete), so the window leaves the list
  // some time after close() has returned.
  EXPECT_TRUE(eventually([&] { return !listed(pool_, rec.window()); }));
}

TEST_F(X11WindowControlTest, AWindowWithoutDeleteWindowIsRefusedNotKilled) {
  Recorder rec(xvfb_.name(), {"--title", "Stubborn", "--no-delete-protocol"});
  ASSERT_TRUE(rec.ok());
  const auto closed = control_.close(rec.window());
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.error().find("WM_DELETE_WINDOW"), std::string::npos) << closed.error();
  // Still there and still answering: nothing killed its client.
  EXPECT_TRUE(rec.command("sync"));
  EXPECT_TRUE(listed(pool_, rec.window()));
}

TEST_F(X11WindowControlTest, MinimizeIconifiesThroughTheManager) {
  Recorder rec(xvfb_.name(), {"--title", "Small"});
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(control_.minimize(rec.window()).ok());
  EXPECT_TRUE(eventually([&] { return minimized(pool_, rec.window()); }));
}

TEST_F(X11WindowControlTest, AWindowThatIsGoneIsAnError) {
  Recorder rec(xvfb_.name(), {"--title", "Gone"});
  ASSERT_TRUE(rec.ok());
  const std::uint64_t id = rec.window();
  rec.stop();
  // Waits until the id has left the list, so that the calls below meet a window that is really
  // gone.
  ASSERT_TRUE(eventually([&] { return !listed(pool_, id); }));
  // The braced list makes all three calls, left to right, before the loop body looks at the first
  // result.
  for (const auto& result : {control_.activate(id), control_.close(id), control_.minimize(id)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("is not available"), std::string::npos) << result.error();
  }
}

class X11WindowControlNoManager : public testing::OnBareXvfb {
 protected:
  X11WindowControl control_;
};

TEST_F(X11WindowControlNoManager, ActivationRaisesAndFocusesTheWindowItself) {
  Recorder first(xvfb_.name(), {"--title", "First"});
  ASSERT_TRUE(first.ok());
  Recorder second(xvfb_.name(), {"--title", "Second"});
  ASSERT_TRUE(second.ok());
  // No active window is a successful result holding an empty optional, not an error.
  const auto before = control_.active();
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_FALSE(before->has_value());  // the focus follows the pointer root

  ASSERT_TRUE(control_.activate(first.window()).ok());
  EXPECT_TRUE(first.next_event("focus_in").has_value());
  EXPECT_TRUE(active_is(control_, first.window()));
  ASSERT_TRUE(control_.activate(second.window()).ok());
  // Checked without polling or waiting for an event: with no manager in between, the focus must
  // already have moved when activate() returns.
  EXPECT_TRUE(active_is(control_, second.window()));
}

TEST_F(X11WindowControlNoManager, CloseSendsDeleteWindowStraightToTheWindow) {
  Recorder rec(xvfb_.name(), {"--title", "Closing", "--quit-on-delete"});
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(control_.close(rec.window()).ok());
  const auto message = rec.next_event("client_message");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ((*message)["type"], "WM_PROTOCOLS");
  EXPECT_EQ((*message)["delete_window"], true);

  Recorder stubborn(xvfb_.name(), {"--title", "Stubborn", "--no-delete-protocol"});
  ASSERT_TRUE(stubborn.ok());
  // The refusal does not depend on a window manager being there.
  EXPECT_FALSE(control_.close(stubborn.window()).ok());
}

TEST_F(X11WindowControlNoManager, AServerThatWentAwayFailsAndTheNextServerServes) {
  // A server of its own, on a number no other test's server takes while it is free.
  const auto first = Xvfb::on_reserved_number();
  ASSERT_TRUE(first);
  const int number = first->number();
  // control_ already exists here and is given no display name, so the test relies on it following
  // DISPLAY as set now.
  env_.set("DISPLAY", first->name());
  Recorder rec(first->name(), {"--title", "One"});
  ASSERT_TRUE(rec.ok());
  // Makes control_ use the first server before that server stops, so the later calls start from a
  // control that has already been working.
  ASSERT_TRUE(control_.activate(rec.window()).ok());
  rec.stop();
  ASSERT_TRUE(first->stop_keeping_number());
  EXPECT_FALSE(control_.active().ok());
  // Takes the same display number again, so DISPLAY needs no change.
  Xvfb again(number);
  ASSERT_TRUE(again.ok());
  Recorder next(again.name(), {"--title", "Two"});
  ASSERT_TRUE(next.ok());
  // The same control_ that has just failed must reach the new server, with no call to reset it.
  EXPECT_TRUE(control_.activate(next.window()).ok());
}

}  // namespace
}  // namespace velkor::x11
