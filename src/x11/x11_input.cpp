#include "x11/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"

namespace velkor::x11 {
namespace {

// The X protocol carries pointer coordinates as 16-bit values; Xlib would keep only their low
// bits, so a point beyond that range is held at its edge (the server then keeps it on screen).
int protocol_coordinate(std::int32_t v) { return std::clamp<std::int32_t>(v, -32768, 32767); }

// The window holding the keyboard focus, or its nearest ancestor below the root, when it lists
// _NET_WM_PING in WM_PROTOCOLS; None otherwise.
Window ping_target(Display* display) {
  const Window root = DefaultRootWindow(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  for (Window current = focus; current != None && current != PointerRoot && current != root;) {
    if (x11_lists_protocol(display, current, "_NET_WM_PING")) return current;
    const auto parent = x11_parent_window(display, current);
    if (!parent) return None;
    current = *parent;
  }
  return None;
}

struct PongWanted {
  Window root;
  Atom protocols;
  Atom ping;
  long token;
  Window target;
};

Bool is_pong(Display*, XEvent* event, XPointer arg) {
  const auto* wanted = reinterpret_cast<const PongWanted*>(arg);
  const XClientMessageEvent& m = event->xclient;
  return static_cast<Bool>(event->type == ClientMessage && m.window == wanted->root &&
                           m.message_type == wanted->protocols && m.format == 32 &&
                           static_cast<Atom>(m.data.l[0]) == wanted->ping && m.data.l[1] == wanted->token &&
                           static_cast<Window>(m.data.l[2]) == wanted->target);
}

// Pings the client and waits, at most `limit`, for its answer on the root window. A client
// handles its events in order, so once it answers it has handled the keys sent before the ping,
// and read the keyboard map they needed. False when it did not answer in time.
bool await_pong(Display* display, Window target, std::chrono::milliseconds limit) {
  static std::atomic<long> next_token{1};
  const Window root = DefaultRootWindow(display);
  PongWanted wanted{root, XInternAtom(display, "WM_PROTOCOLS", False), XInternAtom(display, "_NET_WM_PING", False),
                    next_token.fetch_add(1) & 0x7fffffffL, target};
  X11ErrorTrap trap(display);
  // Selected before the ping is sent, so the answer cannot come before the selection holds.
  XSelectInput(display, root, SubstructureNotifyMask);
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = target;
  message.xclient.message_type = wanted.protocols;
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(wanted.ping);
  message.xclient.data.l[1] = wanted.token;
  message.xclient.data.l[2] = static_cast<long>(target);
  XSendEvent(display, target, False, NoEventMask, &message);
  XFlush(display);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  while (true) {
    XEvent event{};
    answered = XCheckIfEvent(display, &event, is_pong, reinterpret_cast<XPointer>(&wanted)) != 0;
    if (answered) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 50))) < 0 && errno != EINTR) break;
    if ((pfd.revents & (POLLERR | POLLHUP)) != 0) break;
  }
  XSelectInput(display, root, NoEventMask);
  XSync(display, False);
  // Everything else the selection brought in is of no use to input.
  while (XPending(display) > 0) {
    XEvent event{};
    XNextEvent(display, &event);
  }
  trap.finish();
  return answered;
}

}  // namespace

std::uint32_t x11_keysym_for_character(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<std::uint32_t>(c);
  return 0x01000000U + static_cast<std::uint32_t>(c);
}

// The keyboard map as the server holds it when a call starts, and the spare keycodes (those with
// no keysym at all) that call binds keysyms to. Bindings accumulate until restore(), which gives
// every bound keycode its original row back once clients had time to read the map.
class X11InputSession::Keymap {
 public:
  struct Stroke {
    KeyCode code = 0;
    bool shift = false;
  };

