// The desktop control runtime, managed state for the life of the process. Built stopped; the
// setup step starts it once desktop control is part of this build.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace velkor::desktop {

class DesktopRuntime {
 public:
  static std::shared_ptr<DesktopRuntime> create() { return std::make_shared<DesktopRuntime>(); }

  // Marks the runtime running; the start time is that of the first start only.
  void start(std::uint64_t now_ms) {
    if (!running_.exchange(true)) started_at_ms_.store(now_ms);
  }

  bool running() const { return running_.load(); }
  std::uint64_t started_at_ms() const { return started_at_ms_.load(); }

 private:
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> started_at_ms_{0};
};

}  // namespace velkor::desktop
