/*
 * Chooses, call by call, between client messages to the root window and direct Xlib requests,
 * depending on whether a window manager runs. Each public method hands a lambda to with_display,
 * which holds the mutex, supplies the connection and turns a lost server into an error. The
 * methods that take a window id read the window's attributes first, so a stale id fails with a
 * readable text before anything is sent. X reports request errors asynchronously, so the requests
 * run under an X11ErrorTrap that is finished before the outcome is judged.
 */
#include "x11/x11_window_control.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace velkor::x11 {
namespace {

// The source indication of a pager or taskbar: the request stands for the user's own choice.
constexpr long kSourcePager = 2;

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot
// overflow; 255 gives "0xff".
std::string window_hex_id(std::uint64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
  return text;
}

// Unset and empty DISPLAY both give "", so with_display sees no change between the two.
std::string current_display_name() {
  const char* value = std::getenv("DISPLAY");
  return value == nullptr ? std::string() : std::string(value);
}

// With only_if_exists False the server creates a name it does not know yet, instead of answering
// None.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Searches the atom list the manager publishes on the root window. An empty list means no, which
// sends close() down its direct path.
bool manager_supports(Display* display, const char* hint) {
  const auto supported = x11_cardinals(display, DefaultRootWindow(display), atom(display, "_NET_SUPPORTED"), XA_ATOM);
  const Atom wanted = atom(display, hint);
  for (const auto value : supported) {
    if (value == wanted) return true;
  }
  return false;
}

// The window's attributes, or why it cannot be acted on.
Result<XWindowAttributes> attributes_of(Display* display, Window window) {
  XWindowAttributes attributes{};
  X11ErrorTrap trap(display);
  // This request waits for a reply, so the error for a vanished window has arrived by the time the
  // trap finishes. XSendEvent has no reply, hence finish_synced in the senders.
  const Status read = XGetWindowAttributes(display, window, &attributes);
  const int error = trap.finish();
  if (error != 0 || read == 0) {
    return err("X11 window " + window_hex_id(window) + " is not available (" +
               (error != 0 ? x11_error_name(display, error) : std::string("no attributes")) + ")");
  }
  return attributes;
}

// A client message about the window to the root, as EWMH asks of requests to the manager.
XEvent root_message(Display* display, Window window, const char* type, long l0, long l1, long l2) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = window;
  event.xclient.message_type = atom(display, type);
  // Format 32 makes Xlib take data.l as longs holding one 32-bit value each, even where long has
  // 64 bits. The entries not set here stay zero from the initialiser.
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  return event;
}

// The two substructure masks address the clients that selected them on the root, which is how a
// manager receives requests. Success means the server took the event, not that the manager acted
// on it.
Result<void> send_to_root(Display* display, XEvent event, const std::string& what) {
  X11ErrorTrap trap(display);
  const Status sent =
      XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  const int error = trap.finish_synced();
  if (sent == 0 || error != 0) {
    return err("could not send " + what + (error != 0 ? " (" + x11_error_name(display, error) + ")" : std::string()));
  }
  return ok();
}

}  // namespace

X11WindowControl::X11WindowControl() = default;
X11WindowControl::~X11WindowControl() = default;

// Holds the mutex while body runs, so a body must not call another public method: the mutex is not
// recursive.
template <class F>
auto X11WindowControl::with_display(F&& body) -> decltype(body(std::declval<_XDisplay*>())) {
  std::lock_guard lock(mutex_);
  // A lost server, or DISPLAY now naming another one: the next call connects afresh.
  if (display_ != nullptr && (display_->lost() || display_name_ != current_display_name())) display_.reset();
  if (display_ == nullptr) {
    TRY(display_, X11OwnDisplay::open());
    // Recorded only after a successful open, so the name belongs to the connection that is kept.
    display_name_ = current_display_name();
  }
  auto result = body(display_->get());
  // When the server went away during body, even a successful result is replaced by the loss text,
  // as its requests may not have been carried out.
  if (display_->lost()) {
    // Copied out first, because the reset destroys the object that supplies the text.
    const std::string lost = display_->lost_text();
    display_.reset();
    return err(lost);
  }
  return result;
}

