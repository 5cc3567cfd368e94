/*
 * Reads monitors, windows, the pointer and screen pixels from an X11 server, and supplies the
 * error trap and the query helpers that other X11 code shares. An X11Pool call takes an idle or
 * new connection, runs one X11Connection method on it and hands it back; a lost one empties the
 * pool instead. Process-wide handlers send a protocol error to the trap of the thread it arrives
 * on and turn a broken connection into a flag. Xlib calls on a lost connection still return, so
 * methods check lost() before they trust what they read.
 */
#include "x11/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

namespace velkor::x11 {
namespace {

// A variable set to the empty string counts as unset, so an empty DISPLAY is reported as no
// display and is not handed to XOpenDisplay.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::string display_name() {
  const char* value = std::getenv("DISPLAY");
  return value == nullptr ? std::string() : std::string(value);
}

std::string hex_id(std::uint64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
  return text;
}

// ---- Error handling shared by every connection of the process ----

// The X error a trap on this thread is waiting for: the first error on that display is kept.
struct TrapState {
  // Null means that no trap is set on this thread.
  Display* display = nullptr;
  int code = 0;
};
// Per thread, because Xlib calls the error handler on the thread that reads the error. A trap
// therefore has to be set, used and finished on one thread, and traps of other threads do not see
// its code.
thread_local TrapState t_trap;

std::mutex g_handlers_mutex;
// Lets the process-wide handlers tell the connections opened here from those of a toolkit in the
// same process.
std::set<Display*> g_our_displays;  // guarded by g_handlers_mutex
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

bool is_ours(Display* display) {
  std::lock_guard lock(g_handlers_mutex);
  return g_our_displays.count(display) != 0;
}

// Looks for a taker in order: the trap of this thread if it watches this display, then silence for
// our other displays, then the handler that was installed before ours.
int on_x_error(Display* display, XErrorEvent* event) {
  if (t_trap.display == display) {
    // A later error is often a consequence of the first, so it does not overwrite the code.
    if (t_trap.code == 0) t_trap.code = event->error_code;
    return 0;
  }
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_handlers_mutex);
    // An error of our own outside a trap (a reply nobody waits for) must not end the process.
    if (g_our_displays.count(display) != 0) return 0;
    // Copied under the lock and called after its release, so a foreign handler that comes back
    // into this code does not deadlock on the mutex.
    previous = g_previous_error;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
  // Our connections return here so their exit handler marks them lost instead of exiting.
  if (is_ours(display)) return 0;
  // For a foreign display, Xlib goes on to that display's exit handler when this returns, which by
  // default ends the process.
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_handlers_mutex);
    previous = g_previous_io;
  }
  return previous != nullptr ? previous(display) : 0;
}

// `lost` is the address registered with XSetIOErrorExitHandler, so the flag must stay where it is
// for as long as the display is open.
void on_io_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// Installs the process-wide handlers (again when a toolkit replaced them), keeping the previous
// ones for the displays that are not ours.
void install_handlers() {
  std::lock_guard lock(g_handlers_mutex);
  XErrorHandler previous_error = XSetErrorHandler(on_x_error);
  // Getting our own handler back means it was still installed. Storing it as the previous one
  // would make on_x_error call itself without end.
  if (previous_error != on_x_error) g_previous_error = previous_error;
  XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
  if (previous_io != on_io_error) g_previous_io = previous_io;
}

std::string error_name(Display* display, int code) { return x11_error_name(display, code); }

// Bits of a colour mask: where it starts and how wide it is.
struct MaskShift {
  int shift = 0;
  int bits = 0;
};

// Counts the zero bits below the mask, then the ones in it: 0x7e0 gives shift 5 and 6 bits. A zero
// mask returns early, since the first loop would never find a set bit.
MaskShift mask_shift(unsigned long mask) {
  MaskShift m;
  if (mask == 0) return m;
  while ((mask & 1UL) == 0) {
    mask >>= 1;
    ++m.shift;
  }
  while ((mask & 1UL) != 0) {
    mask >>= 1;
    ++m.bits;
  }
  return m;
}

// Brings one colour to 8 bits. Wide channels drop their low bits (10 bits: 512 >> 2 = 128); narrow
// ones are scaled (5 bits: 16 * 255 / 31 = 131, and 31 gives 255). A channel without a mask is 0.
std::uint8_t channel(unsigned long pixel, const MaskShift& m) {
  if (m.bits == 0) return 0;
  const unsigned long value = (pixel >> m.shift) & ((1UL << m.bits) - 1);
  if (m.bits >= 8) return static_cast<std::uint8_t>(value >> (m.bits - 8));
  // Narrow channels are stretched to the full 0-255 range.
  return static_cast<std::uint8_t>((value * 255UL) / ((1UL << m.bits) - 1));
}

