/*
 * Hides and shows the pointer image with XFIXES requests on the root window, over a connection
 * that hide() opens when it has none or has lost the old one. Both calls hold the mutex through
 * the round trip to the server. The count of pending hides changes after the server has accepted
 * the request, so a refusal leaves it as it was.
 */
#include "x11/x11_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <string>
#include <utility>

namespace velkor::x11 {
namespace {

// HideCursor and ShowCursor came with version 4; the server refuses requests of a version the
// client has not asked for.
constexpr int kXFixesHideVersion = 4;

Result<std::unique_ptr<X11OwnDisplay>> open_with_xfixes() {
  TRY(auto display, X11OwnDisplay::open());
  int event_base = 0;
  int error_base = 0;
  int major = kXFixesHideVersion;
  int minor = 0;
  // major goes in as the version asked for and comes back as the one the server agrees to, so a
  // server limited to 3 fails the check below.
  const bool present = XFixesQueryExtension(display->get(), &event_base, &error_base) != 0 &&
                       XFixesQueryVersion(display->get(), &major, &minor) != 0;
  if (display->lost()) return err(display->lost_text());
  if (!present || major < kXFixesHideVersion) return err(std::string(kX11NoXFixes));
  return display;
}

}  // namespace

X11CursorVisibility::X11CursorVisibility() = default;
X11CursorVisibility::~X11CursorVisibility() = default;

Result<void> X11CursorVisibility::hide() {
  std::lock_guard lock(mu_);
  if (display_ && display_->lost()) {
    display_.reset();
    hides_ = 0;
  }
  if (!display_) {
    TRY(display_, open_with_xfixes());
    ++opened_;
  }
  Display* display = display_->get();
  X11ErrorTrap trap(display);
  XFixesHideCursor(display, DefaultRootWindow(display));
  // The request has no reply, so the sync makes a refusal arrive while the trap still stands.
  const int error = trap.finish_synced();
  if (display_->lost()) return err(display_->lost_text());
  if (error != 0) return err("the X11 server refused to hide the pointer (" + x11_error_name(display, error) + ")");
  ++hides_;
  return ok();
}

Result<void> X11CursorVisibility::show() {
  std::lock_guard lock(mu_);
  if (!display_ || hides_ == 0 || display_->lost()) return ok();
  Display* display = display_->get();
  X11ErrorTrap trap(display);
  XFixesShowCursor(display, DefaultRootWindow(display));
  const int error = trap.finish_synced();
  if (display_->lost()) return ok();
  if (error != 0) return err("the X11 server refused to show the pointer (" + x11_error_name(display, error) + ")");
  --hides_;
  return ok();
}

int X11CursorVisibility::connections_opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace velkor::x11
