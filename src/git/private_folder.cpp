#include "git/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "git/home_settings.h"
#include "os/unique_fd.h"
#include "store/documents.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

std::string removal_text(int code) { return std::strerror(code); }

// Gives the folder `name` beneath `parent` (no link followed) its owner's permissions back, through
// its descriptor, so the mode lands on that very folder. The folder held (O_PATH), or -errno.
int give_back_permissions(int parent, const char* name) {
  const int held = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return -errno;
  const std::string self = "/proc/self/fd/" + std::to_string(held);
  if (::chmod(self.c_str(), S_IRWXU) != 0) {
    const int code = errno;
    ::close(held);
    return -code;
  }
  return held;
}

// Opens the folder `name` beneath `parent` for reading, no link followed, its owner's permissions
// given back first. The descriptor, or -errno.
int open_for_removal(int parent, const char* name) {
  const int given = give_back_permissions(parent, name);
  if (given < 0) return given;
  const os::UniqueFd held(given);
  const int fd = ::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

// Removes every entry of the folder `fd` but its folders; the name of the first folder found, or
// none when it holds no folder any more. The folder's read position is its own (a fresh reading).
Result<std::optional<std::string>> empty_but_folders(int fd) {
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return err(removal_text(errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int code = errno;
    ::close(copy);
    return err(removal_text(code));
  }
  std::optional<std::string> folder;
  int code = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      code = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      folder.emplace(name);
      break;
    }
    if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      code = errno;
      break;
    }
    errno = 0;
  }
  if (code == 0 && !folder) code = errno;
  ::closedir(dir);
  if (code != 0) return err(removal_text(code));
  return folder;
}

// Moves the folder `name` beneath `folder` up into `top` under a fresh name of its own
// (".velkor-removal-{n}", `next` counting on), so that what lay beneath it is one level nearer the
// top. A folder moved to another parent needs its own write permission (its ".." changes).
Result<void> move_up_into_top(int folder, const char* name, int top, std::uint64_t& next) {
  const int given = give_back_permissions(folder, name);
  if (given < 0) return err(removal_text(-given));
  ::close(given);
  while (true) {
    const std::string fresh = ".velkor-removal-" + std::to_string(next++);
    if (::renameat2(folder, name, top, fresh.c_str(), RENAME_NOREPLACE) == 0) return ok();
    if (errno != EEXIST) return err(removal_text(errno));
  }
}

// Removes the folder `name` beneath `top`: its entries but folders go, each folder in it is moved
// up into `top` (to be removed in turn from there), and then the folder itself. However deep the
// chain beneath it, no more than this folder and `top` are open at once, and nothing is held per
// level.
Result<void> remove_flattening(int top, const std::string& name, std::uint64_t& next) {
  const int opened = open_for_removal(top, name.c_str());
  if (opened == -ENOENT) return ok();
  if (opened < 0) return err(removal_text(-opened));
  os::UniqueFd folder(opened);
  while (true) {
    TRY(const std::optional<std::string> inner, empty_but_folders(folder.get()));
    if (!inner) break;
    TRY_VOID(move_up_into_top(folder.get(), inner->c_str(), top, next));
  }
  folder = os::UniqueFd();
  if (::unlinkat(top, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return err(removal_text(errno));
  return ok();
}

}  // namespace

Result<void> remove_private_folder(const fs::path& path) {
  const os::UniqueFd top_parent(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top_parent.valid()) return errno == ENOENT ? ok() : err(removal_text(errno));
  const std::string top_name = path.filename().string();
  const int opened = open_for_removal(top_parent.get(), top_name.c_str());
  if (opened == -ENOENT) return ok();
  if (opened < 0) return err(removal_text(-opened));
  os::UniqueFd top(opened);
  // The folders of the top are removed one by one, each flattened into the top as it goes: a
  // chain of any depth shortens by one level per move, with no cap and no stack of levels.
  std::uint64_t next = 0;
  while (true) {
    TRY(const std::optional<std::string> folder, empty_but_folders(top.get()));
    if (!folder) break;
    TRY_VOID(remove_flattening(top.get(), *folder, next));
  }
  top = os::UniqueFd();
  if (::unlinkat(top_parent.get(), top_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return err(removal_text(errno));
  }
  return ok();
}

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
    (void)remove_private_folder(folder.path);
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
  // What a killed run locked is opened up as the walk goes; what still cannot go is tried again next start.
  for (const fs::path& folder : left) static_cast<void>(remove_private_folder(folder));
}

}  // namespace velkor::git
