// Keeps the Screen Control overlay windows ("screen-control-hud", "screen-control-veil") out of
// screen captures. Crops in progress are counted: the first one hides the overlays that are
// visible, the last one to finish shows those again; an overlay that was hidden before the first
// crop stays hidden. Counting matters because two crops each hiding and re-showing on their own
// let one re-show the HUD while the other was still capturing.
// Thread-safety: any thread; one mutex guards the count and the list of overlays hidden.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "app/window_shell.h"

namespace velkor::desktop {

// A shell may carry out a hide on its event loop; a crop waits this long at most for it.
inline constexpr std::chrono::milliseconds kOverlayHideWait{100};

class CaptureOverlays {
 public:
  // One crop in progress, from construction to destruction.
  class Hold {
   public:
    Hold(CaptureOverlays& owner, app::WindowShell& shell);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CaptureOverlays& owner_;
    app::WindowShell& shell_;
  };

  // Crops in progress now (for tests and diagnostics).
  std::size_t active() const;

 private:
  mutable std::mutex mu_;
  std::size_t active_ = 0;
  std::vector<std::string> hidden_;  // overlays this count hid, in hiding order
};

}  // namespace velkor::desktop
