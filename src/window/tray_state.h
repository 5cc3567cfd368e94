// The tray as the application set it (id, tooltip, menu rows, click handler), kept once for either
// shell: the headless shell's whole tray, what the GTK shell's StatusNotifier tray shows.
// Thread-safety: any thread; handlers are handed out, never called under the lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/window_shell.h"
#include "common/json.h"

namespace velkor::window {

class TrayState {
 public:
  // Sets the tray whole (id, tooltip, menu, handler), replacing any before it.
  void set(const std::string& id, const std::string& tooltip, std::vector<app::TrayMenuItem> menu,
           app::TrayMenuHandler on_click);
  bool has(const std::string& id) const;
  // Replaces the menu of the tray with this id; false when there is none.
  bool set_menu(const std::string& id, std::vector<app::TrayMenuItem> menu);
  // The menu as stored last; none without a tray.
  std::optional<std::vector<app::TrayMenuItem>> menu() const;
  // The click handler; empty without a tray.
  app::TrayMenuHandler click_handler() const;
  // The click handler when the menu holds an enabled item with this id (what a person can click),
  // else empty.
  app::TrayMenuHandler click_handler_for(const std::string& item_id) const;
  // null without a tray, else {"id", "tooltip", "menu": [...]} with the menu rows in order, each
  // {"id", "text", "enabled"} or {"separator": true}.
  Json to_json() const;

 private:
  struct Tray {
    std::string id;
    std::string tooltip;
    std::vector<app::TrayMenuItem> menu;
    app::TrayMenuHandler on_click;
  };
  mutable std::mutex mu_;
  std::optional<Tray> tray_;  // guarded by mu_
};

}  // namespace velkor::window
