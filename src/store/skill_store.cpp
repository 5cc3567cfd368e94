#include "store/skill_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "os/beneath.h"
#include "store/documents.h"
#include "store/host_helpers.h"

namespace velkor::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKinds[] = {"builtin", "user", "agent-created"};

std::string os_error(int code) { return std::generic_category().message(code); }

std::optional<fs::path> absolute_home_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  fs::path home(value);
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

// The named components of a path as the rule compares them: separators, ".", ".." and
// components that are not UTF-8 dropped, ASCII letters lower-cased.
std::vector<std::string> matching_components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& bytes = path.native();
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('/', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view part(bytes.data() + start, end - start);
    if (!part.empty() && part != "." && part != ".." && utf8_valid(part)) out.push_back(ascii_lower(part));
    start = end + 1;
  }
  return out;
}

// A skill name becomes one folder of the store, so it must not be able to name anything else.
bool is_safe_skill_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::uint64_t modified_millis(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return unix_millis_number();
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::string shown_path(const fs::path& path) { return utf8_lossy(path.native()); }

Err skill_failure(int code) {
  if (code == os::kPathChanged) return err(std::string(kSkillLinkRefusal));
  return err(os_error(code));
}

// Creates `dir` and every missing parent by path, each 0700. Answers 0 or the failing errno.
int make_dirs_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int code = errno;
  struct stat st {};
  if (code == EEXIST) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (code != ENOENT) return code;
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return code;
  if (const int parent_code = make_dirs_private(parent); parent_code != 0) return parent_code;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  code = errno;
  // Another thread may have made it between the two attempts.
  return code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : code;
}

// The store's folder, opened as configured, and a path's components beneath it.
struct InStore {
  os::OpenedFd store;
  fs::path beneath;
};

Result<InStore> open_in_store(const fs::path& path) {
  TRY(const fs::path dir, velkor_skills_dir());
  // The first use of the store by this process: a skill file's write that was killed before its
  // rename left its temporary file in the skill's folder ({kind}/{name}/). Other files there are
  // the user's.
  static constexpr std::string_view kDocuments[] = {kSkillFileName};
  remove_stale_temp_files_once(dir, 2, kDocuments);
  const std::string prefix = dir.native() + "/";
  // Paths come from require_skill_file_path or the store's own folders, so this holds by
  // construction; anything else is refused rather than opened.
  if (path != dir && path.native().rfind(prefix, 0) != 0) return skill_failure(os::kPathChanged);
  fs::path beneath = path == dir ? fs::path() : fs::path(path.native().substr(prefix.size()));
  os::OpenedFd store;
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    store.error = errno;
  } else {
    store.fd.reset(fd);
  }
  return InStore{std::move(store), std::move(beneath)};
}

Result<std::string> read_utf8_fd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8_valid(out)) return err("stream did not contain valid UTF-8");
  return out;
}

}  // namespace

Result<fs::path> velkor_skills_dir() {
  std::optional<fs::path> home = absolute_home_from("USERPROFILE");
  if (!home) home = absolute_home_from("HOME");
  if (!home) {
    const char* drive = std::getenv("HOMEDRIVE");
    const char* rest = std::getenv("HOMEPATH");
    if (drive != nullptr && rest != nullptr) {
      fs::path joined = fs::path(drive) / rest;
      if (joined.is_absolute()) home = std::move(joined);
    }
  }
  if (!home) return err("Could not resolve the current user's home directory for skill storage.");
  return *home / ".velkor" / "skills";
}

Result<std::string> normalize_skill_kind(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  for (const auto kind : kKinds) {
    if (trimmed == kind) return std::string(kind);
  }
  return err("Unsupported skill directory '" + std::string(trimmed) + "'. Use builtin, user, or agent-created.");
}

std::optional<SkillPathParts> skill_path_parts(const fs::path& path) {
  const std::vector<std::string> parts = matching_components(path);
  std::size_t at = 0;
  while (at + 1 < parts.size() && !(parts[at] == ".velkor" && parts[at + 1] == "skills")) ++at;
  if (at + 1 >= parts.size()) return std::nullopt;
  // Only the first pair counts: exactly kind, name and the file name follow it.
  if (parts.size() != at + 5 || parts[at + 4] != "skill.md") return std::nullopt;
  auto kind = normalize_skill_kind(parts[at + 2]);
  if (!kind.ok()) return std::nullopt;
  const std::string_view name = trim_unicode(parts[at + 3]);
  if (!is_safe_skill_name(name)) return std::nullopt;
  return SkillPathParts{std::move(kind).value(), std::string(name)};
}

