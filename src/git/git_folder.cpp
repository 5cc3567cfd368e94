#include "git/git_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <string_view>
#include <vector>

#include "git/formats.h"
#include "os/beneath.h"
#include "os/unique_fd.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

// git reads at most 255 bytes of HEAD to judge it.
constexpr std::size_t kHeadBytes = 255;
// A commondir longer than this names no path the system takes, or is no commondir git wrote.
constexpr std::size_t kCommonDirBytes = 64 * 1024;

// Up to `limit` bytes of the regular file `fd`; nullopt when it is not one or cannot be read.
std::optional<std::string> read_regular(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  return text;
}

// An entry of a folder as the judgement sees it: on disk, or as a change would leave it.
struct EntrySeen {
  mode_t kind = 0;  // 0: no entry
  mode_t mode = 0;
  bool known = true;  // false: the change does not tell its bytes
  std::string text;   // a link's target, or a regular file's first bytes (read when asked)
};

// The folders the judgement reads, each with the changes that fall in it.
class Reader {
 public:
  explicit Reader(std::span<const EntryAfter> after) : after_(after) {}

  // The entry `name` of the folder `fd`; a regular file's first `limit` bytes are read, never
  // through a link. nullopt when it cannot be examined.
  std::optional<EntrySeen> entry(int fd, const char* name, std::size_t limit) const {
    if (!after_.empty()) {
      struct stat folder {};
      if (::fstat(fd, &folder) != 0) return std::nullopt;
      for (const EntryAfter& change : after_) {
        if (change.device != folder.st_dev || change.inode != folder.st_ino || change.name != name) continue;
        EntrySeen seen{change.kind, change.mode, change.text.has_value(), change.text.value_or(std::string())};
        if (seen.text.size() > limit) seen.text.resize(limit);
        return seen;
      }
    }
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return EntrySeen{};
      return std::nullopt;
    }
    EntrySeen seen{st.st_mode & S_IFMT, st.st_mode & 07777, true, {}};
    if (S_ISLNK(st.st_mode)) {
      std::string target(limit + 1, '\0');
      const ssize_t got = ::readlinkat(fd, name, target.data(), target.size());
      if (got < 0) return std::nullopt;
      target.resize(static_cast<std::size_t>(got));
      seen.text = std::move(target);
    } else if (S_ISREG(st.st_mode) && limit > 0) {
      const os::OpenedFd file = os::open_entry(fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (!file.ok()) return std::nullopt;
      auto text = read_regular(file.fd.get(), limit);
      if (!text) return std::nullopt;
      seen.text = std::move(*text);
    }
    return seen;
  }

 private:
  std::span<const EntryAfter> after_;
};

// git's validate_headref. A change that does not tell HEAD's bytes makes a valid one.
bool valid_head(const Reader& reader, int fd) {
  const auto head_entry = reader.entry(fd, "HEAD", kHeadBytes);
  if (!head_entry || head_entry->kind == 0) return false;
  if (head_entry->kind == S_IFLNK) return !head_entry->known || head_entry->text.starts_with("refs/");
  if (head_entry->kind != S_IFREG) return false;
  if (!head_entry->known) return true;
  const std::string_view whole(head_entry->text.c_str());  // git reads it as a string: a NUL ends it
  std::string_view head = whole;
  if (head.starts_with("ref:")) {
    head.remove_prefix(4);
    while (!head.empty() && git_space(head.front())) head.remove_prefix(1);
    if (head.starts_with("refs/")) return true;
    head = whole;
  }
  if (head.size() < 40) return false;
  for (std::size_t i = 0; i < 40; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(head[i]))) return false;
  }
  return true;
}

// "objects" or "refs" of the folder `fd`, as git's access(X_OK) finds it (a link counts unread).
bool present(const Reader& reader, int fd, const char* name) {
  const auto seen = reader.entry(fd, name, 0);
  if (!seen) return false;
  return seen->kind == S_IFDIR || seen->kind == S_IFLNK ||
         (seen->kind != 0 && (seen->mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0);
}

bool objects_and_refs(const Reader& reader, int fd) {
  return present(reader, fd, "objects") && present(reader, fd, "refs");
}

// The path commondir names, as git takes it: trailing newlines dropped, up to a NUL; nullopt when
// git would stop on it.
std::optional<std::string> common_dir_text(const std::string& raw) {
  std::string text(raw.c_str());
  if (raw.size() > kCommonDirBytes) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() >= PATH_MAX) return std::nullopt;
  return text;
}

