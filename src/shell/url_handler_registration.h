// Makes the desktop open "velkor:" links with this executable: a Desktop Entry for it in the
// user's applications folder (naming the application's icon, installed in the user's hicolor icon
// theme, and the class of its windows), and the entry set as the default handler of the scheme
// through xdg-mime, unless another application is already the default there. Runs at every start of the
// host, changes nothing when all is in place, and never stops the start: each failure is one line
// on standard error.
// Thread-safety: the text helpers are pure; register_url_handler blocks (it runs xdg-mime) and may
// run on any thread; register_url_handler_in_background returns at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::shell {

inline constexpr const char* kDesktopEntryName = "com.velkor.desktop.desktop";
inline constexpr const char* kUrlSchemeMimeType = "x-scheme-handler/velkor";

// A program path as one argument of an Exec value, as it is written in the file: quoted when it
// holds a reserved character (with '"', '`', '$' and '\' escaped inside the quotes), '%' written
// as "%%", then the string escapes of the file format ('\' doubled, "\n", "\t", "\r").
std::string desktop_exec_argument(std::string_view program);

// The whole Desktop Entry that opens links with `program`.
std::string desktop_entry_text(std::string_view program);

// Where the entry lives: applications/com.velkor.desktop.desktop in $XDG_DATA_HOME, else in
// ~/.local/share.
Result<std::filesystem::path> desktop_entry_path();

// Where the icon lives: icons/hicolor/64x64/apps/com.velkor.desktop.png in $XDG_DATA_HOME, else
// in ~/.local/share.
Result<std::filesystem::path> app_icon_path();

// Writes the application's icon (the tray icon's image) there when it is missing or different;
// a failure is one line on standard error.
void install_app_icon();

// Installs the icon, writes the entry when it is missing or different, then sets it as the default handler of
// "x-scheme-handler/velkor" unless `xdg-mime query default` names another application (which is
// then said on standard error). Every failure is one line on standard error.
void register_url_handler();

// register_url_handler on a thread of its own, so the start never waits for it.
void register_url_handler_in_background();

}  // namespace velkor::shell
