// The system pointer's image hidden over every window and shown again, through XFIXES on one X11
// connection kept for the purpose. The server counts hides per client and forgets a client's
// hides when its connection closes, so a hide and its show must travel on the same connection,
// and a host that ends (however it ends) leaves the pointer visible.
// Thread-safety: any thread; one mutex guards the connection.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.h"
#include "x11/x11_display.h"

namespace velkor::x11 {

// The cause of a display whose server cannot hide the pointer.
inline constexpr std::string_view kX11NoXFixes = "the X11 display has no XFIXES extension of version 4 or later";

class X11CursorVisibility {
 public:
  X11CursorVisibility();
  ~X11CursorVisibility();
  X11CursorVisibility(const X11CursorVisibility&) = delete;
  X11CursorVisibility& operator=(const X11CursorVisibility&) = delete;

  // Hides the pointer until show(). Opens the connection on the first call, and again when the
  // server of the kept one went away. Each hide needs its own show: callers hide once.
  Result<void> hide();
  // Shows the pointer hidden by hide(). Nothing to do when nothing was hidden on a live
  // connection: a server that went away took the hide with it.
  Result<void> show();

  // Connections opened so far (one for the life of a host on one display).
  int connections_opened() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<X11OwnDisplay> display_;
  int opened_ = 0;
  int hides_ = 0;  // hides on the kept connection not yet shown
};

}  // namespace velkor::x11