  explicit Keymap(Display* display) : display_(display) {
    XDisplayKeycodes(display_, &min_, &max_);
    if (max_ < min_) return;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (map == nullptr || per_ <= 0) {
      if (map != nullptr) XFree(map);
      return;
    }
    syms_.assign(map, map + static_cast<size_t>(per_) * static_cast<size_t>(max_ - min_ + 1));
    XFree(map);
    original_ = syms_;
    // Spare keycodes from the top down: the low ones are where keyboards put their keys.
    for (int code = max_; code >= min_; --code) {
      const KeySym* row = row_of(code);
      if (std::all_of(row, row + per_, [](KeySym s) { return s == NoSymbol; })) spares_.push_back(code);
    }
    if (const auto shift = level_of(XK_Shift_L, 0)) shift_ = *shift;
  }
  ~Keymap() { restore(); }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  bool ok() const { return !syms_.empty(); }
  KeyCode shift() const { return shift_; }
  size_t spare_count() const { return spares_.size(); }

  // The key and level that type the keysym now (a binding of this call included); the second
  // level only while a Shift_L key exists.
  std::optional<Stroke> find(KeySym keysym) const {
    if (const auto code = level_of(keysym, 0)) return Stroke{*code, false};
    if (per_ >= 2 && shift_ != 0) {
      if (const auto code = level_of(keysym, 1)) return Stroke{*code, true};
    }
    return std::nullopt;
  }

  // Binds the keysym to a spare keycode not yet bound in this call nor in `avoid` (the preferred
  // one first when it is spare); none when every spare keycode is taken.
  std::optional<KeyCode> bind(KeySym keysym, const std::set<int>& avoid, std::optional<int> preferred = {}) {
    std::optional<int> chosen;
    auto is_free = [&](int code) {
      return std::find(spares_.begin(), spares_.end(), code) != spares_.end() &&
             std::find(bound_.begin(), bound_.end(), code) == bound_.end();
    };
    if (preferred && is_free(*preferred)) chosen = preferred;
    for (size_t i = 0; !chosen && i < spares_.size(); ++i) {
      if (is_free(spares_[i]) && avoid.count(spares_[i]) == 0) chosen = spares_[i];
    }
    if (!chosen) return std::nullopt;
    // Both levels carry it, so no Shift state or case rule of the server turns it into another.
    KeySym row[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, *chosen, 2, row, 1);
    bound_.push_back(*chosen);
    KeySym* local = row_of(*chosen);
    std::fill(local, local + per_, NoSymbol);
    local[0] = keysym;
    if (per_ >= 2) local[1] = keysym;
    return static_cast<KeyCode>(*chosen);
  }

  size_t bound_count() const { return bound_.size(); }

  // Gives the bound keycodes their original rows back. A client reads the map when it handles the
  // key event that followed the binding, so the server must have sent everything (XSync) and the
  // focused client must have read it first: a client that answers pings is pinged and the map
  // restored on its answer; any other gets a fixed grace.
  void restore() {
    if (bound_.empty()) return;
    XSync(display_, False);
    const Window target = ping_target(display_);
    if (target == None || !await_pong(display_, target, kX11PongWait)) std::this_thread::sleep_for(kX11RebindGrace);
    for (const int code : bound_) {
      XChangeKeyboardMapping(display_, code, per_, row_of_original(code), 1);
      std::copy(row_of_original(code), row_of_original(code) + per_, row_of(code));
    }
    bound_.clear();
    XSync(display_, False);
  }

 private:
  KeySym* row_of(int code) { return syms_.data() + static_cast<size_t>(code - min_) * static_cast<size_t>(per_); }
  const KeySym* row_of(int code) const {
    return syms_.data() + static_cast<size_t>(code - min_) * static_cast<size_t>(per_);
  }
  KeySym* row_of_original(int code) {
    return original_.data() + static_cast<size_t>(code - min_) * static_cast<size_t>(per_);
  }

  std::optional<KeyCode> level_of(KeySym keysym, int level) const {
    if (level >= per_ || syms_.empty()) return std::nullopt;
    for (int code = min_; code <= max_; ++code) {
      if (row_of(code)[level] == keysym) return static_cast<KeyCode>(code);
    }
    return std::nullopt;
  }

  Display* display_;
  int min_ = 0;
  int max_ = -1;
  int per_ = 0;
  std::vector<KeySym> syms_;
  std::vector<KeySym> original_;
  std::vector<int> spares_;
  std::vector<int> bound_;
  KeyCode shift_ = 0;
};

