// A recorder window (tests/x11_programs/velkor_x11_recorder.cpp) whose every event line a test
// reads, for the input tests: ready once mapped and focused, with a marker motion that tells when
// the input before it was handled.
#pragma once

#include <gtest/gtest.h>

// After GoogleTest, whose names the X headers' macros would clash with.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/x11_rig.h"

namespace velkor::testing {

// A recorder window whose every event line the test reads, ready once it has the focus.
class RecorderWindow {
 public:
  // `extra`: more of the recorder's arguments.
  RecorderWindow(const std::string& display, const std::string& geometry, std::vector<std::string> extra = {})
      : display_(display) {
    RigChild::Options options;
    options.env["DISPLAY"] = display;
    options.pipe_in = true;
    options.pipe_out = true;
    std::vector<std::string> argv{testing::x11_program("velkor_x11_recorder"), "--geometry", geometry};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<RigChild>(argv, options);
    if (const auto mapped = next([](const Json& e) { return e.value("event", "") == "mapped"; })) {
      window_ = (*mapped)["window"].get<std::uint64_t>();
    }
    focused_ = next([](const Json& e) { return e.value("event", "") == "focus_in"; }).has_value();
  }
  bool ok() const { return window_ != 0 && focused_; }

  // The client area's top-left corner in root coordinates.
  std::pair<int, int> origin() const {
    Display* d = XOpenDisplay(display_.c_str());
    int x = 0;
    int y = 0;
    Window child = None;
    XTranslateCoordinates(d, static_cast<Window>(window_), DefaultRootWindow(d), 0, 0, &x, &y, &child);
    XCloseDisplay(d);
    return {x, y};
  }

  template <class Pred>
  std::optional<Json> next(Pred pred, std::vector<Json>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = child_->read_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      Json event = Json::parse(*line, nullptr, false);
      if (!event.is_object()) continue;
      if (pred(event)) return event;
      if (seen != nullptr) seen->push_back(std::move(event));
    }
    return std::nullopt;
  }

  // The events other than motions that arrive before a motion to the given point, made by
  // move(x, y): the marker that all earlier input was handled.
  template <class Move>
  std::vector<Json> events_before_motion(Move move, int x, int y) {
    std::vector<Json> seen;
    EXPECT_TRUE(move(x, y).ok());
    const bool marker = next(
                            [&](const Json& e) {
                              return e.value("event", "") == "motion" && e.value("x", -1) == x && e.value("y", -1) == y;
                            },
                            &seen)
                            .has_value();
    EXPECT_TRUE(marker);
    std::vector<Json> out;
    for (auto& e : seen) {
      if (e.value("event", "") != "motion") out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::string display_;
  std::unique_ptr<RigChild> child_;
  std::uint64_t window_ = 0;
  bool focused_ = false;
};

}  // namespace velkor::testing
