// XTEST input against a real Xvfb with openbox: what a recorder window receives of pointer
// motion, warps, buttons, wheel lines, keysyms and typed text; the keyboard map the same before
// and after every call, also one that fails; text typed into xterm; the causes when the display
// is missing or has no XTEST.
#include "x11/x11_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "os/process.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/x11_recorder_window.h"
#include "support/x11_rig.h"
#include "x11/x11_display.h"

// After GoogleTest, whose names the X headers' macros would clash with.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace velkor::x11 {
namespace {

using testing::EnvGuard;
using testing::RecorderWindow;
using testing::RigChild;

std::string keymap(const std::string& display) {
  os::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  const auto listed = os::run_captured({"xmodmap", "-display", display, "-pke"}, options);
  return listed.ok() ? listed->out : std::string("xmodmap failed: ") + listed.error();
}

std::pair<int, int> pointer_of(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  const auto state = x11_query_pointer(d);
  XCloseDisplay(d);
  EXPECT_TRUE(state.has_value());
  return state ? std::make_pair(state->x, state->y) : std::make_pair(-1, -1);
}

std::string pressed_text(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.value("event", "") == "key_press") out += e.value("text", "");
  }
  return out;
}

std::vector<std::string> keysyms_of(const std::vector<Json>& events, const char* kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.value("event", "") == kind) out.push_back(e.value("keysym", ""));
  }
  return out;
}

class X11Input : public testing::OnManagedXvfb {
 protected:
  void SetUp() override {
    testing::OnManagedXvfb::SetUp();
    if (HasFatalFailure()) return;
    auto session = X11InputSession::open();
    ASSERT_TRUE(session.ok()) << session.error();
    session_ = std::move(*session);
  }

  // A recorder at 400x300+100+100 with the pointer inside it; the point inside it to mark with.
  std::unique_ptr<RecorderWindow> start_recorder() {
    auto recorder = std::make_unique<RecorderWindow>(xvfb_.name(), "400x300+100+100");
    EXPECT_TRUE(recorder->ok());
    origin_ = recorder->origin();
    EXPECT_TRUE(session_->move(origin_.first + 10, origin_.second + 10).ok());
    return recorder;
  }

  auto mover() {
    return [this](int x, int y) { return session_->move(x, y); };
  }

  std::unique_ptr<X11InputSession> session_;
  std::pair<int, int> origin_;
};

TEST_F(X11Input, PointerMovesAbsoluteRelativeAndWarps) {
  ASSERT_TRUE(session_->move(300, 200).ok());
  EXPECT_EQ(pointer_of(xvfb_.name()), std::make_pair(300, 200));
  ASSERT_TRUE(session_->move_relative(10, -5).ok());
  EXPECT_EQ(pointer_of(xvfb_.name()), std::make_pair(310, 195));
  ASSERT_TRUE(session_->move_relative(-20, 0).ok());
  EXPECT_EQ(pointer_of(xvfb_.name()), std::make_pair(290, 195));

  auto recorder = start_recorder();
  const int x = origin_.first + 123;
  const int y = origin_.second + 45;
  ASSERT_TRUE(session_->warp(x, y).ok());
  EXPECT_EQ(pointer_of(xvfb_.name()), std::make_pair(x, y));
  // The client under the point sees the move.
  EXPECT_TRUE(recorder->next([&](const Json& e) {
    return e.value("event", "") == "motion" && e.value("x", -1) == x && e.value("y", -1) == y;
  }));
}