namespace {

constexpr std::string_view kNoKeymap = "could not read the X11 keyboard map";

std::string no_spare_text(std::uint32_t keysym) {
  char name[32];
  // Xlib names a Unicode keysym in a string it allocates and never frees: those are named here.
  const char* known = (keysym & 0xff000000U) == 0x01000000U ? nullptr : XKeysymToString(keysym);
  if (known == nullptr && (keysym & 0xff000000U) == 0x01000000U) {
    std::snprintf(name, sizeof name, "U+%04X", keysym & 0x00ffffffU);
  } else if (known == nullptr) {
    std::snprintf(name, sizeof name, "0x%x", keysym);
  }
  return std::string("the X11 keyboard map has no key for keysym ") + (known != nullptr ? known : name) +
         " and no spare keycode to bind it to";
}

void fake_key(Display* display, KeyCode code, bool down) {
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
}

// Presses or releases one key, with Shift_L around it for the second level: Shift goes down
// first and up last.
void send_stroke(Display* display, KeyCode code, bool shift, KeyCode shift_code, X11Press press) {
  if (press != X11Press::kUp) {
    if (shift) fake_key(display, shift_code, true);
    fake_key(display, code, true);
  }
  if (press != X11Press::kDown) {
    fake_key(display, code, false);
    if (shift) fake_key(display, shift_code, false);
  }
}

}  // namespace

Result<std::unique_ptr<X11InputSession>> X11InputSession::open() {
  TRY(auto display, X11OwnDisplay::open());
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  const bool has_xtest = XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor) != 0;
  if (display->lost()) return err(display->lost_text());
  if (!has_xtest) return err(std::string(kX11NoXTest));
  // Another client's server grab must not hold up synthesised input.
  XTestGrabControl(display->get(), True);
  return std::unique_ptr<X11InputSession>(new X11InputSession(std::move(display)));
}

X11InputSession::X11InputSession(std::unique_ptr<X11OwnDisplay> display) : display_(std::move(display)) {}

X11InputSession::~X11InputSession() = default;

Result<void> X11InputSession::finish(int error) {
  if (display_->lost()) return err(display_->lost_text());
  if (error != 0)
    return err("the X11 server refused synthesised input (" + x11_error_name(display_->get(), error) + ")");
  return ok();
}

Result<void> X11InputSession::move(std::int32_t x, std::int32_t y) {
  if (display_->lost()) return err(display_->lost_text());
  X11ErrorTrap trap(display_->get());
  XTestFakeMotionEvent(display_->get(), -1, protocol_coordinate(x), protocol_coordinate(y), CurrentTime);
  return finish(trap.finish_synced());
}

Result<void> X11InputSession::move_relative(std::int32_t dx, std::int32_t dy) {
  if (display_->lost()) return err(display_->lost_text());
  X11ErrorTrap trap(display_->get());
  XTestFakeRelativeMotionEvent(display_->get(), dx, dy, CurrentTime);
  return finish(trap.finish_synced());
}

Result<void> X11InputSession::warp(std::int32_t x, std::int32_t y) {
  if (display_->lost()) return err(display_->lost_text());
  Display* display = display_->get();
  X11ErrorTrap trap(display);
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, protocol_coordinate(x), protocol_coordinate(y));
  XTestFakeMotionEvent(display, -1, protocol_coordinate(x), protocol_coordinate(y), CurrentTime);
  return finish(trap.finish_synced());
}

Result<void> X11InputSession::button(unsigned number, X11Press press) {
  if (display_->lost()) return err(display_->lost_text());
  X11ErrorTrap trap(display_->get());
  if (press != X11Press::kUp) XTestFakeButtonEvent(display_->get(), number, True, CurrentTime);
  if (press != X11Press::kDown) XTestFakeButtonEvent(display_->get(), number, False, CurrentTime);
  TRY_VOID(finish(trap.finish_synced()));
  if (press != X11Press::kDown) await_button_up(number);
  return ok();
}