// Converts to tightly packed red, green, blue, alpha bytes with alpha at 255. Source rows are
// stepped by bytes_per_line, which may include padding, so they must not be copied as one block.
X11Image to_rgba(XImage* image, const Visual* visual) {
  X11Image out;
  out.width = static_cast<std::uint32_t>(image->width);
  out.height = static_cast<std::uint32_t>(image->height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  const unsigned long red_mask = visual->red_mask;
  const unsigned long green_mask = visual->green_mask;
  const unsigned long blue_mask = visual->blue_mask;
  std::uint8_t* dst = out.pixels.data();
  // With host and image both little-endian, a word copied from the image is the pixel value
  // itself, so the masks can be applied without XGetPixel. Other layouts take the slower loop
  // further down.
  if (std::endian::native == std::endian::little && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
      red_mask == 0xff0000 && green_mask == 0xff00 && blue_mask == 0xff) {
    // The common 24-bit depth layout: bytes blue, green, red, pad. Whole words swap red and
    // blue and set alpha, straight from the image into the output, which the compiler turns into
    // vector code.
    const size_t row_bytes = static_cast<size_t>(out.width) * 4;
    for (int y = 0; y < image->height; ++y) {
      const char* src = image->data + static_cast<size_t>(y) * static_cast<size_t>(image->bytes_per_line);
      std::uint8_t* row = dst + static_cast<size_t>(y) * row_bytes;
      for (size_t x = 0; x < row_bytes; x += 4) {
        std::uint32_t p = 0;
        // memcpy reads the word without needing the row to be aligned for 32-bit access.
        std::memcpy(&p, src + x, 4);
        // The pixel 0x00112233 becomes 0xff332211, which lies in memory as 11 22 33 ff: red,
        // green, blue, alpha.
        p = ((p >> 16) & 0xffU) | (p & 0xff00U) | ((p & 0xffU) << 16) | 0xff000000U;
        std::memcpy(row + x, &p, 4);
      }
    }
    return out;
  }
  const MaskShift r = mask_shift(red_mask);
  const MaskShift g = mask_shift(green_mask);
  const MaskShift b = mask_shift(blue_mask);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x, dst += 4) {
      // XGetPixel deals with the image's byte order and pixel size, so the masks are all that is
      // needed here.
      const unsigned long pixel = XGetPixel(image, x, y);
      dst[0] = channel(pixel, r);
      dst[1] = channel(pixel, g);
      dst[2] = channel(pixel, b);
      dst[3] = 255;
    }
  }
  return out;
}

