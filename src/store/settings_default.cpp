/*
 * Builds the settings document that stands in when no object is stored and that gives
 * read_settings a value for each key a stored document lacks.
 */
#include "store/settings.h"

namespace velkor::store {

// read_settings tests for a key's presence, not its value: a stored {"theme": "light"} keeps
// "light" and gains the other 39 keys, and a stored null counts as present. A changed default
// therefore reaches only documents without that key, while a key added here makes the next read of
// an older document rewrite the file.
Json settings_default() {
  // Built anew on each call, so read_settings can move values out of it. Empty lists and maps are
  // spelled out because a bare {} would become null.
  return Json{
      {"siteUrl", kDefaultSiteUrl},
      {"theme", "dark"},
      {"uiThemeId", "dark"},
      {"customUiThemes", Json::array()},
      {"canvasDotsEnabled", true},
      {"canvasDotsColor", nullptr},
      {"canvasDotsBrightness", 55u},
      {"autoSync", true},
      {"diagnostics", true},
      {"lastOpenedBoardId", nullptr},
      {"activeWorkspaceId", nullptr},
      {"lastDesktopView", "spaces"},
      {"defaultLeaderModel", "auto"},
      {"defaultWorkerModel", "worker-profile:coding"},
      {"defaultWorkerRouterProfile", "coding"},
      {"browserMode", "stealth-headless"},
      {"browserProfiles", Json::array()},
      {"defaultBrowserProfileId", nullptr},
      {"browserCdpEndpoint", nullptr},
      {"desktopOperatorProvider", "ui-tars-style"},
      {"desktopVisionModelPreset", "gemma4-e4b"},
      {"computerUseBackend", "zizudi"},
      {"desktopCaptureBackend", "auto"},
      {"desktopSemanticReconcileMs", 250u},
      {"desktopVisualFps", 15u},
      {"computerUseMode", "balanced"},
      {"computerUseTargetFps", 12u},
      {"localAutomationOnboardingComplete", true},
      {"workerFullTerminalAccess", true},
      {"workerFullDesktopAccess", true},
      {"workerFullGitAccess", true},
      {"globalAutoApprove", false},
      {"globalAutoApproveSnapshot", nullptr},
      {"mcpServers", Json::object()},
      {"oculonProvider", "ui-tars"},
      {"oculonModel", "bytedance-research/ui-tars-7b"},
      {"oculonUseOmniParser", true},
      {"oculonOpenRouterKey", nullptr},
      {"oculonMaxIterations", 45u},
      {"oculonActionDelayMs", 35u},
  };
}

}  // namespace velkor::store