Result<void> X11WindowControl::activate(std::uint64_t id) {
  return with_display([&](Display* display) -> Result<void> {
    const auto window = static_cast<Window>(id);
    TRY(const XWindowAttributes attributes, attributes_of(display, window));
    if (x11_window_manager_running(display)) {
      TRY_VOID(send_to_root(display, root_message(display, window, "_NET_ACTIVE_WINDOW", kSourcePager, CurrentTime, 0),
                            "_NET_ACTIVE_WINDOW"));
      // The manager restacks its frame; raising the client inside the frame keeps it above any
      // sibling the client made itself.
      X11ErrorTrap trap(display);
      XRaiseWindow(display, window);
      // The result is dropped on purpose of the order: the activation is already sent, so a failed
      // raise does not turn it into an error.
      trap.finish_synced();
      return ok();
    }
    // Without a manager nobody else maps, stacks or focuses: the window must be viewable before
    // it can take the focus.
    X11ErrorTrap trap(display);
    if (attributes.map_state != IsViewable) XMapRaised(display, window);
    XRaiseWindow(display, window);
    // Under an unmapped ancestor the window stays unviewable even after the map request; the
    // server then answers BadMatch, which the trap turns into the error below.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    const int error = trap.finish_synced();
    if (error != 0)
      return err("could not focus X11 window " + window_hex_id(id) + " (" + x11_error_name(display, error) + ")");
    return ok();
  });
}

Result<std::optional<std::uint64_t>> X11WindowControl::active() {
  return with_display([&](Display* display) -> Result<std::optional<std::uint64_t>> {
    if (!x11_window_manager_running(display)) {
      const auto focus = x11_focus_top_level(display);
      if (focus == None) return std::optional<std::uint64_t>();
      return std::optional<std::uint64_t>(focus);
    }
    const auto value =
        x11_cardinals(display, DefaultRootWindow(display), atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // An empty property and an explicit None both mean that no window is active; neither is an
    // error.
    if (value.empty() || value[0] == None) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(value[0]);
  });
}

Result<void> X11WindowControl::close(std::uint64_t id) {
  return with_display([&](Display* display) -> Result<void> {
    const auto window = static_cast<Window>(id);
    TRY_VOID(attributes_of(display, window));
    if (!x11_lists_protocol(display, window, "WM_DELETE_WINDOW")) {
      return err("X11 window " + window_hex_id(id) + " takes no close request (no WM_DELETE_WINDOW)");
    }
    if (x11_window_manager_running(display) && manager_supports(display, "_NET_CLOSE_WINDOW")) {
      // Here the timestamp comes first and the source indication second, the reverse of
      // _NET_ACTIVE_WINDOW.
      return send_to_root(display, root_message(display, window, "_NET_CLOSE_WINDOW", CurrentTime, kSourcePager, 0),
                          "_NET_CLOSE_WINDOW");
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "WM_PROTOCOLS");
    event.xclient.format = 32;
    // The message type says WM_PROTOCOLS; the first value names which protocol is meant and the
    // second is its timestamp.
    event.xclient.data.l[0] = static_cast<long>(atom(display, "WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    X11ErrorTrap trap(display);
    // An empty event mask delivers the event to the client that created the window, whatever
    // events it selected.
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    const int error = trap.finish_synced();
    if (sent == 0 || error != 0) {
      return err("could not send WM_DELETE_WINDOW to X11 window " + window_hex_id(id) +
                 (error != 0 ? " (" + x11_error_name(display, error) + ")" : std::string()));
    }
    return ok();
  });
}

Result<void> X11WindowControl::minimize(std::uint64_t id) {
  return with_display([&](Display* display) -> Result<void> {
    const auto window = static_cast<Window>(id);
    TRY_VOID(attributes_of(display, window));
    X11ErrorTrap trap(display);
    // Xlib sends the WM_CHANGE_STATE message to the screen's root itself; success means it was
    // sent, and iconifying is the manager's part.
    const Status sent = XIconifyWindow(display, window, DefaultScreen(display));
    const int error = trap.finish_synced();
    if (sent == 0 || error != 0) {
      return err("could not iconify X11 window " + window_hex_id(id) +
                 (error != 0 ? " (" + x11_error_name(display, error) + ")" : std::string()));
    }
    return ok();
  });
}

}  // namespace velkor::x11
