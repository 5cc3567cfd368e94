#include "desktop/capture_overlays.h"

#include <thread>

#include "desktop/desktop_texts.h"

namespace velkor::desktop {
namespace {

constexpr std::chrono::milliseconds kHidePoll{5};

bool visible(const app::WindowShell& shell, const std::string& label) {
  const auto state = shell.window_state(label);
  return state && state->visible;  // a window whose state cannot be read counts as hidden
}

}  // namespace

// The lock is held while the overlays hide, so a second crop starting meanwhile waits until
// they are gone before it captures.
CaptureOverlays::Hold::Hold(CaptureOverlays& owner, app::WindowShell& shell) : owner_(owner), shell_(shell) {
  std::lock_guard lock(owner_.mu_);
  if (owner_.active_++ != 0) return;
  owner_.hidden_.clear();
  for (const std::string_view name : {texts::kHudWindow, texts::kVeilWindow}) {
    std::string label(name);
    if (!visible(shell_, label)) continue;
    shell_.hide_window(label);  // a failed request is ignored
    owner_.hidden_.push_back(std::move(label));
  }
  const auto deadline = std::chrono::steady_clock::now() + kOverlayHideWait;
  for (const auto& label : owner_.hidden_) {
    while (visible(shell_, label) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kHidePoll);
  }
}

CaptureOverlays::Hold::~Hold() {
  std::lock_guard lock(owner_.mu_);
  if (--owner_.active_ != 0) return;
  for (const auto& label : owner_.hidden_) shell_.show_window(label);
  owner_.hidden_.clear();
}

std::size_t CaptureOverlays::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace velkor::desktop
