/*
 * Keeps at most one tray behind mu_ and answers questions about it with copies. A caller takes a
 * handler from here and runs it after the lock is gone, so a click handler can change the tray
 * through set or set_menu without deadlock.
 */
#include "window/tray_state.h"

#include <algorithm>
#include <utility>

namespace velkor::window {

void TrayState::set(const std::string& id, const std::string& tooltip, std::vector<app::TrayMenuItem> menu,
                    app::TrayMenuHandler on_click) {
  std::lock_guard lock(mu_);
  tray_ = Tray{id, tooltip, std::move(menu), std::move(on_click)};
}

bool TrayState::has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return tray_ && tray_->id == id;
}

bool TrayState::set_menu(const std::string& id, std::vector<app::TrayMenuItem> menu) {
  std::lock_guard lock(mu_);
  // An id that does not match leaves the current tray's menu as it was.
  if (!tray_ || tray_->id != id) return false;
  tray_->menu = std::move(menu);
  return true;
}

std::optional<std::vector<app::TrayMenuItem>> TrayState::menu() const {
  std::lock_guard lock(mu_);
  if (!tray_) return std::nullopt;
  return tray_->menu;
}

app::TrayMenuHandler TrayState::click_handler() const {
  std::lock_guard lock(mu_);
  return tray_ ? tray_->on_click : app::TrayMenuHandler();
}

app::TrayMenuHandler TrayState::click_handler_for(const std::string& item_id) const {
  std::lock_guard lock(mu_);
  if (!tray_) return {};
  const auto& menu = tray_->menu;
  // Separators are ruled out before the id is compared, so a separator row can't be clicked even
  // if its id matches.
  const bool clickable = std::any_of(menu.begin(), menu.end(), [&](const app::TrayMenuItem& item) {
    return !item.separator && item.enabled && item.id == item_id;
  });
  return clickable ? tray_->on_click : app::TrayMenuHandler();
}

Json TrayState::to_json() const {
  std::lock_guard lock(mu_);
  if (!tray_) return nullptr;
  Json menu = Json::array();
  for (const auto& item : tray_->menu) {
    // A separator row carries no id, text or enabled state, so readers must look for "separator"
    // first.
    if (item.separator) {
      menu.push_back({{"separator", true}});
    } else {
      menu.push_back({{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
    }
  }
  return {{"id", tray_->id}, {"tooltip", tray_->tooltip}, {"menu", menu}};
}

}  // namespace velkor::window
