// Makes the desktop open "velkor:" links with this executable: a Desktop Entry for it in the
// user's applications folder (naming the application's icon, installed in the user's hicolor icon
// theme, and the class of its windows), and the entry set as the default handler of the scheme
// through xdg-mime, unless another application is already the default there. Runs at every start of the
// host, changes nothing when all is in place, and never stops the start: it ends with one line on
// standard error saying what it wrote outside the program's own folder (or that nothing needed
// writing), and each failure is one line there too.
// Thread-safety: the text helpers are pure; register_url_handler blocks (it runs xdg-mime) and may
// run on any thread; register_url_handler_in_background returns at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The file in which xdg-mime records the user's default handlers: mimeapps.list in
// $XDG_CONFIG_HOME, else in ~/.config.
Result<std::filesystem::path> mime_defaults_path();

// The line a registration ends with, naming the files it wrote in order:
// "[shell] velkor: links open {program}: wrote {a}, {b} and {c}", or, with none,
// "[shell] velkor: links open {program}: already registered, nothing written". With an empty
// `program` (another application keeps the scheme): "[shell] velkor: links stay with their
// handler: wrote {a} and {b}" (or "nothing written").
std::string registration_report(std::string_view program, const std::vector<std::string>& written);

// Writes the application's icon (the tray icon's image) there when it is missing or different,
// answering its path when it wrote it; a failure is one line on standard error.
std::optional<std::filesystem::path> install_app_icon();

// Installs the icon, writes the entry when it is missing or different, then sets it as the default
// handler of "x-scheme-handler/velkor" unless `xdg-mime query default` already names it or names
// another application (which is then said on standard error). Ends with registration_report's
// line; every failure is one line on standard error instead.
void register_url_handler();

// register_url_handler on a thread of its own, so the start never waits for it.
void register_url_handler_in_background();

}  // namespace velkor::shell
