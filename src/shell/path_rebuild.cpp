#include "shell/path_rebuild.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "os/process.h"
#include "os/user_account.h"

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;

// What the login shell is asked to run: print its PATH exactly, without a trailing newline.
constexpr std::string_view kPrintPathCommand = "printf '%s' \"$PATH\"";

// The current PATH value, grown from the front.
class PathBuilder {
 public:
  explicit PathBuilder(std::string inherited) : value_(std::move(inherited)) {}

  // Puts the entry in front unless the same bytes are already an element. An empty path takes
  // the entry alone: "entry:" would add an empty element, which means the current folder.
  void accept(const std::string& entry) {
    if (contains(entry)) return;
    value_ = value_.empty() ? entry : entry + ":" + value_;
  }

  std::string take() && { return std::move(value_); }

 private:
  bool contains(std::string_view entry) const {
    std::string_view rest = value_;
    while (true) {
      const auto colon = rest.find(':');
      if (rest.substr(0, colon) == entry) return true;
      if (colon == std::string_view::npos) return false;
      rest.remove_prefix(colon + 1);
    }
  }

  std::string value_;
};

// Any kind of file system object counts. Symbolic links are followed, so a dangling link does
// not count: a program lookup through it would find nothing.
bool exists_on_disk(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

void add_login_shell_entries(const PathRebuildInputs& inputs, PathBuilder& path) {
  if (inputs.login_shell.empty()) return;
  std::vector<std::string> argv = inputs.login_shell;
  argv.insert(argv.end(), {"-l", "-c", std::string(kPrintPathCommand)});
  const auto run = os::run_captured(argv, {.timeout = inputs.probe_timeout});
  // A profile that hung was killed part-way; its output may be cut short, so none of it is used.
  if (!run.ok() || run->timed_out || run->exit_code != 0 || !utf8_valid(run->out)) return;

  std::string_view rest = run->out;
  while (true) {
    const auto colon = rest.find(':');
    const auto segment = trim_unicode(rest.substr(0, colon));
    if (!segment.empty()) {
      const std::string entry(segment);
      if (exists_on_disk(entry)) path.accept(entry);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

void add_node_version_entries(const std::string& home, PathBuilder& path) {
  // Without a home folder this would look in the current folder; there is nothing to find.
  if (home.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(fs::path(home) / ".nvm" / "versions" / "node", ec);
  // Listing order is kept: the version listed last ends up first on the path. A read error
  // part-way ends the listing, keeping what was read so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path bin = it->path() / "bin";
    std::error_code dir_ec;
    if (fs::is_directory(bin, dir_ec)) path.accept(utf8_lossy(bin.native()));
  }
}

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8_valid(value)) return {};
  return value;
}

PathRebuildInputs inputs_from_environment() {
  PathRebuildInputs inputs;
  inputs.inherited = environment_text("PATH");
  inputs.home = environment_text("HOME");
  return inputs;
}

void rebuild_and_write(PathRebuildInputs inputs) {
  inputs.login_shell = default_login_shell();
  const std::string path = rebuild_path(inputs);
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace

std::vector<std::string> fixed_path_folders(const std::string& home) {
  std::vector<std::string> rows = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"};
  if (!home.empty()) {
    for (const char* rel :
         {"/.cargo/bin", "/.local/bin", "/.local/share/pnpm", "/Library/pnpm", "/.bun/bin", "/.fnm/current/bin",
          "/.local/share/fnm/current/bin", "/.asdf/shims", "/.asdf/bin", "/.pyenv/shims", "/.pyenv/bin",
          "/.local/share/mise/shims", "/miniconda3/bin", "/miniforge3/bin", "/anaconda3/bin"}) {
      rows.push_back(home + rel);
    }
  }
  for (const char* row : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) rows.emplace_back(row);
  return rows;
}

std::vector<std::string> default_login_shell(const std::filesystem::path& preferred) {
  std::error_code ec;
  if (fs::exists(preferred, ec)) return {preferred.string()};
  std::string shell = os::account_login_shell().value_or("");
  if (shell.empty()) return {};
  return {std::move(shell)};
}

std::string rebuild_path(const PathRebuildInputs& inputs) {
  PathBuilder path(inputs.inherited);
  add_login_shell_entries(inputs, path);
  add_node_version_entries(inputs.home, path);
  for (const auto& folder : inputs.fixed_folders ? *inputs.fixed_folders : fixed_path_folders(inputs.home)) {
    if (exists_on_disk(folder)) path.accept(folder);
  }
  return std::move(path).take();
}

void augment_path_from_login_shell() { rebuild_and_write(inputs_from_environment()); }

void start_path_rebuild() {
  PathRebuildInputs inputs = inputs_from_environment();
  // No child starts before the rebuild writes its value over this one: it only makes the entry
  // exist before other threads run.
  if (std::getenv("PATH") == nullptr) ::setenv("PATH", "/usr/bin:/bin", 0);
  os::rebuild_child_environment_in_background(
      [inputs = std::move(inputs)]() mutable { rebuild_and_write(std::move(inputs)); });
}

}  // namespace velkor::shell
