/*
 * Checks how a desktop error turns into what a caller reads: its code as a string, its JSON
 * answer, and the flags set by the shortcut constructors. The last test works on the process
 * environment instead, and follows the reason for a missing display from no_display_cause through
 * to the error of a platform call.
 */
#include "desktop/desktop_error.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/desktop_platform.h"
#include "desktop/desktop_texts.h"
#include "support/env_guard.h"

namespace velkor::desktop {
namespace {

TEST(DesktopErrorCodes, EveryCodeHasItsWireString) {
  const std::pair<DesktopErrorCode, const char*> cases[] = {
      {DesktopErrorCode::kNotSupported, "not_supported"},
      {DesktopErrorCode::kBackendUnavailable, "backend_unavailable"},
      {DesktopErrorCode::kStaleState, "stale_state"},
      {DesktopErrorCode::kConflict, "conflict"},
      {DesktopErrorCode::kPermissionDenied, "permission_denied"},
      {DesktopErrorCode::kInvalidRequest, "invalid_request"},
      {DesktopErrorCode::kRuntimeStopped, "runtime_stopped"},
  };
  for (const auto& [code, wire] : cases) EXPECT_EQ(wire_string(code), wire) << static_cast<int>(code);
}

TEST(DesktopErrorCodes, TheResponseValueCarriesTheMessageTwiceAndAllFourPayloadKeys) {
  const DesktopError error{"Needs rights.", true, true, DesktopErrorCode::kPermissionDenied};
  const Json answer = error.to_response_value();
  EXPECT_EQ(answer, (Json{{"ok", false},
                          {"output", "Needs rights."},
                          {"error",
                           {{"code", "permission_denied"},
                            {"message", "Needs rights."},
                            {"retryable", true},
                            {"requiresElevation", true}}}}));
  // Comparing the dumped text also fixes the key order: keys come out sorted, so requiresElevation
  // precedes retryable although the literal above lists them the other way round.
  EXPECT_EQ(answer.dump(), R"({"error":{"code":"permission_denied","message":"Needs rights.","requiresElevation":true,)"
                           R"("retryable":true},"ok":false,"output":"Needs rights."})");
}

TEST(DesktopErrorCodes, TheShortcutsSetRetryableByKind) {
  EXPECT_FALSE(not_supported("a").retryable);
  EXPECT_TRUE(backend_unavailable("b").retryable);
  EXPECT_FALSE(invalid_request("c").retryable);
  EXPECT_EQ(invalid_request("c").code, DesktopErrorCode::kInvalidRequest);
  EXPECT_FALSE(backend_unavailable("b").requires_elevation);
}

TEST(DesktopErrorCodes, NoDisplayCauseFollowsTheEnvironment) {
  struct Case {
    const char* display;
    const char* wayland;
    std::string cause;
  };
  // An empty DISPLAY counts as unset: with WAYLAND_DISPLAY present, "" and a missing variable give
  // the same Wayland text. A DISPLAY with a value wins over Wayland, and that value, here :99,
  // ends the message.
  const Case cases[] = {
      {nullptr, nullptr, std::string(texts::kNoDisplaySet)},
      {"", "wayland-0", std::string(texts::kWaylandWithoutDisplay)},
      {nullptr, "wayland-0", std::string(texts::kWaylandWithoutDisplay)},
      {":99", "wayland-0", "cannot open X11 display :99"},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    // Both variables are set or unset for each row, so no row inherits a value from the one
    // before.
    const auto put = [&](const char* name, const char* value) {
      if (value == nullptr)
        env.unset(name);
      else
        env.set(name, value);
    };
    put("DISPLAY", c.display);
    put("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(no_display_cause(), c.cause) << (c.display ? c.display : "(unset)");
    // The platform is built inside the loop, while the row's variables are in force, because its
    // error must equal the cause for that same environment.
    const auto monitors = make_unavailable_platform()->monitors();
    ASSERT_FALSE(monitors.ok());
    EXPECT_EQ(monitors.error(), c.cause);
  }
}

}  // namespace
}  // namespace velkor::desktop
