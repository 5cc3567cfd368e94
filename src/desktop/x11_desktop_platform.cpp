/*
 * Implements the desktop platform on X11 by translating between the desktop's own types and those
 * of the x11 layer. One platform object holds a pool for lists, captures and pointer reads, a
 * window control for window requests, and a cursor object for hiding and showing the cursor. Input
 * goes another way: each input session is opened apart from the pool and owned by its caller, and
 * keys are turned into keysyms before they are sent. Errors from the x11 layer are handed up, not
 * handled here.
 */
#include "desktop/x11_desktop_platform.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <string>
#include <utility>

#include "desktop/desktop_texts.h"
#include "x11/x11_cursor.h"
#include "x11/x11_display.h"
#include "x11/x11_input.h"
#include "x11/x11_window_control.h"

namespace velkor::desktop {
namespace {

// Modifiers map to the left-hand key, and the command key to the left Super key. X names the page
// keys XK_Prior for up and XK_Next for down. The media and volume keys come from the XF86 keysym
// header. The 0 after the switch is reached only by a value outside the enumerators listed.
std::uint32_t named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::kAlt:
      return XK_Alt_L;
    case NamedKey::kBackspace:
      return XK_BackSpace;
    case NamedKey::kCapsLock:
      return XK_Caps_Lock;
    case NamedKey::kCommand:
      return XK_Super_L;
    case NamedKey::kControl:
      return XK_Control_L;
    case NamedKey::kDelete:
      return XK_Delete;
    case NamedKey::kDown:
      return XK_Down;
    case NamedKey::kEnd:
      return XK_End;
    case NamedKey::kEscape:
      return XK_Escape;
    case NamedKey::kHome:
      return XK_Home;
    case NamedKey::kLeft:
      return XK_Left;
    case NamedKey::kMediaNext:
      return XF86XK_AudioNext;
    case NamedKey::kMediaPlayPause:
      return XF86XK_AudioPlay;
    case NamedKey::kMediaPrevious:
      return XF86XK_AudioPrev;
    case NamedKey::kPageDown:
      return XK_Next;
    case NamedKey::kPageUp:
      return XK_Prior;
    case NamedKey::kReturn:
      return XK_Return;
    case NamedKey::kRight:
      return XK_Right;
    case NamedKey::kShift:
      return XK_Shift_L;
    case NamedKey::kSpace:
      return XK_space;
    case NamedKey::kTab:
      return XK_Tab;
    case NamedKey::kUp:
      return XK_Up;
    case NamedKey::kVolumeDown:
      return XF86XK_AudioLowerVolume;
    case NamedKey::kVolumeMute:
      return XF86XK_AudioMute;
    case NamedKey::kVolumeUp:
      return XF86XK_AudioRaiseVolume;
  }
  return 0;
}

// F1 to F35 are consecutive keysyms.
constexpr int kMaxFunctionKey = 35;

Result<std::uint32_t> keysym_of(const DesktopKey& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return named_keysym(*named);
  if (const auto* function = std::get_if<FunctionKey>(&key)) {
    // Without this test the sum below would run into neighbouring keysyms: F36 would come out as
    // XK_Shift_L, which directly follows XK_F35.
    if (function->number < 1 || function->number > kMaxFunctionKey) {
      return err("there is no X11 key F" + std::to_string(function->number));
    }
    // F1 adds nothing and F5 adds 4, giving XK_F5.
    return static_cast<std::uint32_t>(XK_F1 + (function->number - 1));
  }
  return x11::x11_keysym_for_character(std::get<char32_t>(key));
}

x11::X11Press x11_press(PressDirection direction) {
  switch (direction) {
    case PressDirection::kPress:
      return x11::X11Press::kDown;
    case PressDirection::kRelease:
      return x11::X11Press::kUp;
    case PressDirection::kClick:
      return x11::X11Press::kDownUp;
  }
  // Reached only by a value outside the enumerators listed, which is treated as a full click and
  // so asks for a release as well.
  return x11::X11Press::kDownUp;
}

// Input over the XTEST session of its own connection.
class X11Input final : public InputSession {
 public:
  explicit X11Input(std::unique_ptr<x11::X11InputSession> session) : session_(std::move(session)) {}