// The folder `named` resolves to beneath the workspace, starting from `at` (names beneath it):
// nullopt when it leaves the workspace or meets a link (it cannot be judged there), an invalid
// descriptor when a part is missing or not a folder.
std::optional<os::UniqueFd> open_common_beneath(int tree_fd, std::vector<std::string> at, const fs::path& named) {
  const auto joined = [&] {
    fs::path out;
    for (const auto& name : at) out /= name;
    return out;
  };
  for (const auto& part : named.relative_path()) {
    const std::string name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (at.empty()) return std::nullopt;
      // As realpath resolves it, ".." rises from the folder named so far, which must be no link.
      const os::OpenedFd passed = os::open_folder_beneath(tree_fd, joined());
      if (!passed.ok()) {
        if (passed.error == os::kPathChanged) return std::nullopt;
        return os::UniqueFd();
      }
      at.pop_back();
      continue;
    }
    at.push_back(name);
  }
  os::OpenedFd opened = os::open_folder_beneath(tree_fd, joined());
  if (!opened.ok()) {
    if (opened.error == os::kPathChanged) return std::nullopt;
    return os::UniqueFd();
  }
  return std::move(opened.fd);
}

// The names of an absolute `named` beneath the real path `tree`, or nullopt when it lies outside.
std::optional<fs::path> beneath_tree(const fs::path& named, const fs::path& tree) {
  auto part = named.begin();
  for (const auto& tree_part : tree) {
    // Empty parts come from a trailing "/" of either.
    if (tree_part.empty()) continue;
    while (part != named.end() && (part->empty() || *part == ".")) ++part;
    if (part == named.end() || *part != tree_part) return std::nullopt;
    ++part;
  }
  fs::path rest;
  for (; part != named.end(); ++part) rest /= *part;
  return rest;
}

