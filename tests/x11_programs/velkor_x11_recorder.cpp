// Test program: one top-level window on DISPLAY whose title, WM_CLASS and _NET_WM_PID are set by
// arguments (each may be left out or blank), with WM_DELETE_WINDOW. It paints on commands read
// from standard input and writes what happens as JSON lines on standard output:
//   arguments: --title T | --no-title, --class C | --no-class, --instance I, --pid N | --no-pid,
//              --geometry WxH+X+Y, --unmapped (start without mapping),
//              --repaint-on-click (a new fill colour on every button press),
//              --activate-on-click XID (asks the window manager to activate that window on every
//              button press, as a pager does),
//              --quit-on-delete (exits when WM_DELETE_WINDOW arrives, as an application's close
//              does), --no-delete-protocol (lists no WM_DELETE_WINDOW in WM_PROTOCOLS),
//              --no-ping (lists no _NET_WM_PING; otherwise pings are answered, as toolkits do,
//              and not written out), --stall-on-mapping MS (sleeps before handling a keyboard
//              map change, the first one and then the first after each key event, as a busy
//              application handles its events late)
//   commands:  fill RRGGBB | quadrants | map | unmap | iconify | move X Y | resize W H | raise |
//              title T | sync (nothing); each "done" comes after the events sent before it | quit
//   output:    {"event":"mapped","window":N,"id":"0x.."} once mapped, {"event":"done","command":..}
//              after each command took effect on the server, and key, button, motion, focus and
//              client-message events with the keysym, its text (UTF-8) and the monotonic time in ms.
// The quadrants are red, green, blue and white, top-left, top-right, bottom-left, bottom-right.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Latin-1 bytes (what XLookupString gives) as UTF-8.
std::string latin1_to_utf8(const char* bytes, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Paint {
  bool quadrants = false;
  unsigned long fill = 0x808080;
};

void repaint(Display* display, Window window, GC gc, const Paint& paint) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  const unsigned w = static_cast<unsigned>(attributes.width);
  const unsigned h = static_cast<unsigned>(attributes.height);
  if (!paint.quadrants) {
    XSetForeground(display, gc, paint.fill);
    XFillRectangle(display, window, gc, 0, 0, w, h);
    return;
  }
  const unsigned hw = w / 2;
  const unsigned hh = h / 2;
  const unsigned long colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  const int xs[4] = {0, static_cast<int>(hw), 0, static_cast<int>(hw)};
  const int ys[4] = {0, 0, static_cast<int>(hh), static_cast<int>(hh)};
  const unsigned ws[4] = {hw, w - hw, hw, w - hw};
  const unsigned hs[4] = {hh, hh, h - hh, h - hh};
  for (int i = 0; i < 4; ++i) {
    XSetForeground(display, gc, colours[i]);
    XFillRectangle(display, window, gc, xs[i], ys[i], ws[i], hs[i]);
  }
}