  Result<void> move_pointer(std::int32_t x, std::int32_t y) override { return session_->move(x, y); }
  Result<void> move_pointer_relative(std::int32_t dx, std::int32_t dy) override {
    return session_->move_relative(dx, dy);
  }
  Result<void> warp_pointer(std::int32_t x, std::int32_t y) override { return session_->warp(x, y); }
  Result<void> button(PointerButton button, PressDirection direction) override {
    // X numbers the buttons 1 left, 2 middle and 3 right; a value that is neither left nor middle
    // is sent as 3.
    const unsigned number = button == PointerButton::kLeft ? 1U : button == PointerButton::kMiddle ? 2U : 3U;
    return session_->button(number, x11_press(direction));
  }
  Result<void> scroll(ScrollAxis axis, std::int32_t lines) override {
    return session_->wheel(
        axis == ScrollAxis::kVertical ? x11::X11WheelAxis::kVertical : x11::X11WheelAxis::kHorizontal, lines);
  }
  Result<void> type_text(const std::string& text) override { return session_->type_text(text); }
  Result<void> key(const DesktopKey& key, PressDirection direction) override {
    // A key without a keysym returns here, before the session is asked to send something.
    TRY(const std::uint32_t keysym, keysym_of(key));
    return session_->key(keysym, x11_press(direction));
  }

 private:
  std::unique_ptr<x11::X11InputSession> session_;
};

// Taken by value and moved from, so the pixel buffer can change owner without being copied.
RgbaImage to_rgba_image(x11::X11Image image) { return RgbaImage{image.width, image.height, std::move(image.pixels)}; }

class X11DesktopPlatform final : public DesktopPlatform {
 public:
  Result<std::vector<PlatformMonitor>> monitors() override {
    TRY(auto listed, pool_.monitors());
    std::vector<PlatformMonitor> out;
    out.reserve(listed.size());
    for (const auto& m : listed) {
      out.push_back(PlatformMonitor{m.id, m.rect.x, m.rect.y, m.rect.width, m.rect.height, m.primary});
    }
    return out;
  }

  Result<RgbaImage> capture_monitor(const PlatformMonitor& monitor) override {
    // The monitor is captured by the rectangle in its record, not by its id, so the record should
    // come from a recent listing.
    TRY(auto image, pool_.capture(x11::X11Rect{monitor.x, monitor.y, monitor.width, monitor.height}));
    return to_rgba_image(std::move(image));
  }

  Result<std::vector<PlatformWindow>> windows() override {
    TRY(auto listed, pool_.windows());
    std::vector<PlatformWindow> out;
    out.reserve(listed.size());
    // The loop variable is not const because the title and owner name are moved out; the listed
    // entries are spent afterwards.
    for (auto& w : listed) {
      PlatformWindow window;
      window.number = w.id;
      window.title = std::move(w.title);
      window.owner_name = std::move(w.owner_name);
      window.owner_pid = w.pid;
      window.x = w.frame.x;
      window.y = w.frame.y;
      window.width = w.frame.width;
      window.height = w.frame.height;
      window.minimized = w.minimized;
      window.focused = w.focused;
      window.monitor_id = w.monitor_id;
      out.push_back(std::move(window));
    }
    return out;
  }

  Result<PlacedImage> capture_window(std::uint64_t number) override {
    TRY(auto placed, pool_.capture_window(number));
    return PlacedImage{placed.rect.x, placed.rect.y, to_rgba_image(std::move(placed.image))};
  }

  Result<Point> pointer_position() override {
    TRY(const auto position, pool_.pointer());
    return Point{static_cast<double>(position.first), static_cast<double>(position.second)};
  }

  Result<std::unique_ptr<InputSession>> open_input_session() override {
    TRY(auto session, x11::X11InputSession::open());
    return std::unique_ptr<InputSession>(std::make_unique<X11Input>(std::move(session)));
  }

  DisplayAccess access() override {
    const auto access = pool_.access();
    // Input is reported as available only while the display is open as well, whatever the xtest
    // flag says on its own.
    return DisplayAccess{access.open, access.open && access.xtest};
  }

  Result<void> activate_window(std::uint64_t number) override { return windows_.activate(number); }
  Result<std::optional<std::uint64_t>> active_window() override { return windows_.active(); }
  Result<void> close_window(std::uint64_t number) override { return windows_.close(number); }
  Result<void> minimize_window(std::uint64_t number) override { return windows_.minimize(number); }

  Result<void> hide_system_cursor() override { return cursor_.hide(); }
  Result<void> show_system_cursor() override { return cursor_.show(); }

 private:
  x11::X11Pool pool_;
  x11::X11WindowControl windows_;
  x11::X11CursorVisibility cursor_;
};

}  // namespace

// Each call builds a separate platform with its own pool, window control and cursor object, so
// callers that should share them must share the returned pointer.
std::shared_ptr<DesktopPlatform> make_x11_platform() { return std::make_shared<X11DesktopPlatform>(); }

}  // namespace velkor::desktop
