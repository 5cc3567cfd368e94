#include "shell/url_handler_registration.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "os/process.h"
#include "os/user_account.h"
#include "store/documents.h"
#include "window/app_identity.h"
#include "window/tray_icon.h"

namespace velkor::shell {

namespace fs = std::filesystem;

namespace {

// xdg-mime is a shell script that reads a few files; one that hangs must not keep a thread.
constexpr std::chrono::seconds kXdgMimeTimeout{20};

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The standard error of a failed xdg-mime, or its status when it said nothing, on one line.
std::string failure_of(const os::CapturedRun& run) {
  if (run.timed_out) return "it did not finish in time";
  std::string said(trim_unicode(run.err));
  for (char& c : said) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (!said.empty()) return said;
  return run.exit_code ? "it ended with status " + std::to_string(*run.exit_code) : "a signal ended it";
}

// What setting the default handler came to: whether the scheme is this program's, and the file
// written for it, if any.
struct DefaultHandler {
  bool ours = true;
  std::optional<std::string> written;
};

// "a", "a and b", "a, b and c".
std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// Whether the user's mimeapps.list names the entry as the scheme's default. xdg-mime's query
// alone cannot tell: with no default set it names any application whose entry lists the scheme,
// ours among them, and other desktops' openers would then not know of it.
bool defaults_file_names_ours() {
  auto defaults = mime_defaults_path();
  if (!defaults.ok()) return false;
  const auto text = read_whole_file(*defaults);
  if (!text) return false;
  std::istringstream lines(*text);
  const std::string wanted = std::string(kUrlSchemeMimeType) + "=" + kDesktopEntryName;
  bool in_defaults = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string_view kept = trim_unicode(line);
    if (kept.starts_with('[')) {
      in_defaults = kept == "[Default Applications]";
    } else if (in_defaults && (kept == wanted || kept == wanted + ";")) {
      return true;
    }
  }
  return false;
}

// Sets the entry as the default handler of the scheme through xdg-mime, which writes it into the
// user's mimeapps.list, unless xdg-mime already names it (nothing to write) or names another
// application (which keeps the scheme, and that is said here). Fails with why it was not set.
Result<DefaultHandler> set_default_handler() {
  os::RunOptions options;
  options.timeout = kXdgMimeTimeout;
  auto query = os::run_captured({"xdg-mime", "query", "default", kUrlSchemeMimeType}, options);
  if (!query.ok()) return err("xdg-mime could not be started: " + query.error());
  if (query->exit_code == 0) {
    const std::string current(trim_unicode(query->out));
    if (current == kDesktopEntryName && defaults_file_names_ours()) return DefaultHandler{};
    if (!current.empty() && current != kDesktopEntryName) {
      log_line("[shell] Velkor was not set as the handler of velkor: links: " + current + " is the default for them.");
      return DefaultHandler{.ours = false};
    }
  }
  auto set = os::run_captured({"xdg-mime", "default", kDesktopEntryName, kUrlSchemeMimeType}, options);
  if (!set.ok()) return err("xdg-mime could not be started: " + set.error());
  if (set->exit_code != 0 || set->timed_out) return err("xdg-mime default failed: " + failure_of(*set));
  auto defaults = mime_defaults_path();
  const std::string where = defaults.ok() ? defaults->string() : std::string("the user's mimeapps.list");
  return DefaultHandler{.written = where + " (" + kUrlSchemeMimeType + "=" + kDesktopEntryName + ", through xdg-mime)"};
}

}  // namespace