// The items of a window's property of the given type and format, or none when it is absent, of
// another type or format, or unreadable (as for a window that has gone). Xlib hands 32-bit items
// over as longs.
template <class Item>
std::vector<Item> property_items(Display* display, Window window, Atom property, Atom type, int format) {
  std::vector<Item> out;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  X11ErrorTrap trap(display);
  // The length counts 32-bit units, so up to 4 MiB are read and a longer property is cut to its
  // beginning.
  const int status = XGetWindowProperty(display, window, property, 0, 1L << 20, False, type, &actual_type,
                                        &actual_format, &count, &after, &data);
  const int error = trap.finish();
  // A property of another type still returns Success, with its real type and no items, so the type
  // and format have to be compared as well. Reading items of another format through Item would
  // misread the buffer.
  if (status == Success && error == 0 && data != nullptr && actual_format == format && actual_type == type) {
    const auto* items = reinterpret_cast<const Item*>(data);
    out.assign(items, items + count);
  }
  // Xlib may allocate a buffer even for a property without items, so it is freed whether or not
  // the items were used.
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

// ---- One connection ----

class X11Connection {
 public:
  static Result<std::unique_ptr<X11Connection>> open() {
    if (!env_set("DISPLAY")) return err(x11_no_display_cause());
    // Installed before the display is used, because Xlib's default handler ends the process on a
    // protocol error.
    install_handlers();
    const std::string name = display_name();
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return err(std::string(kX11CannotOpenDisplayPrefix) + name);
    return std::unique_ptr<X11Connection>(new X11Connection(display, name));
  }

  ~X11Connection() {
    // The segment goes first: detaching it sends a request, which needs the display still open.
    release_shm();
    XCloseDisplay(display_);
    std::lock_guard lock(g_handlers_mutex);
    g_our_displays.erase(display_);
  }
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  bool lost() const { return lost_.load(); }
  const std::string& name() const { return name_; }
  std::string lost_text() const { return "lost the connection to X11 display " + name_; }

  // Whether a connection kept idle is still good: an idle one expects nothing from the server, so
  // anything to read (an end of file above all) is looked at through Xlib, which notices a loss.
  bool still_good() {
    if (lost()) return false;
    pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
    // The poll does not wait, so a quiet connection costs no round trip. True throws away the
    // events that were read, which nothing here handles.
    if (::poll(&pfd, 1, 0) > 0) XSync(display_, True);
    return !lost();
  }

  Result<std::vector<X11Monitor>> monitors() {
    std::vector<X11Monitor> out;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // XRRGetMonitors came with RandR 1.5, so a server that answers 1.4 takes the fallback below.
    if (XRRQueryExtension(display_, &event_base, &error_base) && XRRQueryVersion(display_, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
      int count = 0;
      XRRMonitorInfo* list = XRRGetMonitors(display_, root_, True, &count);
      if (lost()) return err(lost_text());
      for (int i = 0; list != nullptr && i < count; ++i) {
        const XRRMonitorInfo& info = list[i];
        if (info.width <= 0 || info.height <= 0) continue;
        out.push_back(X11Monitor{
            static_cast<std::uint32_t>(info.name),
            X11Rect{info.x, info.y, static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.height)},
            info.primary != 0});
      }
      if (list != nullptr) XRRFreeMonitors(list);
    }
    if (lost()) return err(lost_text());
    // Without RandR monitors the whole root counts as one primary monitor with id 0, so a
    // successful result is never empty.
    if (out.empty()) out.push_back(X11Monitor{0, root_rect(), true});
    return out;
  }

  X11Rect root_rect() const {
    return X11Rect{0, 0, static_cast<std::uint32_t>(DisplayWidth(display_, screen_)),
                   static_cast<std::uint32_t>(DisplayHeight(display_, screen_))};
  }

  // Takes pixels through shared memory where that works and through plain requests otherwise. A
  // refused shared capture is repeated as a plain one in the same call, so the caller notices no
  // difference.
  Result<X11Image> capture(const X11Rect& rect) {
    const X11Rect root = root_rect();
    const X11Rect part = x11_intersect(rect, root);
    // The rectangle must lie wholly on the root. On a root 1920 wide, x 1900 with width 100
    // intersects to width 20 and is turned down, since the server would refuse to read past the
    // edge.
    if (part.width != rect.width || part.height != rect.height || rect.width == 0 || rect.height == 0) {
      return err("the rectangle to capture does not lie on the X11 screen");
    }
    // Other visual classes store an index into a colour map, and the colour masks that to_rgba
    // relies on mean nothing there.
    if (visual_->c_class != TrueColor && visual_->c_class != DirectColor) {
      return err("the X11 root window's visual is not TrueColor");
    }
    if (use_shm_ && ensure_shm(root)) {
      if (auto image = capture_shm(rect)) return std::move(*image);
      if (lost()) return err(lost_text());
      // The server refused the shared segment: plain requests from now on.
      release_shm();
      use_shm_ = false;
    }
    return capture_plain(rect);
  }

  // Lists windows topmost first and then marks the focused ones and finds their monitors. With a
  // window manager the order and the active window come from its root properties; without one they
  // come from the root's children and the input focus.
  Result<std::vector<X11Window>> windows() {
    TRY(const auto monitors_list, monitors());
    const bool managed = x11_window_manager_running(display_);
    std::vector<Window> order;
    if (managed) {
      const auto stacking = cardinals(root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
      // The property runs from bottom to top, hence the reverse walk.
      for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) order.push_back(static_cast<Window>(*it));
    } else {
      order = viewable_root_children();
    }
    if (lost()) return err(lost_text());

    // Who has the foreground: the active window's application, or the input focus without a manager.
    Window active = None;
    if (managed) {
      const auto value = cardinals(root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
      if (!value.empty()) active = static_cast<Window>(value[0]);
    } else {
      active = static_cast<Window>(x11_focus_top_level(display_));
    }

    std::vector<X11Window> out;
    for (const Window window : order) {
      auto info = describe(window);
      if (!info) continue;  // gone between the list and the read, or not a window to list
      out.push_back(std::move(*info));
    }
    if (lost()) return err(lost_text());

    // Points into out, which must not grow from here on.
    const X11Window* active_info = nullptr;
    for (const auto& w : out) {
      if (w.id == active) active_info = &w;
    }
    std::uint32_t active_pid = 0;
    std::string active_class;
    if (active_info != nullptr) {
      active_pid = active_info->pid;
      active_class = window_class(static_cast<Window>(active_info->id));
    } else if (managed && active != None) {
      // The active window may be missing from the list, as describe() leaves out docks and
      // desktops. Its pid and class are then read from the window itself, so other windows of that
      // application are still marked.
      active_pid = window_pid(active);
      active_class = window_class(active);
    }
    for (auto& w : out) {
      // Under a manager the focus belongs to an application: if the active window has pid 500,
      // each listed window with pid 500 is focused. The class stands in when the pid is unknown,
      // and the id alone when both are.
      if (!managed) {
        w.focused = w.id == active;
      } else if (active_pid != 0) {
        w.focused = w.pid == active_pid;
      } else if (!active_class.empty()) {
        w.focused = window_class(static_cast<Window>(w.id)) == active_class;
      } else {
        w.focused = active != None && w.id == active;
      }
      // A window belongs to the monitor that holds its centre: x 1900 with width 100 has its
      // centre at 1950, on a monitor that starts at 1920. The sums are made in 64 bits so that
      // they cannot overflow. On overlapping monitors the first one wins, and a centre off all of
      // them leaves monitor_id unset.
      const std::int64_t cx = static_cast<std::int64_t>(w.frame.x) + w.frame.width / 2;
      const std::int64_t cy = static_cast<std::int64_t>(w.frame.y) + w.frame.height / 2;
      for (const auto& m : monitors_list) {
        if (cx >= m.rect.x && cx < static_cast<std::int64_t>(m.rect.x) + m.rect.width && cy >= m.rect.y &&
            cy < static_cast<std::int64_t>(m.rect.y) + m.rect.height) {
          w.monitor_id = m.id;
          break;
        }
      }
    }
    if (lost()) return err(lost_text());
    return out;
  }

  // Captures the part of the window's frame that lies on the screen and returns that part's
  // rectangle with it: a frame at x -10 with width 300 yields x 0, width 290. The pixels come from
  // the root, so windows lying over this one show up in the image.
  Result<X11Pool::PlacedCapture> capture_window(std::uint64_t id) {
    TRY(const X11Rect frame, window_frame(static_cast<Window>(id)));
    const X11Rect part = x11_intersect(frame, root_rect());
    if (part.width == 0 || part.height == 0) return err("X11 window " + hex_id(id) + " lies wholly off the screen");
    TRY(auto image, capture(part));
    return X11Pool::PlacedCapture{part, std::move(image)};
  }

  Result<std::pair<std::int32_t, std::int32_t>> pointer() {
    const auto state = x11_query_pointer(display_);
    if (lost()) return err(lost_text());
    if (!state) return err("the pointer is not on the X11 screen");
    return std::make_pair(state->x, state->y);
  }

  // False both without the extension and on a lost connection, so a caller that must tell them
  // apart checks lost() too.
  bool has_xtest() {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0 && !lost();
  }

 private:
  X11Connection(Display* display, std::string name) : display_(display), name_(std::move(name)) {
    {
      std::lock_guard lock(g_handlers_mutex);
      g_our_displays.insert(display_);
    }
    // Replaces, for this display, the default exit handler, which would end the process when the
    // connection breaks.
    XSetIOErrorExitHandler(display_, on_io_exit, &lost_);
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    visual_ = DefaultVisual(display_, screen_);
    depth_ = DefaultDepth(display_, screen_);
    // This tells that the extension exists, not that the server can reach our memory. A remote
    // server may offer it and still refuse the attach, which ensure_shm finds out.
    use_shm_ = XShmQueryExtension(display_) != 0;
  }

  // An atom keeps its value for as long as the server runs, so a name costs one round trip per
  // connection. False has the server create a name it does not know yet.
  Atom atom(const char* name) {
    auto it = std::find_if(atoms_.begin(), atoms_.end(), [&](const auto& a) { return a.first == name; });
    if (it != atoms_.end()) return it->second;
    const Atom value = XInternAtom(display_, name, False);
    atoms_.emplace_back(name, value);
    return value;
  }

  // A 32-bit property as numbers; empty when absent or unreadable.
  std::vector<unsigned long> cardinals(Window window, Atom property, Atom type) {
    return x11_cardinals(display_, window, property, type);
  }

  std::string utf8_property(Window window, Atom property) {
    const auto bytes = property_items<char>(display_, window, property, atom("UTF8_STRING"), 8);
    return std::string(bytes.begin(), bytes.end());
  }

  // WM_NAME in whatever encoding the client chose (STRING, UTF8_STRING, COMPOUND_TEXT), as UTF-8.
  std::string legacy_name(Window window) {
    std::string out;
    XTextProperty text{};
    X11ErrorTrap trap(display_);
    const Status got = XGetWMName(display_, window, &text);
    const int error = trap.finish();
    if (got == 0 || error != 0 || text.value == nullptr) return out;
    char** list = nullptr;
    int count = 0;
    // A negative result is a failure, while a positive one counts characters that could not be
    // converted and still comes with a usable list.
    if (Xutf8TextPropertyToTextList(display_, &text, &list, &count) >= Success && list != nullptr) {
      for (int i = 0; i < count; ++i) out += list[i];
      XFreeStringList(list);
    } else if (text.encoding == XA_STRING) {
      out.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    }
    XFree(text.value);
    return out;
  }

  // WM_CLASS: the class, else the instance.
  std::string window_class(Window window) {
    // Zeroed first, so the frees below are right even when the property is absent and Xlib fills
    // in nothing.
    XClassHint hint{};
    X11ErrorTrap trap(display_);
    const Status got = XGetClassHint(display_, window, &hint);
    const int error = trap.finish();
    std::string out;
    if (got != 0 && error == 0) {
      if (hint.res_class != nullptr && *hint.res_class != '\0') {
        out = hint.res_class;
      } else if (hint.res_name != nullptr) {
        out = hint.res_name;
      }
    }
    if (hint.res_class != nullptr) XFree(hint.res_class);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    return out;
  }

  // 0 when the window does not state its process; callers take 0 as unknown.
  std::uint32_t window_pid(Window window) {
    const auto value = cardinals(window, atom("_NET_WM_PID"), XA_CARDINAL);
    return value.empty() ? 0 : static_cast<std::uint32_t>(value[0]);
  }

  // Without a window manager nobody publishes a window list, so the visible children of the root
  // stand in for it.
  std::vector<Window> viewable_root_children() {
    std::vector<Window> out;
    Window root_return = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    X11ErrorTrap trap(display_);
    const Status got = XQueryTree(display_, root_, &root_return, &parent, &children, &count);
    trap.finish();
    if (got == 0) return out;
    // Bottom to top from the server; the list reads top first.
    for (unsigned int i = count; i > 0; --i) {
      const Window child = children[i - 1];
      XWindowAttributes attributes{};
      X11ErrorTrap child_trap(display_);
      const Status read = XGetWindowAttributes(display_, child, &attributes);
      // A child may be destroyed after the tree was read; its error is trapped and the child
      // skipped.
      if (child_trap.finish() != 0 || read == 0) continue;
      // Override-redirect windows are the ones that ask a manager to leave them alone, such as
      // menus and tooltips, and do not belong in the list.
      if (attributes.map_state == IsViewable && !attributes.override_redirect) out.push_back(child);
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  // The client's geometry in root coordinates widened by _NET_FRAME_EXTENTS; an error when the
  // window is gone.
  Result<X11Rect> window_frame(Window window) {
    Window geometry_root = None;
    Window child = None;
    int parent_x = 0;
    int parent_y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border_width = 0;
    unsigned int depth = 0;
    int x = 0;
    int y = 0;
    X11ErrorTrap trap(display_);
    const Status read =
        XGetGeometry(display_, window, &geometry_root, &parent_x, &parent_y, &width, &height, &border_width, &depth);
    // The geometry's own position is relative to the parent, which is often the manager's
    // decoration, so the window's origin is translated to the root instead.
    const Bool translated = read != 0 ? XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child) : False;
    const int error = trap.finish();
    if (lost()) return err(lost_text());
    if (error != 0 || read == 0 || !translated) {
      return err("X11 window " + hex_id(window) + " is not available (" +
                 (error != 0 ? error_name(display_, error) : std::string("no geometry")) + ")");
    }
    std::int64_t left = 0;
    std::int64_t right = 0;
    std::int64_t top = 0;
    std::int64_t bottom = 0;
    const auto extents = cardinals(window, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    // The property's order is left, right, top, bottom.
    if (extents.size() >= 4) {
      left = static_cast<std::int64_t>(extents[0]);
      right = static_cast<std::int64_t>(extents[1]);
      top = static_cast<std::int64_t>(extents[2]);
      bottom = static_cast<std::int64_t>(extents[3]);
    }
    // A window manager's reparenting leaves the client without a border; one without a manager
    // may have one, which is part of what shows.
    const std::int64_t border = border_width;
    X11Rect frame;
    // The translated origin lies inside the border, so the border and the extents are both taken
    // off. With x 105, width 800, no border and 5 on either side, the frame starts at 100 and is
    // 810 wide.
    frame.x = static_cast<std::int32_t>(x - border - left);
    frame.y = static_cast<std::int32_t>(y - border - top);
    frame.width = static_cast<std::uint32_t>(width + 2 * border + left + right);
    frame.height = static_cast<std::uint32_t>(height + 2 * border + top + bottom);
    return frame;
  }

  // Gathers what is known of one window. Nothing comes back when the window has gone or is a
  // desktop or dock; other missing properties leave their fields empty or 0.
  std::optional<X11Window> describe(Window window) {
    auto frame = window_frame(window);
    if (!frame) return std::nullopt;
    X11Window info;
    info.id = window;
    info.frame = *frame;
    info.title = utf8_property(window, atom("_NET_WM_NAME"));
    if (info.title.empty()) info.title = legacy_name(window);
    info.pid = window_pid(window);
    info.owner_name = window_class(window);
    // The process name is the last resort for an owner, for windows that set a pid but no class.
    if (info.owner_name.empty() && info.pid != 0) info.owner_name = process_comm(info.pid);
    const auto state = cardinals(window, atom("_NET_WM_STATE"), XA_ATOM);
    const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
    info.minimized = std::find(state.begin(), state.end(), hidden) != state.end();
    if (!info.minimized) {
      const Atom wm_state = atom("WM_STATE");
      // WM_STATE is its own property type, hence the atom twice; its first item is the state.
      const auto icccm = cardinals(window, wm_state, wm_state);
      info.minimized = !icccm.empty() && icccm[0] == IconicState;
    }
    // Panels and the desktop's own background are not windows to list, whoever stacks them.
    const auto types = cardinals(window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    const Atom desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    const Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    for (const auto type : types) {
      if (type == desktop || type == dock) return std::nullopt;
    }
    return info;
  }

  // Empty when the process has ended or cannot be read, as getline then leaves the line untouched.
  static std::string process_comm(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    std::getline(in, line);
    return line;
  }

  // One shared segment the size of the root, attached once per connection.
  bool ensure_shm(const X11Rect& root) {
    // Four bytes for each pixel of the root, 8,294,400 for 1920 by 1080. A capture lies within the
    // root, so its image fits and the segment can be reused.
    const size_t needed = static_cast<size_t>(root.width) * root.height * 4;
    if (shm_attached_ && shm_size_ >= needed) return true;
    release_shm();
    shm_.shmid = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // shmat reports failure as -1, not null. The address is set back to null because release_shm
    // takes null to mean that there is no segment.
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      shm_.shmaddr = nullptr;
      return false;
    }
    // The server writes the pixels into the segment, so it needs more than read access.
    shm_.readOnly = False;
    X11ErrorTrap trap(display_);
    const Status attached = XShmAttach(display_, &shm_);
    // The attach has no reply. The sync brings a refusal in now and lets the server attach before
    // the segment is marked for removal below.
    const int error = trap.finish_synced();
    // Removed at once: it stays while the server and we are attached, and goes with us whatever
    // the way we end.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (attached == 0 || error != 0 || lost()) {
      shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
      // A refusal by the server turns shared memory off for this connection, whereas a failed
      // shmget or shmat leaves it on and is tried again at the next capture.
      use_shm_ = false;
      return false;
    }
    shm_attached_ = true;
    shm_size_ = needed;
    return true;
  }

  void release_shm() {
    if (shm_.shmaddr == nullptr) return;
    // A lost display can take no request, so just our own mapping is undone.
    if (shm_attached_ && !lost()) {
      XShmDetach(display_, &shm_);
      XSync(display_, False);
    }
    shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    shm_attached_ = false;
    shm_size_ = 0;
  }

  std::optional<X11Image> capture_shm(const X11Rect& rect) {
    // Makes an image header over the segment without copying or allocating pixels. It is as large
    // as the rectangle, not as the segment.
    XImage* image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, shm_.shmaddr, &shm_,
                                    rect.width, rect.height);
    if (image == nullptr) return std::nullopt;
    X11ErrorTrap trap(display_);
    const Bool got = XShmGetImage(display_, root_, image, rect.x, rect.y, AllPlanes);
    const int error = trap.finish();
    std::optional<X11Image> out;
    // The pixels are copied out here, because the next capture writes over the same segment.
    if (got && error == 0 && !lost()) out = to_rgba(image, visual_);
    image->data = nullptr;  // the segment is ours, not the image's
    XDestroyImage(image);
    return out;
  }

  // The pixels travel through the connection into memory that Xlib allocates, so the image is
  // destroyed together with its data on each way out.
  Result<X11Image> capture_plain(const X11Rect& rect) {
    X11ErrorTrap trap(display_);
    XImage* image = XGetImage(display_, root_, rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap);
    const int error = trap.finish();
    if (lost()) {
      if (image != nullptr) XDestroyImage(image);
      return err(lost_text());
    }
    if (image == nullptr || error != 0) {
      if (image != nullptr) XDestroyImage(image);
      return err("X11 GetImage of the root window failed" +
                 (error != 0 ? " (" + error_name(display_, error) + ")" : std::string()));
    }
    X11Image out = to_rgba(image, visual_);
    XDestroyImage(image);
    return out;
  }

  Display* display_;
  std::string name_;
  std::atomic<bool> lost_{false};
  int screen_ = 0;
  Window root_ = None;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool use_shm_ = false;
  bool shm_attached_ = false;
  size_t shm_size_ = 0;
  // A null shmaddr means that no segment is held.
  XShmSegmentInfo shm_{};
  std::vector<std::pair<std::string, Atom>> atoms_;
};

// ---- Connections of their owners' own, and the error trap ----

struct X11OwnDisplay::LostFlag {
  // Xlib keeps the address of this flag, so it must outlive the open display. The destructor
  // closes the display in its body, before members are destroyed.
  std::atomic<bool> lost{false};
};

Result<std::unique_ptr<X11OwnDisplay>> X11OwnDisplay::open() {
  if (!env_set("DISPLAY")) return err(x11_no_display_cause());
  install_handlers();
  const std::string name = display_name();
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return err(std::string(kX11CannotOpenDisplayPrefix) + name);
  return std::unique_ptr<X11OwnDisplay>(new X11OwnDisplay(display, name));
}

X11OwnDisplay::X11OwnDisplay(_XDisplay* display, std::string name)
    : display_(display), name_(std::move(name)), lost_(std::make_unique<LostFlag>()) {
  {
    std::lock_guard lock(g_handlers_mutex);
    g_our_displays.insert(display_);
  }
  XSetIOErrorExitHandler(display_, on_io_exit, &lost_->lost);
}

X11OwnDisplay::~X11OwnDisplay() {
  XCloseDisplay(display_);
  std::lock_guard lock(g_handlers_mutex);
  g_our_displays.erase(display_);
}

bool X11OwnDisplay::lost() const { return lost_->lost.load(); }

std::string X11OwnDisplay::lost_text() const { return "lost the connection to X11 display " + name_; }

// Saves the state of the trap around it, so traps can be nested on one thread. They have to end in
// the reverse of the order they were set in.
X11ErrorTrap::X11ErrorTrap(_XDisplay* display)
    : display_(display), outer_display_(t_trap.display), outer_code_(t_trap.code) {
  t_trap = TrapState{display_, 0};
}

// Covers the ways out that skip finish(): the outer trap is restored and the code dropped.
X11ErrorTrap::~X11ErrorTrap() {
  if (active_) t_trap = TrapState{outer_display_, outer_code_};
}

// Returns the first error code, or 0, and ends the trap; a second call returns 0. It is enough for
// requests that wait for a reply, since their error arrives in place of that reply.
int X11ErrorTrap::finish() {
  if (!active_) return 0;
  const int code = t_trap.code;
  t_trap = TrapState{outer_display_, outer_code_};
  active_ = false;
  return code;
}

// For requests without a reply: the sync waits until the server has dealt with them, so their
// errors are in before the trap ends.
int X11ErrorTrap::finish_synced() {
  XSync(display_, False);
  return finish();
}

std::vector<unsigned long> x11_cardinals(_XDisplay* display, std::uint64_t window, std::uint64_t property,
                                         std::uint64_t type) {
  return property_items<unsigned long>(display, static_cast<Window>(window), static_cast<Atom>(property),
                                       static_cast<Atom>(type), 32);
}

bool x11_window_manager_running(_XDisplay* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const auto named = x11_cardinals(display, DefaultRootWindow(display), check, XA_WINDOW);
  if (named.empty() || named[0] == None) return false;
  // The check window must exist and name itself; a stale property of a manager that quit does not
  // count.
  const auto self = x11_cardinals(display, named[0], check, XA_WINDOW);
  return !self.empty() && self[0] == named[0];
}

// Climbs from the focused window to the ancestor directly below the root: focus in a text field
// inside a window gives that window. None when the focus is nowhere, on the root or follows the
// pointer, or when a window vanishes during the climb.
std::uint64_t x11_focus_top_level(_XDisplay* display) {
  const Window root = DefaultRootWindow(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  Window current = focus;
  while (current != None && current != PointerRoot && current != root) {
    const auto parent = x11_parent_window(display, current);
    if (!parent) return None;
    if (*parent == root) return current;
    current = *parent;
  }
  return None;
}

std::optional<std::uint64_t> x11_parent_window(_XDisplay* display, std::uint64_t window) {
  Window root_return = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  X11ErrorTrap trap(display);
  const Status got = XQueryTree(display, static_cast<Window>(window), &root_return, &parent, &children, &count);
  const int error = trap.finish();
  // XQueryTree hands over the children along with the parent, so the list has to be freed though
  // it is not used.
  if (children != nullptr) XFree(children);
  if (got == 0 || error != 0) return std::nullopt;
  return parent;
}

// An absent property, a window that has gone and a protocol that is not listed all give false.
bool x11_lists_protocol(_XDisplay* display, std::uint64_t window, const char* protocol) {
  Atom* protocols = nullptr;
  int count = 0;
  X11ErrorTrap trap(display);
  const Status got = XGetWMProtocols(display, static_cast<Window>(window), &protocols, &count);
  const int error = trap.finish();
  bool found = false;
  if (got != 0 && error == 0) {
    const Atom wanted = XInternAtom(display, protocol, False);
    for (int i = 0; i < count; ++i) found = found || protocols[i] == wanted;
  }
  if (protocols != nullptr) XFree(protocols);
  return found;
}

std::optional<X11PointerState> x11_query_pointer(_XDisplay* display) {
  Window root = None;
  Window child = None;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  X11ErrorTrap trap(display);
  const Bool same =
      XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  // XQueryPointer returns False when the pointer is on another screen of the display; the
  // coordinates would then not be the root's.
  if (trap.finish() != 0 || !same) return std::nullopt;
  return X11PointerState{static_cast<std::int32_t>(root_x), static_cast<std::int32_t>(root_y), mask};
}

std::string x11_error_name(_XDisplay* display, int code) {
  char text[128] = {0};
  XGetErrorText(display, code, text, sizeof text);
  // Without a text from Xlib the number is given, as in "X error 8".
  return text[0] != '\0' ? std::string(text) : "X error " + std::to_string(code);
}

// ---- Free functions ----

void x11_init_threads() { XInitThreads(); }

// With DISPLAY set, the cause is that the display could not be opened. Without it, the text
// depends on whether a Wayland session is running.
std::string x11_no_display_cause() {
  if (!env_set("DISPLAY")) {
    return std::string(env_set("WAYLAND_DISPLAY") ? kX11WaylandWithoutDisplay : kX11NoDisplaySet);
  }
  return std::string(kX11CannotOpenDisplayPrefix) + display_name();
}

X11Rect x11_intersect(const X11Rect& a, const X11Rect& b) {
  // The edges are computed in 64 bits, because x plus width can exceed 32. {0,0,100,100} and
  // {50,20,100,100} give {50,20,50,80}.
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right =
      std::min<std::int64_t>(static_cast<std::int64_t>(a.x) + a.width, static_cast<std::int64_t>(b.x) + b.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(static_cast<std::int64_t>(a.y) + a.height, static_cast<std::int64_t>(b.y) + b.height);
  // Rectangles that merely touch count as disjoint. The result then has width and height 0, which
  // callers test for.
  if (right <= left || bottom <= top)
    return X11Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), 0, 0};
  return X11Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                 static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// ---- The pool ----

namespace {
// Limits the connections kept, not those in use at once; one handed back beyond the fourth is
// closed.
constexpr size_t kMaxIdleConnections = 4;
}  // namespace

X11Pool::X11Pool() = default;
X11Pool::~X11Pool() = default;

// Returns a kept connection that passes its check, or opens one when none is left. A kept one that
// fails empties the pool, so the loop does not work through stale connections one by one.
Result<std::unique_ptr<X11Connection>> X11Pool::take() {
  // Without DISPLAY nothing is kept or tried: the cause is known at once.
  if (!env_set("DISPLAY")) return err(x11_no_display_cause());
  for (;;) {
    std::unique_ptr<X11Connection> idle;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      // Taken out under the lock and checked after it, since still_good() may wait for the server
      // and would hold up other threads.
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
    // DISPLAY names another server now: the kept connections are of no use.
    if (idle->name() != display_name()) {
      std::lock_guard lock(mutex_);
      idle_.clear();
      continue;
    }
    if (idle->still_good()) return idle;
    // That server went away: so did every other connection to it.
    std::lock_guard lock(mutex_);
    idle_.clear();
  }
  return X11Connection::open();
}

void X11Pool::give_back(std::unique_ptr<X11Connection> connection) {
  if (connection->lost()) {
    std::vector<std::unique_ptr<X11Connection>> dropped;
    {
      std::lock_guard lock(mutex_);
      // Swapped out so that the connections close after the lock is released: `dropped` is
      // destroyed after the inner block ends.
      dropped.swap(idle_);
    }
    return;
  }
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(connection));
}

template <class F>
auto X11Pool::with_connection(F&& body) -> decltype(body(std::declval<X11Connection&>())) {
  // The connection belongs to this call alone while body runs, and no pool lock is held, so calls
  // on several threads work side by side on connections of their own.
  TRY(auto connection, take());
  auto result = body(*connection);
  // Handed back even when body failed, because an error such as a vanished window says nothing
  // against the connection; give_back sorts out a lost one.
  give_back(std::move(connection));
  return result;
}

Result<std::vector<X11Monitor>> X11Pool::monitors() {
  return with_connection([](X11Connection& c) { return c.monitors(); });
}

Result<X11Image> X11Pool::capture(const X11Rect& rect) {
  return with_connection([&](X11Connection& c) { return c.capture(rect); });
}

Result<std::vector<X11Window>> X11Pool::windows() {
  return with_connection([](X11Connection& c) { return c.windows(); });
}

Result<X11Pool::PlacedCapture> X11Pool::capture_window(std::uint64_t id) {
  return with_connection([&](X11Connection& c) { return c.capture_window(id); });
}

Result<std::pair<std::int32_t, std::int32_t>> X11Pool::pointer() {
  return with_connection([](X11Connection& c) { return c.pointer(); });
}

X11Pool::Access X11Pool::access() {
  auto xtest = with_connection([](X11Connection& c) -> Result<bool> {
    const bool has = c.has_xtest();
    // has_xtest() is false on a lost connection too, so the loss is turned into an error here and
    // not reported as a missing extension.
    if (c.lost()) return err(c.lost_text());
    return has;
  });
  if (!xtest) return Access{};
  return Access{true, *xtest};
}

// The test lies mostly in take(), which opens a connection or checks a kept one, so no further
// request is sent.
Result<void> X11Pool::check_open() {
  return with_connection([](X11Connection& c) -> Result<void> {
    if (c.lost()) return err(c.lost_text());
    return ok();
  });
}

}  // namespace velkor::x11
