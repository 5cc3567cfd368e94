// Full-screen grabs of the X11 desktop platform on DISPLAY: captures the first monitor (or the one
// whose width is given) N times and prints the seconds they took, for bench/x11_capture.py to set
// against ffmpeg's x11grab in the same run.
// Usage: x11_capture_grabs N [WIDTH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/x11_desktop_platform.h"
#include "x11/x11_display.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: x11_capture_grabs N [WIDTH]\n");
    return 2;
  }
  velkor::x11::x11_init_threads();
  const long count = std::strtol(argv[1], nullptr, 10);
  const unsigned long width = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  auto platform = velkor::desktop::make_x11_platform();
  auto monitors = platform->monitors();
  if (!monitors.ok() || monitors->empty()) {
    std::fprintf(stderr, "no monitor: %s\n", monitors.ok() ? "empty list" : monitors.error().c_str());
    return 1;
  }
  velkor::desktop::PlatformMonitor monitor = monitors->front();
  for (const auto& m : *monitors) {
    if (width != 0 && m.width == width) monitor = m;
  }
  // One grab first, so connection set-up and shared memory are not counted.
  if (auto first = platform->capture_monitor(monitor); !first.ok()) {
    std::fprintf(stderr, "capture failed: %s\n", first.error().c_str());
    return 1;
  }
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    auto image = platform->capture_monitor(monitor);
    if (!image.ok()) {
      std::fprintf(stderr, "capture failed: %s\n", image.error().c_str());
      return 1;
    }
    bytes += image->pixels.size();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %ux%u %zu\n", took.count(), monitor.width, monitor.height, bytes);
  return 0;
}
