// Synthesised pointer and keyboard input on the X11 display through the XTEST extension, over one
// connection of the session's own. Keys are X keysyms: the keycode that types one is looked up in
// the keyboard map at injection time (Shift held for the second level); a keysym the map lacks is
// bound to a spare keycode for the call and the map is restored before the call returns.
// Thread-safety: a session is used by one thread at a time; sessions are independent of each
// other and of the display layer's pool. Every call returns once the server has processed it; X
// errors become error results and a lost server fails the call, never the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "x11/x11_display.h"

namespace velkor::x11 {

// The cause of a display that opens but cannot take synthesised input.
inline constexpr std::string_view kX11NoXTest = "the X11 display has no XTEST extension";

// Down, up, or down then up.
enum class X11Press { kDown, kUp, kDownUp };
enum class X11WheelAxis { kVertical, kHorizontal };

// The keysym that types one Unicode scalar value: Return for "\n", Tab for "\t", the code point
// itself for printable Latin-1, else the Unicode keysym (0x01000000 + code point).
std::uint32_t x11_keysym_for_character(char32_t c);

// A client re-reads the keyboard map lazily, when it handles a key event, so a key bound for one
// call must stay bound until the focused client has read it: restoring first makes it read
// NoSymbol. Only calls that bind a key wait. A focused client that answers _NET_WM_PING (most
// toolkits do) is pinged after the keys and the map restored on its answer, as soon as it has
// handled them, or after kX11PongWait when it is too busy to answer. Any other client (xterm) says
// nothing when it has read the map, so it gets the fixed kX11RebindGrace, sized for a client that
// waits its turn on a busy machine rather than for the usual case: 40 ms sufficed for the recorder
// and xterm on an idle machine; 60 ms and then 150 ms did not on one running the whole test suite
// beside a build, and 300 ms once did not on two cores running it. Text whose characters are all
// on the keyboard never waits.
inline constexpr std::chrono::milliseconds kX11RebindGrace{1500};
inline constexpr std::chrono::milliseconds kX11PongWait{3000};

// How long a button's release waits for the server to show the button up. A window manager's
// click-to-focus grab freezes the pointer at the press until it lets the click go on to the window;
// keys typed meanwhile would reach the window before the click, with the button still down. The
// bound only keeps a manager that never lets go (or a button the user holds) from stalling input.
inline constexpr std::chrono::milliseconds kX11ButtonUpWait{2000};

class X11InputSession {
 public:
  // Opens a connection to DISPLAY; fails with the display layer's causes, or kX11NoXTest.
  static Result<std::unique_ptr<X11InputSession>> open();
  ~X11InputSession();
  X11InputSession(const X11InputSession&) = delete;
  X11InputSession& operator=(const X11InputSession&) = delete;

  // A device motion to a root position, or by an offset.
  Result<void> move(std::int32_t x, std::int32_t y);
  Result<void> move_relative(std::int32_t dx, std::int32_t dy);
  // Puts the pointer at a root position at once, then a device motion there, so the clients
  // under it see a MotionNotify.
  Result<void> warp(std::int32_t x, std::int32_t y);
  // Button 1 (left), 2 (middle), 3 (right), or the wheel's 4 to 7. A release returns once the
  // server shows the button up (within kX11ButtonUpWait): the click has then reached the window
  // under the pointer, so what is sent next comes after it.
  Result<void> button(unsigned number, X11Press press);
  // One press and release per line: vertical positive is button 5 (down), negative 4; horizontal
  // positive 7 (right), negative 6.
  Result<void> wheel(X11WheelAxis axis, std::int32_t lines);
  Result<void> key(std::uint32_t keysym, X11Press press);
  // One keysym per Unicode scalar value of the UTF-8 text (x11_keysym_for_character).
  Result<void> type_text(std::string_view utf8);

 private:
  class Keymap;
  explicit X11InputSession(std::unique_ptr<X11OwnDisplay> display);
  Result<void> finish(int error);
  void await_button_up(unsigned number);

  std::unique_ptr<X11OwnDisplay> display_;
  // Keysyms held down through a spare keycode, so their release goes to the same key.
  std::map<std::uint32_t, std::uint8_t> held_spare_;
};

}  // namespace velkor::x11
