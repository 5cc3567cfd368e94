#include "shell/app_config.h"

#include <cstdlib>

#include "shell/embedded_assets.h"

#ifndef VELKOR_UPDATE_ENDPOINT
#define VELKOR_UPDATE_ENDPOINT ""
#endif
#ifndef VELKOR_UPDATE_PUBLIC_KEY
#define VELKOR_UPDATE_PUBLIC_KEY ""
#endif

namespace velkor::shell {
namespace {

// The screen-control overlays: never focusable, hidden until Screen Control shows them.
app::WindowConfig overlay(std::string label, std::string title, double width, double height) {
  app::WindowConfig w;
  w.label = std::move(label);
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  w.resizable = false;
  w.focused = false;
  w.focusable = false;
  w.transparent = true;
  w.visible = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  w.overlay = true;
  return w;
}

std::string content_security_policy() {
  const std::string widget_http = std::string("http://") + kWidgetScheme + ".localhost";
  const std::string widget_https = std::string("https://") + kWidgetScheme + ".localhost";
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: https:; font-src 'self' data:; connect-src 'self' https: wss:; "
         "worker-src 'self' blob:; frame-src 'self' " +
         std::string(kWidgetScheme) + ": " + widget_http + " " + widget_https +
         "; object-src 'none'; base-uri 'self'; form-action 'self' https:";
}

}  // namespace

UpdaterConfig updater_config() {
  UpdaterConfig config{VELKOR_UPDATE_ENDPOINT, VELKOR_UPDATE_PUBLIC_KEY, false};
#ifdef VELKOR_TEST_HOOKS
  // Tests point the updater at a loopback server with a key of their own.
  if (const char* endpoint = std::getenv("VELKOR_UPDATE_ENDPOINT"); endpoint != nullptr) config.endpoint = endpoint;
  if (const char* key = std::getenv("VELKOR_UPDATE_PUBLIC_KEY"); key != nullptr) config.public_key = key;
  config.allow_loopback_http = true;
#endif
  return config;
}

Result<AppConfig> build_app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kProductVersion;
  config.identifier = kAppIdentifier;
  config.entry_page = "index.html";
  if (!find_embedded_asset(config.entry_page)) return err("the embedded front end has no " + config.entry_page);

  app::WindowConfig main;
  main.label = "main";
  main.title = kProductName;
  main.width = 1200;
  main.height = 750;
  main.min_width = 900;
  main.min_height = 500;
  main.focused = true;
  // Opaque, with the theme's window background: the translucent material behind the main window
  // on other desktops has no counterpart here, and without a compositor a clear window is black.
  main.transparent = false;
  config.windows.push_back(main);

  // Without a compositor each overlay keeps only what it draws: the HUD its whole panel, the veil
  // its frame, the cursor its arrow.
  auto hud = overlay("screen-control-hud", "Screen Control", 300, 52);
  hud.y = 800;
  config.windows.push_back(hud);
  auto veil = overlay("screen-control-veil", "Screen Control Frame", 1280, 800);
  veil.x = 0, veil.y = 0;
  veil.uncomposited = app::WindowConfig::Uncomposited::Frame;
  veil.frame_width = kVeilFrameWidth;
  config.windows.push_back(veil);
  auto cursor = overlay("screen-control-cursor", "Screen Control Cursor", 72, 80);
  cursor.x = 0, cursor.y = 0;
  cursor.uncomposited = app::WindowConfig::Uncomposited::Drawn;
  config.windows.push_back(cursor);

  config.content_security_policy = content_security_policy();
  config.deep_link_schemes = {"velkor"};
  config.updater = updater_config();
  return config;
}

}  // namespace velkor::shell