void X11InputSession::await_button_up(unsigned number) {
  // Buttons past 5 have no bit in the state.
  if (number < 1 || number > 5) return;
  const unsigned bit = Button1Mask << (number - 1);
  Display* display = display_->get();
  const auto deadline = std::chrono::steady_clock::now() + kX11ButtonUpWait;
  while (!display_->lost()) {
    const auto state = x11_query_pointer(display);
    if (!state || (state->buttons & bit) == 0 || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<void> X11InputSession::wheel(X11WheelAxis axis, std::int32_t lines) {
  if (display_->lost()) return err(display_->lost_text());
  const bool vertical = axis == X11WheelAxis::kVertical;
  const unsigned number = lines > 0 ? (vertical ? 5U : 7U) : (vertical ? 4U : 6U);
  const std::int64_t count = std::abs(static_cast<std::int64_t>(lines));
  X11ErrorTrap trap(display_->get());
  for (std::int64_t i = 0; i < count; ++i) {
    XTestFakeButtonEvent(display_->get(), number, True, CurrentTime);
    XTestFakeButtonEvent(display_->get(), number, False, CurrentTime);
  }
  return finish(trap.finish_synced());
}

Result<void> X11InputSession::key(std::uint32_t keysym, X11Press press) {
  if (display_->lost()) return err(display_->lost_text());
  Display* display = display_->get();
  X11ErrorTrap trap(display);
  std::optional<std::string> failure;
  {
    Keymap map(display);
    if (!map.ok()) {
      failure = std::string(kNoKeymap);
    } else if (const auto stroke = map.find(keysym)) {
      send_stroke(display, stroke->code, stroke->shift, map.shift(), press);
    } else {
      // A release goes to the spare keycode its press went to, and a held spare keycode is not
      // bound to anything else meanwhile.
      std::set<int> held;
      for (const auto& [sym, code] : held_spare_) held.insert(code);
      std::optional<int> preferred;
      if (const auto it = held_spare_.find(keysym); it != held_spare_.end()) preferred = it->second;
      if (const auto code = map.bind(keysym, held, preferred)) {
        send_stroke(display, *code, false, 0, press);
        if (press == X11Press::kDown) held_spare_[keysym] = *code;
        if (press == X11Press::kUp) held_spare_.erase(keysym);
      } else {
        failure = no_spare_text(keysym);
      }
    }
    map.restore();
  }
  const int error = trap.finish_synced();
  if (failure) return err(std::move(*failure));
  return finish(error);
}

Result<void> X11InputSession::type_text(std::string_view utf8) {
  std::vector<KeySym> keysyms;
  for (size_t pos = 0; pos < utf8.size();) {
    char32_t c = 0;
    const size_t length = decode_utf8(utf8, pos, c);
    if (length == 0) return err("the text to type is not valid UTF-8");
    keysyms.push_back(x11_keysym_for_character(c));
    pos += length;
  }
  if (display_->lost()) return err(display_->lost_text());
  Display* display = display_->get();
  X11ErrorTrap trap(display);
  std::optional<std::string> failure;
  {
    Keymap map(display);
    std::set<int> held;
    for (const auto& [sym, code] : held_spare_) held.insert(code);
    if (!map.ok()) failure = std::string(kNoKeymap);
    size_t at = 0;
    while (!failure && at < keysyms.size()) {
      // The missing keysyms of the longest stretch that fits the spare keycodes are bound up front:
      // a client reading the map for any key of the stretch sees them all, and the wait before
      // restoring is paid once per stretch, not per key.
      size_t end = at;
      std::vector<KeySym> missing;
      for (; end < keysyms.size(); ++end) {
        const KeySym keysym = keysyms[end];
        if (map.find(keysym) || std::find(missing.begin(), missing.end(), keysym) != missing.end()) continue;
        if (missing.size() + held.size() >= map.spare_count()) break;
        missing.push_back(keysym);
      }
      if (end == at) {
        failure = no_spare_text(static_cast<std::uint32_t>(keysyms[at]));
        break;
      }
      for (const KeySym keysym : missing) {
        if (!map.bind(keysym, held)) failure = no_spare_text(static_cast<std::uint32_t>(keysym));
      }
      for (; !failure && at < end; ++at) {
        const auto stroke = map.find(keysyms[at]);
        if (!stroke) {
          failure = no_spare_text(static_cast<std::uint32_t>(keysyms[at]));
          break;
        }
        send_stroke(display, stroke->code, stroke->shift, map.shift(), X11Press::kDownUp);
      }
      map.restore();
    }
  }
  const int error = trap.finish_synced();
  if (failure) return err(std::move(*failure));
  return finish(error);
}

}  // namespace velkor::x11