TEST_F(X11Input, ButtonsAndWheelLinesArriveAsTheirButtonNumbers) {
  auto recorder = start_recorder();
  const int x = origin_.first + 50;
  const int y = origin_.second + 60;
  ASSERT_TRUE(session_->move(x, y).ok());
  struct Case {
    std::function<Result<void>()> act;
    std::vector<int> presses;
  };
  const std::vector<Case> cases = {
      {[&] { return session_->button(1, X11Press::kDownUp); }, {1}},
      {[&] { return session_->button(2, X11Press::kDownUp); }, {2}},
      {[&] { return session_->button(3, X11Press::kDownUp); }, {3}},
      {[&] { return session_->wheel(X11WheelAxis::kVertical, 3); }, {5, 5, 5}},
      {[&] { return session_->wheel(X11WheelAxis::kVertical, -1); }, {4}},
      {[&] { return session_->wheel(X11WheelAxis::kHorizontal, 2); }, {7, 7}},
      {[&] { return session_->wheel(X11WheelAxis::kHorizontal, -2); }, {6, 6}},
      {[&] { return session_->wheel(X11WheelAxis::kVertical, 0); }, {}},
  };
  int marker = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(session_->move(x, y).ok());
    ASSERT_TRUE(cases[i].act().ok()) << i;
    const auto events = recorder->events_before_motion(mover(), x + 1 + marker, y);
    ++marker;
    std::vector<int> presses;
    std::vector<int> releases;
    for (const auto& e : events) {
      if (e.value("event", "") == "button_press") {
        presses.push_back(e.value("button", 0));
        EXPECT_EQ(std::make_pair(e.value("x", -1), e.value("y", -1)), std::make_pair(x, y)) << i;
      }
      if (e.value("event", "") == "button_release") releases.push_back(e.value("button", 0));
    }
    EXPECT_EQ(presses, cases[i].presses) << i;
    EXPECT_EQ(releases, cases[i].presses) << i;
  }

  // Separate press and release.
  ASSERT_TRUE(session_->button(3, X11Press::kDown).ok());
  ASSERT_TRUE(session_->button(3, X11Press::kUp).ok());
  const auto events = recorder->events_before_motion(mover(), x, y + 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("event", ""), "button_press");
  EXPECT_EQ(events[1].value("event", ""), "button_release");
}

TEST_F(X11Input, AClickReachesTheWindowBeforeTheKeysTypedRightAfterIt) {
  // openbox's click-to-focus grab holds a click back until it lets the pointer go on; keys typed
  // meanwhile would reach the window first, with the button still down.
  RecorderWindow recorder(xvfb_.name(), "600x400+100+100");
  ASSERT_TRUE(recorder.ok());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(session_->move(300 + round, 300).ok());
    ASSERT_TRUE(session_->button(1, X11Press::kDownUp).ok());
    ASSERT_TRUE(session_->type_text("hi").ok());
    const auto events = recorder.events_before_motion(mover(), 310 + round, 310);
    std::vector<std::string> kinds;
    for (const auto& e : events) {
      const std::string kind = e.value("event", "");
      if (kind == "button_press" || kind == "button_release" || kind == "key_press") kinds.push_back(kind);
      if (kind == "key_press") {
        EXPECT_EQ(e.value("state", -1) & Button1Mask, 0) << e.dump();
      }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"button_press", "button_release", "key_press", "key_press"}));
    EXPECT_EQ(pressed_text(events), "hi");
  }
}

TEST_F(X11Input, KeysymsAreHeldAndReleasedInTheOrderGivenAndTheMapStaysTheSame) {
  auto recorder = start_recorder();
  const std::string before = keymap(xvfb_.name());
  ASSERT_NE(before.find("keycode"), std::string::npos) << before;
  ASSERT_TRUE(session_->key(XK_Control_L, X11Press::kDown).ok());
  ASSERT_TRUE(session_->key(XK_Shift_L, X11Press::kDown).ok());
  ASSERT_TRUE(session_->key('t', X11Press::kDown).ok());
  ASSERT_TRUE(session_->key('t', X11Press::kUp).ok());
  ASSERT_TRUE(session_->key(XK_Shift_L, X11Press::kUp).ok());
  ASSERT_TRUE(session_->key(XK_Control_L, X11Press::kUp).ok());
  auto events = recorder->events_before_motion(mover(), origin_.first + 20, origin_.second + 20);
  // With Shift down the t key reads as T, as it does for a user.
  EXPECT_EQ(keysyms_of(events, "key_press"), (std::vector<std::string>{"Control_L", "Shift_L", "T"}));
  EXPECT_EQ(keysyms_of(events, "key_release"), (std::vector<std::string>{"T", "Shift_L", "Control_L"}));

  // Keys the default map lacks: bound for the call, then the map is as it was.
  ASSERT_TRUE(session_->key(XK_F13, X11Press::kDownUp).ok());
  ASSERT_TRUE(session_->key(0x1008FF13 /* XF86AudioRaiseVolume */, X11Press::kDownUp).ok());
  EXPECT_EQ(keymap(xvfb_.name()), before);
  // Held across calls: the release goes to the key the press went to.
  ASSERT_TRUE(session_->key(XK_F20, X11Press::kDown).ok());
  EXPECT_EQ(keymap(xvfb_.name()), before);
  ASSERT_TRUE(session_->key(XK_F20, X11Press::kUp).ok());
  EXPECT_EQ(keymap(xvfb_.name()), before);
  events = recorder->events_before_motion(mover(), origin_.first + 21, origin_.second + 20);
  EXPECT_EQ(keysyms_of(events, "key_press"), (std::vector<std::string>{"F13", "XF86AudioRaiseVolume", "F20"}));
  EXPECT_EQ(keysyms_of(events, "key_release"), (std::vector<std::string>{"F13", "XF86AudioRaiseVolume", "F20"}));
}