bool judge_folder(int folder_fd, const FolderInTree* where, std::span<const EntryAfter> after) {
  const Reader reader(after);
  if (!valid_head(reader, folder_fd)) return false;
  if (where == nullptr) {
    struct stat st {};
    if (::fstatat(folder_fd, "commondir", &st, AT_SYMLINK_NOFOLLOW) != 0) return objects_and_refs(reader, folder_fd);
    // Read as git reads it: links followed; one git cannot read makes it stop.
    const GitDirReader read = git_dir_reader(folder_fd, true);
    const auto dirs = resolve_git_dirs(fs::path(), read, GitDirPaths::kKernel);
    if (!dirs || !read(fs::path(), "commondir")) return false;
    const os::UniqueFd common(::openat(folder_fd, dirs->common_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return common.valid() && objects_and_refs(reader, common.get());
  }
  const auto common_entry = reader.entry(folder_fd, "commondir", kCommonDirBytes);
  if (!common_entry) return false;
  if (common_entry->kind == 0) return objects_and_refs(reader, folder_fd);
  // git follows a link; the host does not follow a worker's link, nor guesses unknown bytes.
  if (common_entry->kind == S_IFLNK || !common_entry->known) return true;
  if (common_entry->kind != S_IFREG) return false;
  const auto text = common_dir_text(common_entry->text);
  if (!text) return false;
  const fs::path named(*text);
  std::vector<std::string> start;
  fs::path rest = named;
  if (named.is_absolute()) {
    const auto inside = beneath_tree(named, where->tree);
    if (!inside) return true;
    rest = *inside;
  } else {
    for (const auto& part : where->relative) {
      if (!part.empty() && part != ".") start.push_back(part.native());
    }
  }
  const auto common = open_common_beneath(where->tree_fd, std::move(start), rest);
  if (!common) return true;
  return common->valid() && objects_and_refs(reader, common->get());
}

}  // namespace

std::optional<std::string> read_entry_text(int folder_fd, const char* name, std::size_t limit) {
  const os::OpenedFd file = os::open_entry(folder_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return std::nullopt;
  return read_regular(file.fd.get(), limit);
}

bool is_git_folder(int folder_fd) { return judge_folder(folder_fd, nullptr, {}); }

bool is_git_folder(int folder_fd, const FolderInTree& where) { return judge_folder(folder_fd, &where, {}); }

bool is_git_folder(int folder_fd, const FolderInTree& where, std::span<const EntryAfter> after) {
  return judge_folder(folder_fd, &where, after);
}

bool has_valid_head(int folder_fd) { return valid_head(Reader({}), folder_fd); }

namespace {

// The names from the tree's top that `text` (already as git takes it) leads to from `folder`.
std::optional<fs::path> names_beneath(const fs::path& folder, const std::string& text, const fs::path& tree) {
  const fs::path path(text);
  std::vector<std::string> names;
  fs::path rest = path;
  if (path.is_absolute()) {
    if (tree.empty()) return std::nullopt;
    const auto inside = beneath_tree(path, tree);
    if (!inside) return std::nullopt;
    rest = *inside;
  } else {
    for (const auto& part : folder) {
      if (!part.empty() && part != ".") names.push_back(part.native());
    }
  }
  for (const auto& part : rest) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
    } else {
      names.push_back(part.native());
    }
  }
  fs::path out;
  for (const auto& name : names) out /= name;
  return out;
}

// A path git read in `folder`, joined to it as `paths` says.
std::optional<fs::path> joined_git_path(const fs::path& folder, const std::string& text, GitDirPaths paths,
                                        const fs::path& tree) {
  if (paths == GitDirPaths::kBeneathTree) return names_beneath(folder, text, tree);
  const fs::path named(text);
  return named.is_absolute() ? named : folder / named;
}

// The path a ".git" file names, as git takes it: "gitdir: " and the path, trailing newlines
// dropped, up to a NUL.
std::optional<std::string> dot_git_text(const std::string& raw) {
  std::string text(raw.c_str());
  if (raw.size() > kCommonDirBytes) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.erase(0, kPrefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<GitDirs> resolve_git_dirs(const fs::path& folder, const GitDirReader& read, GitDirPaths paths,
                                        const fs::path& tree, bool follow_dot_git) {
  GitDirs dirs{folder, folder};
  if (follow_dot_git) {
    if (const auto raw = read(folder, ".git")) {
      const auto named = dot_git_text(*raw);
      if (!named) return std::nullopt;
      auto git = joined_git_path(folder, *named, paths, tree);
      if (!git) return std::nullopt;
      dirs.git_folder = std::move(*git);
    } else {
      dirs.git_folder = folder / ".git";
    }
  }
  dirs.common_folder = dirs.git_folder;
  const auto raw = read(dirs.git_folder, "commondir");
  if (!raw) return dirs;
  const auto text = common_dir_text(*raw);
  if (!text) return std::nullopt;
  auto common = joined_git_path(dirs.git_folder, *text, paths, tree);
  if (!common) return std::nullopt;
  dirs.common_folder = std::move(*common);
  return dirs;
}

GitDirReader git_dir_reader(int base_fd, bool follow_entry_links) {
  return [base_fd, follow_entry_links](const fs::path& folder, const char* name) -> std::optional<std::string> {
    os::UniqueFd held;
    int at = base_fd;
    if (!folder.empty()) {
      held = os::UniqueFd(::openat(base_fd, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!held.valid()) return std::nullopt;
      at = held.get();
    }
    if (!follow_entry_links) return read_entry_text(at, name, kCommonDirBytes);
    const os::UniqueFd file(::openat(at, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return file.valid() ? read_regular(file.get(), kCommonDirBytes) : std::nullopt;
  };
}

std::optional<std::string> common_folder_from(std::string_view folder, std::string_view named, const fs::path& tree) {
  const std::string text(named);
  const auto dirs = resolve_git_dirs(
      fs::path(folder), [&](const fs::path&, const char*) { return std::optional<std::string>(text); },
      GitDirPaths::kBeneathTree, tree);
  if (!dirs) return std::nullopt;
  return dirs->common_folder.generic_string();
}

std::optional<fs::path> common_dir_beneath(int folder_fd, const FolderInTree& where) {
  // Only a regular file of the folder's own, never through a link.
  const auto read = [folder_fd](const fs::path&, const char* name) -> std::optional<std::string> {
    const auto entry = Reader({}).entry(folder_fd, name, kCommonDirBytes);
    if (!entry || entry->kind != S_IFREG) return std::nullopt;
    return entry->text;
  };
  struct stat st {};
  if (::fstatat(folder_fd, "commondir", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto dirs = resolve_git_dirs(where.relative, read, GitDirPaths::kBeneathTree, where.tree);
  if (!dirs) return std::nullopt;
  return dirs->common_folder;
}

std::optional<std::string> dot_git_file(int folder_fd) {
  const auto raw = read_entry_text(folder_fd, ".git", kCommonDirBytes);
  return raw ? dot_git_text(*raw) : std::nullopt;
}

}  // namespace velkor::git
