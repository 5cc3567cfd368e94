// The application configuration: product data, the four windows, the windows' content security
// policy and the deep-link schemes. Built once at start-up on its own thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "platform/window_shell.h"

namespace velkor::shell {

inline constexpr const char* kProductName = "Velkor";
inline constexpr const char* kProductVersion = "0.20.7";
inline constexpr const char* kAppIdentifier = "com.velkor.desktop";
inline constexpr const char* kWidgetScheme = "tarn-widget";

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string entry_page;  // served from the embedded assets
  std::vector<platform::WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
};

// Assembles the configuration; fails when the embedded front end lacks its entry page.
Result<AppConfig> build_app_config();

}  // namespace velkor::shell