void set_title(Display* display, Window window, const std::string& title) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XChangeProperty(display, window, XA_WM_NAME, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> title = std::string("velkor recorder");
  std::optional<std::string> klass = std::string("VelkorRecorder");
  std::string instance = "velkor-recorder";
  std::optional<long> pid = static_cast<long>(getpid());
  int x = 100;
  int y = 100;
  unsigned width = 400;
  unsigned height = 300;
  bool map = true;
  bool repaint_on_click = false;
  unsigned long activate_on_click = 0;
  bool quit_on_delete = false;
  bool delete_protocol = true;
  bool ping_protocol = true;
  long stall_on_mapping_ms = 0;
  bool stall_next_mapping = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--title" && has_value) {
      title = argv[++i];
    } else if (arg == "--no-title") {
      title.reset();
    } else if (arg == "--class" && has_value) {
      klass = argv[++i];
    } else if (arg == "--no-class") {
      klass.reset();
    } else if (arg == "--instance" && has_value) {
      instance = argv[++i];
    } else if (arg == "--pid" && has_value) {
      pid = std::atol(argv[++i]);
    } else if (arg == "--no-pid") {
      pid.reset();
    } else if (arg == "--geometry" && has_value) {
      if (std::sscanf(argv[++i], "%ux%u+%d+%d", &width, &height, &x, &y) != 4) {
        std::fprintf(stderr, "velkor_x11_recorder: --geometry takes WxH+X+Y\n");
        return 2;
      }
    } else if (arg == "--unmapped") {
      map = false;
    } else if (arg == "--repaint-on-click") {
      repaint_on_click = true;
    } else if (arg == "--activate-on-click" && has_value) {
      activate_on_click = std::strtoul(argv[++i], nullptr, 0);
    } else if (arg == "--quit-on-delete") {
      quit_on_delete = true;
    } else if (arg == "--no-delete-protocol") {
      delete_protocol = false;
    } else if (arg == "--no-ping") {
      ping_protocol = false;
    } else if (arg == "--stall-on-mapping" && has_value) {
      stall_on_mapping_ms = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "velkor_x11_recorder: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "velkor_x11_recorder: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | FocusChangeMask | StructureNotifyMask;
  const Window window = XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
  if (title) set_title(display, window, *title);
  if (klass) {
    XClassHint hint{};
    hint.res_name = instance.data();
    hint.res_class = klass->data();
    XSetClassHint(display, window, &hint);
  }
  if (pid) {
    const unsigned long value = static_cast<unsigned long>(*pid);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }
  // Where the arguments put it, not where the window manager would.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = static_cast<int>(width);
  hints.height = static_cast<int>(height);
  XSetWMNormalHints(display, window, &hints);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  std::vector<Atom> protocols;
  if (delete_protocol) protocols.push_back(delete_window);
  if (ping_protocol) protocols.push_back(ping);
  if (!protocols.empty()) XSetWMProtocols(display, window, protocols.data(), static_cast<int>(protocols.size()));
  GC gc = XCreateGC(display, window, 0, nullptr);
  // A key press's text as an application reads it, through an input context (any character, as
  // UTF-8); without one, XLookupString's Latin-1.
  std::setlocale(LC_CTYPE, "");
  XSetLocaleModifiers("@im=none");
  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im != nullptr ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                                     XNFocusWindow, window, nullptr)
                         : nullptr;
  Paint paint;
  if (map) XMapWindow(display, window);
  XFlush(display);

  const unsigned long click_colours[4] = {0xc0392b, 0x27ae60, 0x2980b9, 0xf1c40f};
  unsigned clicks = 0;
  std::string input;
  // Commands that took effect, answered once the events read with their round trip are written.
  std::vector<std::string> finished;
  bool announced = false;
  bool running = true;
  while (running) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      std::ostringstream line;
      line << std::fixed << std::setprecision(3);  // monotonic ms: all digits, to the microsecond
      const double now = monotonic_ms();
      switch (event.type) {
        case MapNotify:
          repaint(display, window, gc, paint);
          XSync(display, False);
          if (!announced) {
            announced = true;
            char id[32];
            std::snprintf(id, sizeof id, "0x%lx", window);
            emit("{\"event\":\"mapped\",\"window\":" + std::to_string(window) + ",\"id\":\"" + id + "\"}");
          }
          break;
        case Expose:
          if (event.xexpose.count == 0) repaint(display, window, gc, paint);
          break;
        case KeyPress:
        case KeyRelease: {
          stall_next_mapping = true;
          char text[32] = {0};
          KeySym keysym = NoSymbol;
          std::string utf8;
          if (ic != nullptr && event.type == KeyPress) {
            Status status = 0;
            const int n = Xutf8LookupString(ic, &event.xkey, text, sizeof text - 1, &keysym, &status);
            if (status == XLookupChars || status == XLookupBoth) utf8.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
          } else {
            const int n = XLookupString(&event.xkey, text, sizeof text - 1, &keysym, nullptr);
            utf8 = latin1_to_utf8(text, n);
          }
          const char* name = XKeysymToString(keysym);
          line << "{\"event\":\"" << (event.type == KeyPress ? "key_press" : "key_release")
               << "\",\"keysym\":" << json_string(name != nullptr ? name : "") << ",\"text\":" << json_string(utf8)
               << ",\"state\":" << event.xkey.state << ",\"time_ms\":" << now << "}";
          emit(line.str());
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          line << "{\"event\":\"" << (event.type == ButtonPress ? "button_press" : "button_release")
               << "\",\"button\":" << event.xbutton.button << ",\"x\":" << event.xbutton.x_root
               << ",\"y\":" << event.xbutton.y_root << ",\"time_ms\":" << now << "}";
          emit(line.str());
          if (event.type == ButtonPress && repaint_on_click) {
            paint.quadrants = false;
            paint.fill = click_colours[clicks++ % 4];
            repaint(display, window, gc, paint);
            XSync(display, False);
          }
          if (event.type == ButtonPress && activate_on_click != 0) {
            XEvent message{};
            message.xclient.type = ClientMessage;
            message.xclient.window = activate_on_click;
            message.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            message.xclient.format = 32;
            message.xclient.data.l[0] = 2;  // the request of a pager: no focus-stealing rules apply
            message.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
            XSync(display, False);
          }
          break;
        case MotionNotify:
          line << "{\"event\":\"motion\",\"x\":" << event.xmotion.x_root << ",\"y\":" << event.xmotion.y_root
               << ",\"time_ms\":" << now << "}";
          emit(line.str());
          break;
        case MappingNotify:
          if (stall_on_mapping_ms > 0 && stall_next_mapping) {
            stall_next_mapping = false;
            const timespec stall{stall_on_mapping_ms / 1000, (stall_on_mapping_ms % 1000) * 1000000L};
            nanosleep(&stall, nullptr);
          }
          // As applications do: the keyboard map is read again when the next key needs it.
          XRefreshKeyboardMapping(&event.xmapping);
          break;
        case FocusIn:
        case FocusOut:
          line << "{\"event\":\"" << (event.type == FocusIn ? "focus_in" : "focus_out") << "\",\"time_ms\":" << now
               << "}";
          emit(line.str());
          break;
        case ClientMessage: {
          if (ping_protocol && static_cast<Atom>(event.xclient.data.l[0]) == ping) {
            // The answer goes back to the root, as the window manager's protocol asks.
            XEvent pong = event;
            pong.xclient.window = root;
            XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &pong);
            XFlush(display);
            break;
          }
          const bool closing = static_cast<Atom>(event.xclient.data.l[0]) == delete_window;
          char* name = XGetAtomName(display, event.xclient.message_type);
          line << "{\"event\":\"client_message\",\"type\":" << json_string(name != nullptr ? name : "")
               << ",\"delete_window\":" << (closing ? "true" : "false") << ",\"time_ms\":" << now << "}";
          if (name != nullptr) XFree(name);
          emit(line.str());
          if (closing && quit_on_delete) running = false;
          break;
        }
        default:
          break;
      }
    }
    for (const std::string& verb : finished) emit("{\"event\":\"done\",\"command\":" + json_string(verb) + "}");
    finished.clear();
    if (!running) break;

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;  // standard input closed: the test is done with us
      input.append(buffer, static_cast<size_t>(n));
      size_t end = 0;
      while ((end = input.find('\n')) != std::string::npos) {
        std::istringstream command(input.substr(0, end));
        input.erase(0, end + 1);
        std::string verb;
        command >> verb;
        if (verb == "fill") {
          std::string hex;
          command >> hex;
          paint.quadrants = false;
          paint.fill = std::strtoul(hex.c_str(), nullptr, 16);
          repaint(display, window, gc, paint);
        } else if (verb == "quadrants") {
          paint.quadrants = true;
          repaint(display, window, gc, paint);
        } else if (verb == "map") {
          XMapRaised(display, window);
        } else if (verb == "unmap") {
          XUnmapWindow(display, window);
        } else if (verb == "iconify") {
          XIconifyWindow(display, window, screen);
        } else if (verb == "raise") {
          XRaiseWindow(display, window);
        } else if (verb == "move") {
          int nx = 0;
          int ny = 0;
          command >> nx >> ny;
          XMoveWindow(display, window, nx, ny);
        } else if (verb == "resize") {
          unsigned nw = 1;
          unsigned nh = 1;
          command >> nw >> nh;
          XResizeWindow(display, window, nw, nh);
        } else if (verb == "title") {
          std::string rest;
          std::getline(command, rest);
          set_title(display, window, rest.empty() ? rest : rest.substr(1));
        } else if (verb == "sync") {
          // Only the round trip: its "done" follows every event sent before it.
        } else if (verb == "quit") {
          running = false;
        } else if (!verb.empty()) {
          emit("{\"event\":\"error\",\"command\":" + json_string(verb) + "}");
          continue;
        }
        XSync(display, False);
        finished.push_back(verb);
        if (!running) break;
      }
    }
  }
  for (const std::string& verb : finished) emit("{\"event\":\"done\",\"command\":" + json_string(verb) + "}");
  if (ic != nullptr) XDestroyIC(ic);
  if (im != nullptr) XCloseIM(im);
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}

// A test tool: what Xlib keeps until exit is no leak worth a failed exit status.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
