// The tray menu: the status record that the front end pushes through "tray.updateStatus", the
// menu built from it (show, hide, the running sessions, today's schedules, quit), its replacement
// on the tray icon "main", and the handler of menu clicks.
// Thread-safety: the reader, tray_label and build_tray_menu are pure; update_tray_menu may be
// called from any thread (the window shell replaces the menu whole); on_tray_menu_event runs on
// the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/window_shell.h"
#include "common/json.h"
#include "common/result.h"
#include "router/tray_commands.h"

namespace velkor::shell {

// The tray icon that carries the menu.
inline constexpr const char* kTrayId = "main";
// At most this many entries of each list are shown; the headers still count them all.
inline constexpr size_t kTrayListEntries = 5;
// Entries longer than this (in Unicode scalar values) are cut to one less and "..." added.
inline constexpr size_t kTrayLabelChars = 72;

// What the tray shows besides its fixed items: one text per running session and per schedule
// still due today.
struct TrayStatusPayload {
  std::vector<std::string> running_sessions;
  std::vector<std::string> today_schedules;
  bool operator==(const TrayStatusPayload&) const = default;
};

// Reads {"runningSessions": [...], "todaySchedules": [...]} (other keys ignored) or the two lists
// as a two-element array, with the JSON reader's texts:
//   "missing field `runningSessions`" / "missing field `todaySchedules`";
//   "invalid length N, expected struct TrayStatusPayload with 2 elements" (fewer than two lists);
//   "invalid length N, expected fewer elements in array" (more than two);
//   "invalid type: {what}, expected struct TrayStatusPayload" (neither object nor array);
//   "invalid type: {what}, expected a sequence" / "..., expected a string" (a list or an entry).
// The keys of an object are read in their sorted order, so of two bad lists the first by name is
// reported. A key given twice cannot be told here: the payload reaches the host already parsed,
// and the parser keeps the last value.
Result<TrayStatusPayload> read_tray_status_payload(const Json& value);

// The entry's text trimmed of white space at both ends; past 72 characters, its first 71 and "...".
std::string tray_label(std::string_view entry);

// The ten-position menu: "show", "hide", separator, the running-sessions header and entries (or
// "tray-running-empty"), separator, the schedules header and entries (or "tray-schedules-empty"),
// separator, "quit". Headers and entries are disabled.
std::vector<app::TrayMenuItem> build_tray_menu(const TrayStatusPayload& status);

// Replaces the menu of the tray icon "main" with the one built from the status. Without that icon
// nothing changes and the answer is success; a menu the shell cannot set answers its error text.
Result<void> update_tray_menu(app::App& app, const TrayStatusPayload& status);

// The tray status reader that "tray.updateStatus" runs, registered with the router at start-up.
Result<router::TrayStatusUpdate> read_tray_status_update(const Json& payload);

// The tray's click handler: "show" brings the main window up, "hide" hides it, "quit" starts the
// graceful quit (or, while an update installs, brings the main window up and says why it stays).
// Any other id does nothing.
void on_tray_menu_event(app::App& app, const std::string& item_id);

}  // namespace velkor::shell
