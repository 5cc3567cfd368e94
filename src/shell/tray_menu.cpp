/*
 * Turns a JSON status payload into the tray's menu and carries out the clicks on it. A payload is
 * first checked into two text lists; the update made from them later builds a complete new menu
 * and hands it to the shell, so no row is ever changed in place. The ids "show", "hide" and "quit"
 * tie the builder to the click handler and must stay the same in both. A quit click also depends
 * on the update-install flag shared with the window close handler.
 */
#include "shell/tray_menu.h"

#include "common/text.h"
#include "ipc/ipc_args.h"
#include "shell/quit.h"
#include "shell/setup.h"

namespace velkor::shell {
namespace {

constexpr const char* kPayloadStruct = "struct TrayStatusPayload";
constexpr const char* kPayloadArity = "struct TrayStatusPayload with 2 elements";

// One entry that is not text refuses the whole list, and the error then describes that entry:
// ["a", 3] fails on the 3.
Result<std::vector<std::string>> read_text_list(const Json& value) {
  if (!value.is_array()) return err(ipc::invalid_type_reason(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& entry : value) {
    if (!entry.is_string()) return err(ipc::invalid_type_reason(entry, "a string"));
    out.push_back(entry.get<std::string>());
  }
  return out;
}

std::string length_error(size_t length, const char* expected) {
  return "invalid length " + std::to_string(length) + ", expected " + expected;
}

// One list with its header, entries (at most five) or the empty item.
void append_list(std::vector<app::TrayMenuItem>& menu, const std::vector<std::string>& entries,
                 const std::string& header_id, const std::string& header_text, const std::string& entry_prefix,
                 const std::string& empty_id, const std::string& empty_text) {
  // The header counts all entries, not just the rows shown: with the limit of five, seven entries
  // give "(7)" above five rows. Row ids end in the position, from 0, so equal texts still get
  // different ids.
  menu.push_back({header_id, header_text + " (" + std::to_string(entries.size()) + ")", false, false});
  if (entries.empty()) {
    menu.push_back({empty_id, empty_text, false, false});
    return;
  }
  for (size_t i = 0; i < entries.size() && i < kTrayListEntries; ++i) {
    menu.push_back({entry_prefix + std::to_string(i), tray_label(entries[i]), false, false});
  }
}

app::TrayMenuItem separator() {
  app::TrayMenuItem item;
  item.separator = true;
  item.enabled = false;
  return item;
}

}  // namespace

Result<TrayStatusPayload> read_tray_status_payload(const Json& value) {
  TrayStatusPayload status;
  if (value.is_object()) {
    // Sorted keys: "runningSessions" is read (and refused) before "todaySchedules".
    const Json* running = json_member(value, "runningSessions");
    const Json* schedules = json_member(value, "todaySchedules");
    if (running != nullptr) {
      TRY(status.running_sessions, read_text_list(*running));
    }
    if (schedules != nullptr) {
      TRY(status.today_schedules, read_text_list(*schedules));
    }
    // Absence is checked only after the lists present were read, so a wrong type wins over a
    // missing field: {"todaySchedules": 5} is refused for the 5, not for the lack of
    // "runningSessions".
    if (running == nullptr) return err("missing field `runningSessions`");
    if (schedules == nullptr) return err("missing field `todaySchedules`");
    return status;
  }
  if (value.is_array()) {
    // The array form is positional, running sessions first. Lengths are checked between the reads,
    // so a bad first element is reported before a missing second one, and surplus elements only
    // once both lists were read.
    if (value.empty()) return err(length_error(0, kPayloadArity));
    TRY(status.running_sessions, read_text_list(value[0]));
    if (value.size() < 2) return err(length_error(1, kPayloadArity));
    TRY(status.today_schedules, read_text_list(value[1]));
    if (value.size() > 2) return err(length_error(value.size(), "fewer elements in array"));
    return status;
  }
  return err(ipc::invalid_type_reason(value, kPayloadStruct));
}

std::string tray_label(std::string_view entry) {
  const std::string_view trimmed = trim_unicode(entry);
  // Byte offset where the 72nd character ends and the 71st, counting invalid bytes as one each.
  size_t pos = 0;
  size_t chars = 0;
  size_t cut = 0;
  while (pos < trimmed.size()) {
    char32_t c = 0;
    // A length of 0 marks bytes that do not decode; stepping over one byte keeps the loop moving
    // to the end.
    const size_t len = decode_utf8(trimmed, pos, c);
    pos += len == 0 ? 1 : len;
    ++chars;
    if (chars == kTrayLabelChars - 1) cut = pos;
    // Shortening starts only at the character past the limit. With a limit of 72, a text of 72
    // characters stays whole, while one of 73 keeps its first 71 followed by "...".
    if (chars > kTrayLabelChars) return std::string(trimmed.substr(0, cut)) + "...";
  }
  return std::string(trimmed);
}

std::vector<app::TrayMenuItem> build_tray_menu(const TrayStatusPayload& status) {
  std::vector<app::TrayMenuItem> menu;
  menu.push_back({"show", "Show Velkor", true, false});
  menu.push_back({"hide", "Hide Window", true, false});
  menu.push_back(separator());
  append_list(menu, status.running_sessions, "tray-running-header", "Running sessions", "tray-running-",
              "tray-running-empty", "No running sessions");
  menu.push_back(separator());
  append_list(menu, status.today_schedules, "tray-schedules-header", "Scheduled today", "tray-schedule-",
              "tray-schedules-empty", "No more schedules today");
  menu.push_back(separator());
  menu.push_back({"quit", "Quit Velkor", true, false});
  return menu;
}

Result<void> update_tray_menu(app::App& app, const TrayStatusPayload& status) {
  auto menu = build_tray_menu(status);
  // Having no tray counts as success, so a status update does not fail on a host without one.
  if (!app.shell().has_tray(kTrayId)) return ok();
  return app.shell().set_tray_menu(kTrayId, std::move(menu));
}

// The payload is checked here, so a bad one fails before any update exists. The returned function
// owns the parsed lists and can run after `payload` is gone.
Result<router::TrayStatusUpdate> read_tray_status_update(const Json& payload) {
  TRY(auto status, read_tray_status_payload(payload));
  return router::TrayStatusUpdate(
      [status = std::move(status)](app::App& app) { return update_tray_menu(app, status); });
}

void on_tray_menu_event(app::App& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "hide") {
    app.shell().hide_window(kMainWindow);
  } else if (item_id == "quit") {
    // The request returns without waiting for the quit to finish, and further clicks do nothing
    // once one is under way.
    if (!UPDATE_INSTALL_IN_PROGRESS.load()) {
      request_graceful_tray_quit(app);
      return;
    }
    // Quitting now would cut the installer off; the main window says why the click did nothing.
    if (!app.shell().window_state(kMainWindow)) return;
    show_main_window(app);
    app.emit(kUpdaterStatusEvent,
             Json{{"message",
                   "An update is installing. Velkor will close and relaunch automatically when the "
                   "installer is ready."},
                  {"status", "close_blocked"}});
  }
}

}  // namespace velkor::shell