TEST_F(X11Input, AKeyBoundForTheCallStaysBoundUntilABusyClientHasReadIt) {
  // The client handles its events two seconds late, after the fixed grace: a map restored
  // before it reads the bound key would give it no keysym. One answering pings is waited for; one
  // that does not gets the fixed grace only, so it is shown idle.
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {{{"--stall-on-mapping", "2200"}}, {{"--no-ping"}}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    RecorderWindow recorder(xvfb_.name(), "400x300+100+100", cases[i].args);
    ASSERT_TRUE(recorder.ok());
    const auto origin = recorder.origin();
    ASSERT_TRUE(session_->move(origin.first + 10, origin.second + 10).ok());
    const std::string before = keymap(xvfb_.name());
    ASSERT_TRUE(session_->key(XK_F13, X11Press::kDownUp).ok());
    EXPECT_EQ(keymap(xvfb_.name()), before);
    ASSERT_TRUE(session_->type_text("\xe2\x82\xac").ok());
    EXPECT_EQ(keymap(xvfb_.name()), before);
    const auto events = recorder.events_before_motion(mover(), origin.first + 20, origin.second + 20);
    EXPECT_EQ(keysyms_of(events, "key_press"), (std::vector<std::string>{"F13", "U20AC"}));
    EXPECT_EQ(pressed_text(events), "\xe2\x82\xac");
  }
}

TEST_F(X11Input, TextArrivesExactlyWhateverTheMap) {
  auto recorder = start_recorder();
  const std::string before = keymap(xvfb_.name());
  struct Case {
    std::string text;
  };
  // Latin-1, a character outside it, Tab; then more characters the map lacks than it has spare
  // keycodes, so they are bound a batch at a time.
  const std::vector<std::string> texts = {
      "Hello, w\xc3\xb6rld \xe2\x82\xac \t!",
      "\xd0\x90\xd0\x91\xd0\x92\xd0\x93\xd0\x94\xd0\x95\xd0\x96\xd0\x97\xd0\x98\xd0\x99\xd0\x9a\xd0\x9b\xd0\x9c\xd0\x9d"
      "\xd0\x9e\xd0\x9f\xd0\xa0\xd0\xa1\xd0\xa2\xd0\xa3\xd0\xa4\xd0\xa5\xd0\xa6\xd0\xa7\xd0\xa8\xd0\xa9 "
      "\xce\xb1\xce\xb2"
      "\xce\xb3 \xc3\x84\xc3\xa4 AbC",
  };
  int marker = 0;
  for (const auto& text : texts) {
    ASSERT_TRUE(session_->type_text(text).ok());
    EXPECT_EQ(keymap(xvfb_.name()), before);
    const auto events = recorder->events_before_motion(mover(), origin_.first + 30 + marker++, origin_.second + 30);
    EXPECT_EQ(pressed_text(events), text);
  }
  // A newline is Return.
  ASSERT_TRUE(session_->type_text("a\n").ok());
  const auto events = recorder->events_before_motion(mover(), origin_.first + 40, origin_.second + 40);
  EXPECT_EQ(keysyms_of(events, "key_press"), (std::vector<std::string>{"a", "Return"}));
}

