// What the host's main registers at start-up, registered for the test program too, so the suites
// see the same settings behaviour as the running host.
#include <gtest/gtest.h>

#include "browser/profile_dirs.h"
#include "router/tray_commands.h"
#include "shell/tray_menu.h"
#include "store/settings.h"
#include "x11/x11_display.h"

namespace velkor::testing {
namespace {

class StartUpHooks : public ::testing::Environment {
 public:
  void SetUp() override {
    // The X11 suites use Xlib from several threads.
    x11::x11_init_threads();
    store::set_managed_browser_profile_dir(browser::managed_camoufox_profile_dir);
    router::set_tray_status_reader(shell::read_tray_status_update);
  }
};

[[maybe_unused]] ::testing::Environment* const kStartUpHooks = ::testing::AddGlobalTestEnvironment(new StartUpHooks);

}  // namespace
}  // namespace velkor::testing
