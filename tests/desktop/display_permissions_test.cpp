#include "desktop/display_permissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/fake_desktop.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velkor::desktop {
namespace {

TEST(DisplayPermissions, StatusReportsWhatTheDisplayAllows) {
  struct Case {
    DisplayAccess access;
    Json status;
  };
  // The first flag of the access value is the screen and the second the input: {true, false} gives
  // screenRecording true and accessibility false. allGranted needs both.
  const Case cases[] = {
      {{true, true}, {{"accessibility", true}, {"allGranted", true}, {"platform", "linux"}, {"screenRecording", true}}},
      {{true, false},
       {{"accessibility", false}, {"allGranted", false}, {"platform", "linux"}, {"screenRecording", true}}},
      {{false, false},
       {{"accessibility", false}, {"allGranted", false}, {"platform", "linux"}, {"screenRecording", false}}},
  };
  for (const auto& c : cases) {
    FakeDesktopPlatform platform;
    platform.set_access(c.access);
    EXPECT_EQ(display_permission_status(platform), c.status);
  }
}

// A stand-in "gnome-control-center" alone on PATH that appends its arguments as one line per start.
class PrivacySettingsOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp / "bin");
    const auto script = tmp / "bin" / "gnome-control-center";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable. It appends, which keeps earlier starts.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << log().string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The script still runs with nothing else on PATH, because /bin/sh is an absolute path and
    // echo is built into the shell.
    env.set("PATH", (tmp / "bin").string());
  }

  std::filesystem::path log() const { return tmp / "starts"; }

  // The lines written once `count` starts have been recorded (or after 20 s).
  std::vector<std::string> starts(std::size_t count) {
    // The log is polled because a start may be recorded only after the opener has returned. At the
    // deadline the lines found so far are returned, and the caller's comparison then fails showing
    // them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines;
    while (true) {
      lines.clear();
      std::ifstream in(log());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  velkor::testing::TempDir tmp;
  velkor::testing::EnvGuard env;
};

TEST_F(PrivacySettingsOpener, RequestsOpenThePrivacyPanelOnlyWhenNotGranted) {
  FakeDesktopPlatform platform;
  EXPECT_EQ(request_accessibility_permission(platform), (Json{{"granted", true}, {"prompted", true}}));
  EXPECT_EQ(request_screen_recording_permission(platform), (Json{{"granted", true}, {"requested", true}}));
  EXPECT_EQ(display_permission_status(platform)["allGranted"], true);

  platform.set_access({true, false});
  EXPECT_EQ(request_screen_recording_permission(platform), (Json{{"granted", true}, {"requested", true}}));
  EXPECT_EQ(request_accessibility_permission(platform), (Json{{"granted", false}, {"prompted", false}}));
  // Four requests have been made by now, but only the refused one may have started the program.
  EXPECT_EQ(starts(1), std::vector<std::string>{"privacy"});

  platform.set_access({false, false});
  EXPECT_EQ(request_screen_recording_permission(platform), (Json{{"granted", false}, {"requested", false}}));
  open_privacy_settings();
  // Three in all: the one from before, the refused screen recording request, and the direct call.
  EXPECT_EQ(starts(3), (std::vector<std::string>{"privacy", "privacy", "privacy"}));
}

TEST_F(PrivacySettingsOpener, WithoutTheProgramNothingHappens) {
  // This directory is never created, so the program cannot be found. The answer must be the same
  // as with the program present, and the failed launch must not surface.
  env.set("PATH", (tmp / "nowhere").string());
  FakeDesktopPlatform platform;
  platform.set_access({false, false});
  EXPECT_EQ(request_accessibility_permission(platform), (Json{{"granted", false}, {"prompted", false}}));
  open_privacy_settings();
  EXPECT_FALSE(std::filesystem::exists(log()));
}

}  // namespace
}  // namespace velkor::desktop