TEST_F(X11Input, FailuresAreErrorTextsAndLeaveTheMapAsItWas) {
  const std::string before = keymap(xvfb_.name());
  // Another client takes every spare keycode: a key the map lacks has nowhere to go.
  Display* d = XOpenDisplay(xvfb_.name().c_str());
  ASSERT_NE(d, nullptr);
  int min = 0;
  int max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<int> spare;
  for (int code = min; code <= max; ++code) {
    const KeySym* row = map + static_cast<size_t>(code - min) * static_cast<size_t>(per);
    if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) spare.push_back(code);
  }
  XFree(map);
  ASSERT_FALSE(spare.empty());
  for (const int code : spare) {
    KeySym row[1] = {XK_F35};
    XChangeKeyboardMapping(d, code, 1, row, 1);
  }
  XSync(d, False);
  const std::string taken = keymap(xvfb_.name());
  const auto key = session_->key(XK_F24, X11Press::kDownUp);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "the X11 keyboard map has no key for keysym F24 and no spare keycode to bind it to");
  const auto text = session_->type_text("ab\xe2\x82\xac");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "the X11 keyboard map has no key for keysym U+20AC and no spare keycode to bind it to");
  EXPECT_EQ(keymap(xvfb_.name()), taken);
  for (const int code : spare) {
    KeySym row[1] = {NoSymbol};
    XChangeKeyboardMapping(d, code, 1, row, 1);
  }
  XSync(d, False);
  XCloseDisplay(d);

  // A request the server refuses is an error text, and the session goes on.
  const auto refused = session_->button(0, X11Press::kDownUp);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("the X11 server refused synthesised input (BadValue"), std::string::npos)
      << refused.error();
  EXPECT_EQ(session_->type_text("\xff").error(), "the text to type is not valid UTF-8");
  EXPECT_TRUE(session_->move(5, 5).ok());
  EXPECT_EQ(pointer_of(xvfb_.name()), std::make_pair(5, 5));

  // A server that goes away fails the call.
  xvfb_.stop();
  const auto lost = session_->move(10, 10);
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().find("lost the connection to X11 display"), std::string::npos) << lost.error();
  EXPECT_FALSE(session_->type_text("x").ok());
}

TEST_F(X11Input, TextTypedIntoXtermReachesTheProgramInIt) {
  testing::TempDir dir;
  const auto out = dir / "out.txt";
  RigChild::Options options;
  options.env["DISPLAY"] = xvfb_.name();
  options.env["LC_ALL"] = "C.UTF-8";
  RigChild xterm({"xterm", "-geometry", "80x24+200+200", "-e", "sh", "-c", "cat > \"$0\"", out.string()}, options);
  ASSERT_TRUE(xterm.started());
  // Ready once the file exists (cat runs) and the window holds the focus (openbox gives it).
  Display* d = XOpenDisplay(xvfb_.name().c_str());
  ASSERT_NE(d, nullptr);
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    XClassHint hint{};
    if (focus != None && focus != PointerRoot && XGetClassHint(d, focus, &hint) != 0) {
      ready = hint.res_class != nullptr && std::string(hint.res_class) == "XTerm";
    }
    if (hint.res_class != nullptr) XFree(hint.res_class);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    ready = ready && std::filesystem::exists(out);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(d);
  ASSERT_TRUE(ready);

  const std::string text = "Hello, w\xc3\xb6rld \xe2\x82\xac \t!\n";
  ASSERT_TRUE(session_->type_text(text).ok());
  std::string got;
  for (int i = 0; i < 600 && got != text; ++i) {
    std::ifstream in(out);
    std::ostringstream all;
    all << in.rdbuf();
    got = all.str();
    if (got != text) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, text);
}

TEST(X11InputCauses, WithoutADisplayOrXtestNoSessionIsMade) {
  {
    EnvGuard env;
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(X11InputSession::open().error(), kX11NoDisplaySet);
    env.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(X11InputSession::open().error(), kX11WaylandWithoutDisplay);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    env.set("DISPLAY", ":987");
    EXPECT_EQ(X11InputSession::open().error(), "cannot open X11 display :987");
  }
  testing::Xvfb bare(std::nullopt, {"-extension", "XTEST"});
  ASSERT_TRUE(bare.ok());
  EnvGuard env;
  env.set("DISPLAY", bare.name());
  EXPECT_EQ(X11InputSession::open().error(), kX11NoXTest);
}

TEST(X11InputKeysyms, CharactersAreTheirLatin1OrUnicodeKeysyms) {
  EXPECT_EQ(x11_keysym_for_character(U'\n'), static_cast<std::uint32_t>(XK_Return));
  EXPECT_EQ(x11_keysym_for_character(U'\t'), static_cast<std::uint32_t>(XK_Tab));
  EXPECT_EQ(x11_keysym_for_character(U'a'), static_cast<std::uint32_t>(XK_a));
  EXPECT_EQ(x11_keysym_for_character(U'\u00f6'), static_cast<std::uint32_t>(XK_odiaeresis));
  EXPECT_EQ(x11_keysym_for_character(U'\u20ac'), 0x010020acU);
  EXPECT_EQ(x11_keysym_for_character(U'\U0001F600'), 0x0101F600U);
}

}  // namespace
}  // namespace velkor::x11
