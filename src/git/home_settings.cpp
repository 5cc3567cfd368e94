#include "git/home_settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "git/environment.h"
#include "git/setting_table.h"
#include "os/unique_fd.h"
#include "os/user_account.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// The bytes of a regular file of at most kMaxDataFileBytes; nullopt for anything else (missing, a
// pipe or device, too large). Opened without blocking, so a pipe put there answers at once.
std::optional<std::string> read_small_regular_file(const fs::path& path) {
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDataFileBytes) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxDataFileBytes) return std::nullopt;
  }
  return bytes;
}

// The longest value of a home setting carried; none of them needs more.
constexpr std::size_t kMaxHomeValueBytes = 1024;

// Whether a home setting's value may be carried: one line of printable text, short. Quoting
// keeps any value to its own setting, so this only keeps out what no setting here takes.
bool carried_home_value(std::string_view value) {
  if (value.size() > kMaxHomeValueBytes) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// A value as git's configuration files quote it.
std::string quoted_config_value(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// The user's configuration files (as git reads them: the XDG one, then ~/.gitconfig, the later
// winning), read as data: regular files only, bounded, their includes not followed. git itself
// parses a copy in the private folder, unconfined but with nothing to run: it only reads.
HomeGitConfig read_home_git_config(const fs::path& private_folder) {
  HomeGitConfig out;
  const auto home = os::resolve_home_dir();
  if (!home) return out;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path xdg_config =
      (xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : fs::path(*home) / ".config") / "git" / "config";
  std::string bytes;
  for (const fs::path& file : std::array<fs::path, 2>{xdg_config, fs::path(*home) / ".gitconfig"}) {
    if (auto text = read_small_regular_file(file)) bytes += *text + "\n";
  }
  if (bytes.empty()) return out;
  const fs::path copy = private_folder / "home-config";
  {
    const os::UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return out;
    }
  }
  // The settings carried (the identity a commit needs and those that only shape what git does with
  // the repository or shows, none naming a program, a file or a folder), and the aliases by name.
  const std::string pattern = settings_pattern(kCarriedFromHome | kHomeAliasName);
  const auto listing =
      console::run_program_with_timeout("git", {"config", "--file", copy.string(), "--get-regexp", "-z", pattern},
                                        {.timeout_ms = 30000, .environment = contained_environment()});
  std::error_code ignored;
  fs::remove(copy, ignored);
  if (!listing.ok()) return out;
  for (std::size_t at = 0; at < listing->size();) {
    const std::size_t end = std::min(listing->find('\0', at), listing->size());
    const std::string_view entry = std::string_view(*listing).substr(at, end - at);
    at = end + 1;
    const std::size_t newline = entry.find('\n');
    const std::string key(entry.substr(0, newline));
    if (key.starts_with("alias.")) {
      out.aliases.emplace_back(key.substr(6));
      continue;
    }
    if (!listed_setting(key, kCarriedFromHome)) continue;
    if (newline == std::string_view::npos) {
      out.settings.emplace_back(key, std::nullopt);
      continue;
    }
    const std::string_view value = entry.substr(newline + 1);
    if (carried_home_value(value)) out.settings.emplace_back(key, std::string(value));
  }
  return out;
}

std::string config_file_entry(std::string_view key, const std::optional<std::string>& value) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) return {};
  std::string header = "[" + std::string(key.substr(0, first));
  if (last > first) {
    header += " \"";
    for (const char c : key.substr(first + 1, last - first - 1)) {
      if (c == '\n') return {};
      if (c == '\\' || c == '"') header += '\\';
      header += c;
    }
    header += '"';
  }
  std::string line = header + "]\n\t" + std::string(key.substr(last + 1));
  if (value) line += " = " + quoted_config_value(*value);
  return line + "\n";
}

}  // namespace velkor::git
