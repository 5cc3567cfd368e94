// The X11 display layer: connections to the X server named by DISPLAY, its RandR monitors, captures
// of the root window (MIT-SHM, else plain GetImage) as 8-bit RGBA, the EWMH window list with each
// window's title, class, pid, frame and state, the pointer and the extensions input needs.
// Thread-safety: a connection is used by one thread at a time; the pool hands connections to any
// number of threads at once, each its own, so concurrent captures never share a connection. X
// protocol errors are recorded per thread and answered as error results; a lost server fails the
// call under way and the next call connects afresh. Xlib is made thread-safe before its first use
// (x11_init_threads).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct _XDisplay;  // Xlib's Display

namespace velkor::x11 {

// Causes of a display that cannot be used.
inline constexpr std::string_view kX11NoDisplaySet = "no X11 display: DISPLAY is not set";
inline constexpr std::string_view kX11WaylandWithoutDisplay =
    "unsupported display server: WAYLAND_DISPLAY is set but DISPLAY is not";
inline constexpr std::string_view kX11CannotOpenDisplayPrefix = "cannot open X11 display ";

// Makes Xlib safe for use from several threads. The host's own first call into Xlib does so as it
// loads Xlib; call this before anything else brings Xlib in and calls it (GTK).
void x11_init_threads();

// Why no display can be used, from the environment alone: Wayland without DISPLAY, no DISPLAY, or
// (when DISPLAY is set) that it cannot be opened.
std::string x11_no_display_cause();

struct X11Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The part of a that lies inside b; empty (width or height 0) when none does.
X11Rect x11_intersect(const X11Rect& a, const X11Rect& b);

struct X11Monitor {
  std::uint32_t id = 0;  // the RandR name atom; 0 for the root of a server without RandR monitors
  X11Rect rect;
  bool primary = false;
};

// Rows top to bottom, four bytes a pixel: red, green, blue, alpha (255).
struct X11Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct X11Window {
  std::uint64_t id = 0;  // the client window's XID
  std::string title;
  std::string owner_name;  // WM_CLASS class, else its instance, else the process's comm
  std::uint32_t pid = 0;
  X11Rect frame;  // root coordinates, widened by the frame the window manager draws
  bool minimized = false;
  bool focused = false;
  std::optional<std::uint32_t> monitor_id;
};

class X11Connection;

// One connection to DISPLAY kept by its owner alone (an input session), with the layer's error
// handling: X errors are recorded per thread by X11ErrorTrap instead of ending the process, and a
// lost server marks the connection lost. Opening fails with the same causes as the pool's calls.
class X11OwnDisplay {
 public:
  static Result<std::unique_ptr<X11OwnDisplay>> open();
  ~X11OwnDisplay();
  X11OwnDisplay(const X11OwnDisplay&) = delete;
  X11OwnDisplay& operator=(const X11OwnDisplay&) = delete;

  _XDisplay* get() const { return display_; }
  bool lost() const;
  std::string lost_text() const;

 private:
  X11OwnDisplay(_XDisplay* display, std::string name);
  struct LostFlag;
  _XDisplay* display_;
  std::string name_;
  std::unique_ptr<LostFlag> lost_;
};

// Records the X errors of one display's requests made on this thread between its start and
// finish(). Requests with a reply have their error handled before the reply call returns; those
// without one need finish_synced(), which waits for the server to have answered every request.
// Traps nest: an inner trap keeps its errors from the outer one, which records again once the
// inner one finishes.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(_XDisplay* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  // The first error's code, or 0.
  int finish();
  int finish_synced();

 private:
  _XDisplay* display_;
  _XDisplay* outer_display_;
  int outer_code_;
  bool active_ = true;
};

// The server's name of an X error code ("BadValue (integer parameter out of range for operation)").
std::string x11_error_name(_XDisplay* display, int code);

// The items of a window's 32-bit property of the given type, as numbers (Xlib hands them over as
// longs); empty when the property is absent, of another type or format, or unreadable, as for a
// window that has gone. X errors are trapped.
std::vector<unsigned long> x11_cardinals(_XDisplay* display, std::uint64_t window, std::uint64_t property,
                                         std::uint64_t type);

// Whether a window manager runs: the root names a check window (_NET_SUPPORTING_WM_CHECK) that
// names itself.
bool x11_window_manager_running(_XDisplay* display);

// The top-level window (a child of the root) that holds the input focus, or 0 (None) when the
// focus is on no window, on the root or the pointer root, or its window went away meanwhile.
std::uint64_t x11_focus_top_level(_XDisplay* display);

// The parent of a window (the root's is None), or nullopt when the server could not say, as for a
// window that has gone.
std::optional<std::uint64_t> x11_parent_window(_XDisplay* display, std::uint64_t window);

// Whether the window lists the protocol (an atom's name, such as "WM_DELETE_WINDOW") in its
// WM_PROTOCOLS; false when it lists none or has gone.
bool x11_lists_protocol(_XDisplay* display, std::uint64_t window, const char* protocol);

// Where the pointer is on the default screen's root window and which buttons are down (Button1Mask
// and up); nullopt when the pointer is on another screen or the query failed.
struct X11PointerState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  unsigned buttons = 0;
};
std::optional<X11PointerState> x11_query_pointer(_XDisplay* display);

// Connections to DISPLAY, kept open between calls. A connection whose server went away is dropped
// together with every idle one, so a new server on the same display serves the next call.
class X11Pool {
 public:
  X11Pool();
  ~X11Pool();
  X11Pool(const X11Pool&) = delete;
  X11Pool& operator=(const X11Pool&) = delete;

  // Active RandR monitors in RandR's order; without RandR monitors the root as monitor 0.
  Result<std::vector<X11Monitor>> monitors();
  // The rectangle of the root window, which must lie on the screen.
  Result<X11Image> capture(const X11Rect& rect);
  // Top-level windows front to back: the window manager's client list, or without one the root's
  // viewable children; dock and desktop windows (_NET_WM_WINDOW_TYPE) are left out either way.
  Result<std::vector<X11Window>> windows();
  // The on-screen part of the window's frame and its capture; a window wholly off the screen, or
  // one that is gone, is an error.
  struct PlacedCapture {
    X11Rect rect;
    X11Image image;
  };
  Result<PlacedCapture> capture_window(std::uint64_t id);
  // Where the pointer is on the root window.
  Result<std::pair<std::int32_t, std::int32_t>> pointer();
  // Whether the display opens now, and whether it has the XTEST extension.
  struct Access {
    bool open = false;
    bool xtest = false;
  };
  Access access();
  // Succeeds when the display opens (the checks before an input session).
  Result<void> check_open();

 private:
  template <class F>
  auto with_connection(F&& body) -> decltype(body(std::declval<X11Connection&>()));
  Result<std::unique_ptr<X11Connection>> take();
  void give_back(std::unique_ptr<X11Connection> connection);

  std::mutex mutex_;
  std::vector<std::unique_ptr<X11Connection>> idle_;
};

}  // namespace velkor::x11