Result<fs::path> require_skill_file_path(const Json& payload) {
  const Json* raw = json_member(payload, "filePath");
  if (raw == nullptr || !raw->is_string() || is_blank(raw->get_ref<const std::string&>())) {
    return err("Missing filePath.");
  }
  const auto parts = skill_path_parts(fs::path(std::string(trim_unicode(raw->get_ref<const std::string&>()))));
  if (!parts) return err("Skill file operations are limited to .velkor/skills/**/SKILL.md.");
  TRY(const fs::path dir, velkor_skills_dir());
  // Rebuilt from the kind and name alone: nothing else of the given path reaches the file system.
  return dir / parts->kind / parts->name / kSkillFileName;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(os_error(errno));
  return read_utf8_fd(fd.get());
}

Result<void> make_skill_folder(const fs::path& folder) {
  TRY(const fs::path dir, velkor_skills_dir());
  if (const int code = make_dirs_private(dir); code != 0) return err(os_error(code));
  TRY(const InStore at, open_in_store(folder));
  if (!at.store.ok()) return skill_failure(at.store.error);
  const os::OpenedFd made = os::make_folders_beneath(at.store.fd.get(), at.beneath, 0700);
  if (!made.ok()) return skill_failure(made.error);
  return ok();
}

Result<std::string> read_skill_file(const fs::path& path) {
  TRY(const InStore at, open_in_store(path));
  if (!at.store.ok()) return skill_failure(at.store.error);
  const os::OpenedFd file = os::open_beneath(at.store.fd.get(), at.beneath, O_RDONLY);
  if (!file.ok()) return skill_failure(file.error);
  return read_utf8_fd(file.fd.get());
}

Result<void> write_skill_file(const fs::path& path, std::string_view content) {
  TRY(const InStore at, open_in_store(path));
  if (!at.store.ok()) return skill_failure(at.store.error);
  const os::OpenedFd folder = os::open_folder_beneath(at.store.fd.get(), at.beneath.parent_path());
  if (!folder.ok()) return skill_failure(folder.error);
  os::AtomicWrite how;
  how.temp_name = temp_path_for(path).filename().native();
  how.mode = 0600;
  return os::write_file_at(folder.fd.get(), at.beneath.filename().native(), content, how, path);
}

Result<void> delete_skill_file(const fs::path& path) {
  TRY(const InStore at, open_in_store(path));
  if (!at.store.ok()) return at.store.error == ENOENT ? ok() : skill_failure(at.store.error);
  const os::OpenedFd folder = os::open_folder_beneath(at.store.fd.get(), at.beneath.parent_path());
  if (!folder.ok()) return folder.error == ENOENT ? ok() : skill_failure(folder.error);
  if (::unlinkat(folder.fd.get(), at.beneath.filename().c_str(), 0) != 0 && errno != ENOENT) {
    return err(os_error(errno));
  }
  return ok();
}

Result<void> collect_skill_file_listings(const fs::path& folder, Json& listings) {
  struct stat root {};
  if (::stat(folder.c_str(), &root) != 0) return ok();

  // Folders entered so far, by device and inode: a link back to one of them is not followed
  // again, which is what ends a link cycle.
  std::set<std::pair<dev_t, ino_t>> entered;
  struct Frame {
    fs::directory_iterator it;
    bool advance = false;  // the current entry was a folder walked since; move past it first
  };
  std::vector<Frame> stack;

  const auto enter = [&](const fs::path& dir, const struct stat& st) -> Result<void> {
    if (!entered.emplace(st.st_dev, st.st_ino).second) return ok();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return err("Failed to read skill dir: " + ec.message());
    stack.push_back(Frame{std::move(it)});
    return ok();
  };
  TRY_VOID(enter(folder, root));

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.advance) {
      top.advance = false;
      std::error_code ec;
      top.it.increment(ec);
      if (ec) return err("Failed to read skill entry: " + ec.message());
    }
    if (top.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::path entry = top.it->path();
    top.advance = true;

    struct stat st {};
    if (::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      TRY_VOID(enter(entry, st));  // may grow the stack; `top` is not used past this point
      continue;
    }
    if (!skill_path_parts(entry)) continue;
    auto content = read_utf8_file(entry);
    if (!content.ok()) return err("Failed to read skill file " + shown_path(entry) + ": " + content.error());
    listings.push_back(Json{{"filePath", shown_path(entry)},
                            {"content", std::move(content).value()},
                            {"modifiedAt", modified_millis(entry)}});
  }
  return ok();
}

}  // namespace velkor::store
