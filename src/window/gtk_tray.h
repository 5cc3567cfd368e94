// The GTK window shell's tray icon: a StatusNotifierItem of the host's own on the session bus,
// whose menu is published beside it as a dbusmenu. A click on a menu item calls the handler with
// that item's id. The item registers itself with the StatusNotifierWatcher whenever one takes the
// watcher's name; without one (or without a session bus) nobody shows it, and creation succeeds
// all the same.
//
// Hovering the icon shows the tooltip text: it is the item's ToolTip title, and its Title too.
// Besides its name and icon folder, the item carries the icon's pixels, for hosts that do not
// look in the folder.
//
// Whether a tray host shows the item is followed (hosted()): a window hidden to a tray nobody
// shows could never be found again, so the shell asks before hiding one.
//
// The icon image is compiled in (tray_icon.h) and written at creation, as "velkor-tray.png", to a
// private folder of the host's; the item names that folder as its icon theme path, so the tray
// host finds the icon without anything being installed.
//
// Thread-safety: none. Every member, the destructor included, runs on the GTK main thread (the
// thread that owns GLib's default main context), after GTK was initialised; debug builds assert
// it. The click handler runs there too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window_shell.h"
#include "common/result.h"

namespace velkor::window {

// The icon's name in its folder, without the ".png".
inline constexpr const char* kTrayIconName = "velkor-tray";

// Where the icon image is written: $XDG_RUNTIME_DIR/velkor/icons when XDG_RUNTIME_DIR is an
// absolute path, else "runtime/icons" in the application's local data folder (the host's runtime
// folder). Folders that `create` makes get mode 0700, as the runtime folder's owner makes them.
std::filesystem::path resolve_tray_icon_dir(const std::filesystem::path& local_data_dir);

class GtkTray {
 public:
  // `icon_dir` is created on demand by `create`, each missing folder with mode 0700.
  explicit GtkTray(std::filesystem::path icon_dir);
  // The destructor tells hosts the item is passive and takes it and its menu off the bus.
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // Writes the icon image, creates the item (id "velkor-" + id on the bus, status active) with
  // the tooltip and the menu, and keeps `on_click` for the menu's items. Errors:
  //   "The tray icon could not be created: no display is open." (GTK has no default display)
  //   "The tray icon could not be created: its image could not be written to {path}: {reason}."
  //   "The tray icon could not be created."  (the session bus refused the item's object)
  //   "The tray icon exists already."  (a second create on the same object)
  Result<void> create(const std::string& id, const std::string& tooltip, const std::vector<app::TrayMenuItem>& items,
                      app::TrayMenuHandler on_click);

  // Builds a new menu from the items and puts it in place of the old one whole: each item a
  // menu item labelled with its text exactly as given (an underscore shows as an underscore, it
  // marks no access key), sensitive when enabled; each separator a separator. A click on a
  // disabled item never reaches the handler. Error: "The tray icon does not exist." before create.
  Result<void> set_menu(const std::vector<app::TrayMenuItem>& items);

  // What a click on the menu's item with this id does (the item's own activation, so a disabled
  // item does nothing); false when the menu holds no item with it.
  bool activate(const std::string& id);

  // Whether a tray host shows the item now: a StatusNotifierWatcher is on the bus and it accepted
  // the item's registration. False before create, and while
  // the watcher's name has no owner (no tray host, or no session bus at all).
  bool hosted() const;
  // Called with true once a tray host has taken the item, and with false once the watcher has
  // gone or the bus says at the start that none is there (not while a watcher that just came has
  // yet to take the item); each change once. Main thread; set it before create.
  void set_hosted_handler(std::function<void(bool hosted)> handler);

  bool created() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::window
