// Window control on the X11 display: bringing a top-level window to the front with the input
// focus, reading which window is active, asking a window to close as its close button would, and
// iconifying it. Requests go through the window manager (EWMH client messages) when one runs; the
// windows are the client windows the display layer lists, never the manager's frames.
// Thread-safety: any thread; calls are serialised on one connection of the control's own, opened
// on first use and again after the server went away or DISPLAY changed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "x11/x11_display.h"

namespace velkor::x11 {

class X11WindowControl {
 public:
  X11WindowControl();
  ~X11WindowControl();
  X11WindowControl(const X11WindowControl&) = delete;
  X11WindowControl& operator=(const X11WindowControl&) = delete;

  // Asks the window manager to activate the window (_NET_ACTIVE_WINDOW with the source indication
  // of a pager, so no focus-stealing rule holds it back) and raises it; without a manager, maps
  // and raises it and sets the input focus on it. An error when the window is gone.
  Result<void> activate(std::uint64_t window);
  // The window the manager names in _NET_ACTIVE_WINDOW (none when it names none); without a
  // manager, the top-level window holding the input focus.
  Result<std::optional<std::uint64_t>> active();
  // A polite close request, only to a window that lists WM_DELETE_WINDOW in WM_PROTOCOLS: through
  // the manager's _NET_CLOSE_WINDOW when it supports it, else straight to the window. A window
  // that takes no such request is refused with an error: managers kill the client of such a
  // window on _NET_CLOSE_WINDOW, and nothing here ever kills.
  Result<void> close(std::uint64_t window);
  // Asks the manager to iconify the window (ICCCM WM_CHANGE_STATE). An error when it is gone.
  Result<void> minimize(std::uint64_t window);

 private:
  template <class F>
  auto with_display(F&& body) -> decltype(body(std::declval<_XDisplay*>()));

  std::mutex mutex_;
  std::unique_ptr<X11OwnDisplay> display_;
  std::string display_name_;
};

}  // namespace velkor::x11
