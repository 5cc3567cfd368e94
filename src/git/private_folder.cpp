#include "git/private_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "git/home_settings.h"
#include "os/unique_fd.h"
#include "store/documents.h"

namespace velkor::git {

namespace fs = std::filesystem;

Result<PrivateFolder> make_private_folder(app::App& app) {
  const auto fail = [](const std::string& why) { return err("Failed to create a private folder for git: " + why); };
  auto runtime = store::runtime_dir(app);
  if (!runtime.ok()) return fail(runtime.error());
  // The runtime folder may have been removed while the host runs.
  if (auto made = store::make_private_dirs(*runtime); !made.ok()) return fail(made.error());
  std::string pattern = (*runtime / "git-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
  PrivateFolder folder{fs::path(pattern), {}};
  // The global configuration contained git reads instead of the user's: the user's identity, so
  // that a commit is made under the name it would have had, and the settings that name no program.
  HomeGitConfig home = read_home_git_config(folder.path);
  std::string text;
  for (const auto& [key, value] : home.settings) text += config_file_entry(key, value);
  folder.home_aliases = std::move(home.aliases);
  const os::UniqueFd config(
      ::open((folder.path / "config").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!config.valid() || ::write(config.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const int code = errno;
    std::error_code ignored;
    fs::remove_all(folder.path, ignored);
    return fail(std::strerror(code));
  }
  return folder;
}

void remove_left_private_folders(const fs::path& runtime) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkdtemp's six letters after "git-", as make_private_folder names them.
    if (name.size() == 10 && name.starts_with("git-") && name.find('-', 4) == std::string::npos &&
        it->is_directory(ec) && !it->is_symlink(ec)) {
      left.push_back(it->path());
    }
  }
  for (const fs::path& folder : left) fs::remove_all(folder, ec);
}

}  // namespace velkor::git