std::string desktop_exec_argument(std::string_view program) {
  std::string argument;
  if (program.find_first_of(kReservedInExec) == std::string_view::npos) {
    argument = program;
  } else {
    argument = "\"";
    for (const char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  // Field codes start with '%'; a literal one is doubled. Then the file's own string escapes,
  // which a reader undoes before it looks at quotes.
  std::string written;
  for (const char c : argument) {
    switch (c) {
      case '%':
        written += "%%";
        break;
      case '\\':
        written += "\\\\";
        break;
      case '\n':
        written += "\\n";
        break;
      case '\t':
        written += "\\t";
        break;
      case '\r':
        written += "\\r";
        break;
      default:
        written += c;
    }
  }
  return written;
}

std::string desktop_entry_text(std::string_view program) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Velkor\nExec=";
  text += desktop_exec_argument(program);
  text += " %u\nIcon=";
  text += window::kAppIconName;
  text += "\nStartupWMClass=";
  text += window::kWindowClass;
  text += "\nMimeType=";
  text += kUrlSchemeMimeType;
  text += ";\nNoDisplay=true\nTerminal=false\n";
  return text;
}

Result<fs::path> desktop_entry_path() {
  // The data folder rule of the application's own folder: $XDG_DATA_HOME, else ~/.local/share.
  TRY(auto applications, os::resolve_app_data_dir("applications"));
  return applications / kDesktopEntryName;
}

Result<fs::path> app_icon_path() {
  TRY(auto icons, os::resolve_app_data_dir("icons"));
  const std::string size = std::to_string(window::kAppIconSize);
  return icons / "hicolor" / (size + "x" + size) / "apps" / (std::string(window::kAppIconName) + ".png");
}

Result<fs::path> mime_defaults_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "mimeapps.list";
  const auto home = os::resolve_home_dir();
  if (!home) return err("no home folder is set");
  return fs::path(*home) / ".config" / "mimeapps.list";
}

std::string registration_report(std::string_view program, const std::vector<std::string>& written) {
  const bool ours = !program.empty();
  const std::string line = ours ? "[shell] velkor: links open " + std::string(program) + ": "
                                : std::string("[shell] velkor: links stay with their handler: ");
  if (!written.empty()) return line + "wrote " + joined_names(written);
  return line + (ours ? "already registered, nothing written" : "nothing written");
}

std::optional<fs::path> install_app_icon() {
  auto path = app_icon_path();
  if (!path.ok()) {
    log_line("[shell] The application's icon was not installed: " + path.error());
    return std::nullopt;
  }
  // The folder is shared with every other application's icons: only the icon's own leftovers go.
  const std::string name = path->filename().native();
  const std::string_view documents[] = {name};
  store::remove_stale_temp_files_once(path->parent_path(), 0, documents);
  const std::string_view image = window::tray_icon_png();
  if (read_whole_file(*path) == image) return std::nullopt;
  if (auto written = store::write_atomic(*path, image); !written.ok()) {
    log_line("[shell] The application's icon was not installed: " + path->string() +
             " could not be written: " + written.error());
    return std::nullopt;
  }
  return std::move(path).value();
}

void register_url_handler() {
  std::vector<std::string> written;
  // The entry names the icon; it is in place before the entry is.
  if (auto icon = install_app_icon()) written.push_back(icon->string());
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log_line("[shell] velkor: links were not registered: the program's path is unknown: " + ec.message());
    return;
  }
  auto entry = desktop_entry_path();
  if (!entry.ok()) {
    log_line("[shell] velkor: links were not registered: " + entry.error());
    return;
  }
  const std::string_view documents[] = {kDesktopEntryName};
  store::remove_stale_temp_files_once(entry->parent_path(), 0, documents);
  const std::string text = desktop_entry_text(program.string());
  if (read_whole_file(*entry) != text) {
    if (auto wrote = store::write_atomic(*entry, text); !wrote.ok()) {
      log_line("[shell] velkor: links were not registered: " + entry->string() +
               " could not be written: " + wrote.error());
      return;
    }
    written.push_back(entry->string());
  }
  auto handler = set_default_handler();
  if (!handler.ok()) {
    log_line("[shell] velkor: links were not registered: " + handler.error());
    return;
  }
  if (handler->written) written.push_back(*handler->written);
  log_line(registration_report(handler->ours ? program.string() : std::string(), written));
}

void register_url_handler_in_background() {
  try {
    std::thread(register_url_handler).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("[shell] velkor: links were not registered: no thread to do it: ") + e.what());
  }
}

}  // namespace velkor::shell
