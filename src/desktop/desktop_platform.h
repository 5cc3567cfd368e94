// What the ZizuDI backend needs of the desktop it drives: monitors, captures, windows, the
// pointer, an input session and a clock. The X11 implementation plugs in here; until it does,
// the unavailable platform answers every call with the reason no display can be used, and test
// builds carry a scripted fake.
// Thread-safety: an implementation allows concurrent calls from any thread; an InputSession is
// used by one thread at a time (the backend serialises input).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace velkor::desktop {

// One monitor in desktop coordinates, in the order the display server lists them.
struct PlatformMonitor {
  std::uint32_t id = 0;  // the display server's id of the monitor
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// An 8-bit RGBA image, rows top to bottom, four bytes a pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// An image with the desktop position of its top-left pixel: a window capture is the part of the
// window's frame that lies on the screen, so the position says which part that is.
struct PlacedImage {
  std::int32_t x = 0;
  std::int32_t y = 0;
  RgbaImage image;
};

// What the desktop allows now: capturing needs a display that opens, input the XTEST extension too.
struct DisplayAccess {
  bool capture = false;
  bool input = false;
};

// One on-screen top-level window, front to back in a list.
struct PlatformWindow {
  std::uint64_t number = 0;  // the display server's window id
  std::string title;
  std::string owner_name;
  std::uint32_t owner_pid = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool minimized = false;
  bool focused = false;
  std::optional<std::uint32_t> monitor_id;  // none when it cannot be told
};

enum class PointerButton { kLeft, kRight, kMiddle };
enum class PressDirection { kPress, kRelease, kClick };
enum class ScrollAxis { kVertical, kHorizontal };

// The keys agents can name that type no character of their own.
enum class NamedKey {
  kAlt,
  kBackspace,
  kCapsLock,
  kCommand,  // the Super (Windows, Command) key
  kControl,
  kDelete,
  kDown,
  kEnd,
  kEscape,
  kHome,
  kLeft,
  kMediaNext,
  kMediaPlayPause,
  kMediaPrevious,
  kPageDown,
  kPageUp,
  kReturn,
  kRight,
  kShift,
  kSpace,
  kTab,
  kUp,
  kVolumeDown,
  kVolumeMute,
  kVolumeUp,
};

// F1 to F20.
struct FunctionKey {
  int number = 1;
  bool operator==(const FunctionKey&) const = default;
};

// A key of the keyboard: a named key, a function key, or the key that types one character (a
// Unicode scalar value, whatever key of the current layout that takes).
using DesktopKey = std::variant<NamedKey, FunctionKey, char32_t>;

// Synthesised keyboard and pointer input on the live desktop. Every call is made on the server
// before it returns, so what a caller does next (a capture, a pointer query) sees its effect.
class InputSession {
 public:
  virtual ~InputSession() = default;
  // Moves the pointer as a device would, to a desktop position or by an offset.
  virtual Result<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> move_pointer_relative(std::int32_t dx, std::int32_t dy) = 0;
  // Puts the pointer at a desktop position at once, then reports it as a device motion there, so
  // clients under it see the move.
  virtual Result<void> warp_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> button(PointerButton button, PressDirection direction) = 0;
  // Wheel lines at the pointer: positive scrolls down (vertical) or right (horizontal).
  virtual Result<void> scroll(ScrollAxis axis, std::int32_t lines) = 0;
  // Types each Unicode scalar value of the UTF-8 text as it is, whatever the keyboard layout.
  virtual Result<void> type_text(const std::string& text) = 0;
  virtual Result<void> key(const DesktopKey& key, PressDirection direction) = 0;
};

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  virtual Result<std::vector<PlatformMonitor>> monitors() = 0;
  virtual Result<RgbaImage> capture_monitor(const PlatformMonitor& monitor) = 0;
  virtual Result<std::vector<PlatformWindow>> windows() = 0;
  // The on-screen part of the window's frame, as a capture of the screen shows it (what covers the
  // window shows too); a window wholly off the screen is an error.
  virtual Result<PlacedImage> capture_window(std::uint64_t number) = 0;
  struct Point {
    double x = 0;
    double y = 0;
  };
  virtual Result<Point> pointer_position() = 0;
  virtual Result<std::unique_ptr<InputSession>> open_input_session() = 0;
  // Asks the display afresh; never fails (no display grants nothing).
  virtual DisplayAccess access() = 0;

  // Window control, by the display server's window number. Each call is on the server before it
  // returns; the window manager may carry the request out a little later.
  // Brings the window to the front and gives it the input focus: through the window manager
  // (_NET_ACTIVE_WINDOW, source indication 2) and a raise, or, without one, a raise and the focus
  // set directly.
  virtual Result<void> activate_window(std::uint64_t number);
  // The window the window manager names active (_NET_ACTIVE_WINDOW), none when it names none;
  // without a window manager, the top-level window holding the input focus.
  virtual Result<std::optional<std::uint64_t>> active_window();
  // Asks the window to close as its close button would (_NET_CLOSE_WINDOW through the window
  // manager, else WM_DELETE_WINDOW straight to it), only when the window takes WM_DELETE_WINDOW:
  // managers kill the client of a window that does not; this never kills. An error when no
  // request could be sent.
  virtual Result<void> close_window(std::uint64_t number);
  // Iconifies the window (ICCCM, through the window manager).
  virtual Result<void> minimize_window(std::uint64_t number);

  // The system pointer's image over every window: hidden until shown again (or the host ends).
  // Hiding twice needs one show.
  virtual Result<void> hide_system_cursor();
  virtual Result<void> show_system_cursor();

  // The clock of waits and timeouts, so a fake can run them without sleeping for real.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  virtual void sleep_for(std::chrono::milliseconds duration);
};

// Why no display can be used, from the environment: Wayland without DISPLAY, no DISPLAY, or a
// DISPLAY this build cannot open.
std::string no_display_cause();

// The platform of a build without a display server connection: every call fails with
// no_display_cause().
std::shared_ptr<DesktopPlatform> make_unavailable_platform();

}  // namespace velkor::desktop
