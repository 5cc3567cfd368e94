// The application configuration: product data, the four windows, the windows' content security
// policy, the deep-link schemes and the updater's endpoint and key. Built once at start-up on its
// own thread; updater_config may be read from any thread.
#pragma once

#include <string>
#include <vector>

#include "app/window_shell.h"
#include "common/result.h"

namespace velkor::shell {

inline constexpr const char* kProductName = "Velkor";
inline constexpr const char* kProductVersion = "0.20.7";
inline constexpr const char* kAppIdentifier = "com.velkor.desktop";
inline constexpr const char* kWidgetScheme = "tarn-widget";
// The width in points of the frame the veil's page draws along the screen's edges; without a
// compositor the veil keeps only these strips.
inline constexpr double kVeilFrameWidth = 6;

// Where updates come from and the key that signs them, compiled in from the CMake cache
// variables VELKOR_UPDATE_ENDPOINT and VELKOR_UPDATE_PUBLIC_KEY. Test builds also take both from
// the environment variables of the same names (set, even empty, they win) and accept plain http
// on a loopback host; release builds never read them from the environment.
struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;  // base64 of the two-line minisign public-key file
  bool allow_loopback_http = false;
};
UpdaterConfig updater_config();

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string entry_page;  // served from the embedded assets
  std::vector<app::WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
};

// Assembles the configuration; fails when the embedded front end lacks its entry page.
Result<AppConfig> build_app_config();

}  // namespace velkor::shell
