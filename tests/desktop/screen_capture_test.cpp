/*
 * Checks that a screen capture picks the right monitor, encodes it as a PNG and answers fixed
 * error texts, both as base64 and as a file saved for a worker. A scripted platform makes an image
 * of each monitor's own size and notes its id, so a test can tell the choice from the id and from
 * the size in the PNG header. Failures are set up by filling the platform's error texts before the
 * call. The file tests add an app whose fake shell is built on a temporary folder. The last test
 * takes the platform from the desktop runtime, which must be in the app's state before the
 * capture.
 */
#include "desktop/screen_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "desktop/desktop_runtime.h"
#include "desktop/fake_desktop.h"
#include "os/async_runtime.h"
#include "support/base64.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::desktop {
namespace {

// Monitors whose captures are images of the monitor's own size, remembering which were captured.
class MonitorsPlatform final : public DesktopPlatform {
 public:
  std::vector<PlatformMonitor> listed;
  std::string list_error;
  std::string capture_error;
  std::vector<std::uint32_t> captured;

  Result<std::vector<PlatformMonitor>> monitors() override {
    if (!list_error.empty()) return err(list_error);
    return listed;
  }
  Result<RgbaImage> capture_monitor(const PlatformMonitor& monitor) override {
    if (!capture_error.empty()) return err(capture_error);
    // Noted only after the error check, so a refused capture leaves the list empty.
    captured.push_back(monitor.id);
    // Four bytes per pixel, so 64 by 48 needs 12288 bytes. Widening the first factor makes the
    // whole product a size_t and keeps it from overflowing in 32 bits.
    return RgbaImage{monitor.width, monitor.height,
                     std::vector<std::uint8_t>(std::size_t{monitor.width} * monitor.height * 4, 0x80)};
  }
  // Captures of a monitor need none of the calls below. They answer an error so that code which
  // starts to use one fails visibly.
  Result<std::vector<PlatformWindow>> windows() override { return err("unused"); }
  Result<PlacedImage> capture_window(std::uint64_t) override { return err("unused"); }
  Result<Point> pointer_position() override { return err("unused"); }
  Result<std::unique_ptr<InputSession>> open_input_session() override { return err("unused"); }
  DisplayAccess access() override { return {true, true}; }
};

// The two differ in id, size and primary flag, so mixing them up shows in each check.
const PlatformMonitor kLeft{11, 0, 0, 64, 48, false};
const PlatformMonitor kRight{22, 64, 0, 32, 16, true};

// Width and height from a PNG's IHDR chunk, which always comes first.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
  // The signature takes 8 bytes, the chunk's length and type 4 each, then width starts at 16 and
  // height at 20, which makes 24 bytes in all.
  EXPECT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // The expectation above records a failure but does not stop, so this return keeps be32 from
  // reading past the end.
  if (png.size() < 24) return {0, 0};
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // The most significant byte comes first: 0, 0, 0, 32 gives 32. Without the cast, a byte from
    // 0x80 up could be negative as a char and spoil the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

using testing::base64_decode;

TEST(LegacyScreenCapture, ByPositionTakesThatMonitorInTheDisplaysOrder) {
  MonitorsPlatform platform;
  platform.listed = {kLeft, kRight};
  // Positions count from 0, so 1 is the second monitor listed, whatever its id.
  auto second = capture_screen_to_base64(platform, 1);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(png_size(base64_decode(*second)), std::make_pair(32u, 16u));
  EXPECT_EQ(platform.captured, std::vector<std::uint32_t>{22});
  // Padded base64 has a length that is a multiple of 4.
  EXPECT_EQ(second->size() % 4, 0u);
}

TEST(LegacyScreenCapture, ErrorTexts) {
  struct Case {
    const char* what;
    std::vector<PlatformMonitor> monitors;
    std::string list_error;
    std::string capture_error;
    std::uint32_t position;
    std::string by_position;
    std::string primary;
  };
  // An empty primary text means that the capture of the primary monitor is expected to succeed:
  // position 2 is past the end of two monitors, but a primary one is still there. The two
  // functions word a failed capture differently.
  const Case cases[] = {
      {"past the end", {kLeft, kRight}, "", "", 2, "Monitor 2 not found", ""},
      {"no monitor", {}, "", "", 0, "Monitor 0 not found", "No monitor found"},
      {"no display",
       {kLeft},
       "no X11 display: DISPLAY is not set",
       "",
       0,
       "Failed to enumerate monitors: no X11 display: DISPLAY is not set",
       "Failed to enumerate monitors: no X11 display: DISPLAY is not set"},
      {"capture fails",
       {kLeft},
       "",
       "BadMatch",
       0,
       "Failed to capture screen: BadMatch",
       "Screen capture failed: BadMatch"},
  };
  for (const auto& c : cases) {
    MonitorsPlatform platform;
    platform.listed = c.monitors;
    platform.list_error = c.list_error;
    platform.capture_error = c.capture_error;
    auto by_position = capture_screen_to_base64(platform, c.position);
    ASSERT_FALSE(by_position.ok()) << c.what;
    EXPECT_EQ(by_position.error(), c.by_position) << c.what;
    auto primary = capture_screen_base64(platform);
    EXPECT_EQ(primary.ok(), c.primary.empty()) << c.what;
    if (!primary.ok()) {
      EXPECT_EQ(primary.error(), c.primary) << c.what;
    }
  }
}

TEST(LegacyScreenCapture, PrimaryIsTheFirstThatSaysSoElseTheFirst) {
  const PlatformMonitor also_primary{33, 96, 0, 8, 8, true};
  struct Case {
    std::vector<PlatformMonitor> monitors;
    std::uint32_t captured;
  };
  // In the first list both 22 and 33 say they are primary, and the earlier one wins. In the second
  // none does, so the first monitor, 11, is taken.
  const Case cases[] = {{{kLeft, kRight, also_primary}, 22}, {{kLeft, {44, 0, 0, 4, 4, false}}, 11}};
  for (const auto& c : cases) {
    MonitorsPlatform platform;
    platform.listed = c.monitors;
    auto shot = capture_screen_base64(platform);
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_EQ(platform.captured, std::vector<std::uint32_t>{c.captured});
    // Maps the expected id back to its place in the list: 22 is at index 1 of the first case, 11
    // at index 0 of the second.
    const PlatformMonitor& m = c.monitors[c.captured == 22 ? 1 : 0];
    EXPECT_EQ(shot->width, m.width);
    EXPECT_EQ(shot->height, m.height);
    EXPECT_EQ(png_size(base64_decode(shot->base64)), std::make_pair(m.width, m.height));
  }
}

class WorkerScreenFiles : public ::testing::Test {
 protected:
  velkor::testing::TempDir tmp;
  std::shared_ptr<velkor::testing::FakeShell> shell = std::make_shared<velkor::testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
};

TEST_F(WorkerScreenFiles, SavesTheFirstMonitorUnderTheWorkerAndTheSecond) {
  MonitorsPlatform platform;
  platform.listed = {kRight, kLeft};
  const auto before = std::chrono::system_clock::now();
  auto path = capture_screen(app, platform, "w 1");
  ASSERT_TRUE(path.ok()) << path.error();
  const std::filesystem::path saved(*path);
  EXPECT_EQ(saved.parent_path().filename(), "worker-screens");
  EXPECT_EQ(saved.parent_path().parent_path().filename(), "runtime");
  const std::string name = saved.filename().string();
  ASSERT_TRUE(name.starts_with("w 1-") && name.ends_with(".png")) << name;
  // The name is "w 1-", the seconds, then ".png". Both ends are 4 characters long, so the number
  // starts at 4 and is the length minus 8.
  const auto seconds = std::stoll(name.substr(4, name.size() - 8));
  // The start time was taken before the capture and is cut to whole seconds too, so a capture
  // within the same second still passes.
  EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  std::ifstream in(saved, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(png_size(bytes), std::make_pair(32u, 16u));
  EXPECT_EQ(platform.captured, std::vector<std::uint32_t>{22});
}

TEST_F(WorkerScreenFiles, ErrorTexts) {
  MonitorsPlatform platform;
  platform.listed = {kLeft};
  // Used as part of a file name, this id would lead out of the folder, so it is refused before
  // anything is captured.
  auto invalid = capture_screen(app, platform, "../w");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Invalid workerId.");

  platform.capture_error = "the X server went away";
  auto failed = capture_screen(app, platform, "w");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Screen capture failed: the X server went away");

  // The errors pile up on one platform, and each new one must win over those already set. That
  // fixes the order of the work: an empty list is reported although capturing would fail as well,
  // and a failed listing before either.
  platform.listed.clear();
  auto none = capture_screen(app, platform, "w");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No monitor found");

  platform.list_error = "cannot open X11 display :7";
  auto unlisted = capture_screen(app, platform, "w");
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error(), "Failed to enumerate monitors: cannot open X11 display :7");
  EXPECT_TRUE(platform.captured.empty());

  // list_error is still set, so this answer shows that the data folder is resolved before the
  // monitors are listed.
  shell->fail_local_data_dir("no data folder");
  auto folderless = capture_screen(app, platform, "w");
  ASSERT_FALSE(folderless.ok());
  EXPECT_EQ(folderless.error(), "Failed to resolve local app data dir: no data folder");
}

TEST_F(WorkerScreenFiles, UsesTheRuntimesPlatform) {
  auto fake = std::make_shared<FakeDesktopPlatform>();
  // With no monitors the capture must fail, and this text shows that the runtime's platform was
  // the one asked.
  fake->set_monitors({});
  auto backend = std::make_shared<FakeDesktopBackend>();
  // This form of capture_screen gets no platform argument, so the runtime has to be registered
  // before the call.
  app.state().manage(DesktopRuntime::create(backend, backend, fake));
  auto none = capture_screen(app, "w");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No monitor found");
}

}  // namespace
}  // namespace velkor::desktop
