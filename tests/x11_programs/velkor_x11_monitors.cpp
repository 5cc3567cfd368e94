// Test program: gives the display named by DISPLAY (or the first argument) two RandR monitors that
// outlive this program: "left", 1280x1080 at 0,0 holding the screen's first output, and "right",
// 640x1080 at 1280,0 with no output, primary. Prints the two name atoms as one JSON line.
// Monitors set by a client are removed when it disconnects unless its resources are kept, hence
// the close-down mode.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(argc > 1 ? argv[1] : nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "velkor_x11_monitors: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  if (resources == nullptr || resources->noutput < 1) {
    std::fprintf(stderr, "velkor_x11_monitors: the screen has no RandR output\n");
    return 1;
  }
  RROutput output = resources->outputs[0];
  const int mm_per_inch_x10 = 254;  // sizes in millimetres at 96 dots per inch
  XRRMonitorInfo left{};
  left.name = XInternAtom(display, "left", False);
  left.primary = False;
  left.automatic = False;
  left.x = 0;
  left.y = 0;
  left.width = 1280;
  left.height = 1080;
  left.mwidth = 1280 * mm_per_inch_x10 / 960;
  left.mheight = 1080 * mm_per_inch_x10 / 960;
  left.noutput = 1;
  left.outputs = &output;
  XRRMonitorInfo right = left;
  right.name = XInternAtom(display, "right", False);
  right.primary = True;
  right.x = 1280;
  right.width = 640;
  right.mwidth = 640 * mm_per_inch_x10 / 960;
  right.noutput = 0;
  right.outputs = nullptr;
  XRRSetMonitor(display, root, &left);
  XRRSetMonitor(display, root, &right);
  XSetCloseDownMode(display, RetainPermanent);
  XSync(display, False);
  std::printf("{\"left\": %lu, \"right\": %lu}\n", left.name, right.name);
  XRRFreeScreenResources(resources);
  XCloseDisplay(display);
  return 0;
}

// A test tool: what Xlib keeps until exit is no leak worth a failed exit status.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
