#include "update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/json.h"
#include "os/unique_fd.h"
#include "update/signed_update.h"

namespace velkor::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoMarker =
    "Velkor cannot update itself here: no .velkor-install marker beside the program (only a release install updates "
    "itself).";

Err install_failed(const std::string& what, int error_number) {
  return err("Could not install the update: " + what + ": " + std::strerror(error_number));
}

struct ReadArchive {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchive {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive's text for the last failure of `a`, without its closing full stop (the texts it is
// put into end with their own); empty when it gave none.
std::string libarchive_reason(archive* a) {
  const char* why = archive_error_string(a);
  std::string text = why != nullptr ? why : "";
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

// Reading a package with this thread's character set as UTF-8, for as long as it lives: libarchive
// turns the UTF-8 names of pax headers into the reader's character set, and in any other (the
// "C" locale of a host started with LANG=C, or of one that never chose a locale) a name like
// "café.txt" cannot be turned and comes with a warning. Only this thread changes.
class Utf8Reading {
 public:
  Utf8Reading() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (utf8_ != locale_t{}) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Reading() {
    if (utf8_ == locale_t{}) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8Reading(const Utf8Reading&) = delete;
  Utf8Reading& operator=(const Utf8Reading&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

// Whether the warning that came with an entry's header lost nothing the install uses. A name
// libarchive could not turn into the reader's character set (not UTF-8 itself) is reported with
// EILSEQ, its file-format error number, and kept as the archive's own bytes; any other warning
// (a malformed pax header, whose names were then passed over) loses part of the entry.
bool warning_loses_nothing(archive* a, archive_entry* entry) {
  if (archive_errno(a) != EILSEQ || archive_entry_pathname(entry) == nullptr) return false;
  if (archive_entry_filetype(entry) == AE_IFLNK && archive_entry_symlink(entry) == nullptr) return false;
  return true;
}

// Takes the write bits of group and others off everything below `root` but links (whose own mode
// means nothing): folders libarchive made on the way to an entry get theirs from the umask.
Result<void> clear_shared_write(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return install_failed("could not inspect the new files", errno);
    if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) continue;
    if (::chmod(it->path().c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) {
      return install_failed("could not set the new files' modes", errno);
    }
  }
  if (ec) return install_failed("could not list the new files", ec.value());
  return ok();
}

// The entry's path as components, "." and empty pieces dropped; nothing when it is absolute or
// climbs with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Whether a link at `link` (components) pointing at `target` stays inside the unpacked tree. The
// target may climb with leading ".." through the link's own folders, which are real folders (no
// entry is written through a link), and then only descend: a ".." after a name climbs out of
// wherever that name leads, which may be another link, so its text alone does not say where it
// ends. Every link is judged the same way, so a chain of links stays inside too.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t depth = link.size() - 1;
  bool descended = false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view piece = target.substr(0, slash);
    if (piece == "..") {
      if (descended || depth == 0) return false;
      --depth;
    } else if (!piece.empty() && piece != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// Flushes every file and folder of the tree, the folders after their contents.
Result<void> sync_tree(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> dirs{root};
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) {
      dirs.push_back(it->path());
    } else if (type == fs::file_type::regular) {
      os::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd.valid() || ::fsync(fd.get()) != 0) return install_failed("could not flush the new files", errno);
    }
  }
  if (ec) return install_failed("could not list the new files", ec.value());
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
    os::UniqueFd fd(::open(d->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) return install_failed("could not flush the new folders", errno);
  }
  return ok();
}

// Removes a folder tree when it goes out of scope, unless released.
class TreeRemover {
 public:
  explicit TreeRemover(fs::path path) : path_(std::move(path)) {}
  ~TreeRemover() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

Result<InstallMarker> read_install_marker(const fs::path& dir) {
  const auto bad = [] { return err("The install folder's .velkor-install marker is missing or malformed."); };
  std::ifstream in(dir / kInstallMarkerName, std::ios::binary);
  if (!in) return bad();
  std::stringstream text;
  text << in.rdbuf();
  auto doc = parse_json(text.str());
  if (!doc.ok() || !doc->is_object()) return bad();
  const Json* version = json_member(*doc, "version");
  const Json* platform = json_member(*doc, "platform");
  if (version == nullptr || !version->is_string() || platform == nullptr || !platform->is_string()) return bad();
  return InstallMarker{version->get<std::string>(), platform->get<std::string>()};
}

Result<void> check_install_dir(const fs::path& dir) {
  if (!read_install_marker(dir).ok()) return err(std::string(kNoMarker));
  // The new version is unpacked beside the folder and swapped in by renaming both.
  for (const fs::path& p : {dir, dir.parent_path()}) {
    if (::access(p.c_str(), W_OK) != 0)
      return err("Velkor cannot update itself here: " + p.string() + " is not writable.");
  }
  return ok();
}

Result<fs::path> find_install_dir(const fs::path& executable) {
  std::error_code ec;
  const fs::path real = fs::canonical(executable, ec);
  if (ec) return err(std::string(kNoMarker));
  for (const fs::path& dir : {real.parent_path(), real.parent_path().parent_path()}) {
    if (read_install_marker(dir).ok()) {
      TRY_VOID(check_install_dir(dir));
      return dir;
    }
  }
  return err(std::string(kNoMarker));
}

Result<void> unpack_package(int fd, const fs::path& dest, const UnpackLimits& limits) {
  const Utf8Reading utf8_names;
  std::unique_ptr<archive, ReadArchive> in(archive_read_new());
  std::unique_ptr<archive, WriteArchive> out(archive_write_disk_new());
  if (!in || !out) return err("Could not install the update: the archive reader could not start.");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Our own checks refuse absolute names and ".." before libarchive sees them; its own secure
  // options stay on as a second line (not the absolute-path one: every name is given under dest).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const auto invalid = [&](archive* a) {
    std::string why = libarchive_reason(a);
    if (why.empty()) why = "unreadable";
    return err("The update package is not a valid archive: " + why + ".");
  };
  const auto not_installed = [&](const char* fallback) {
    std::string why = libarchive_reason(out.get());
    if (why.empty()) why = fallback;
    return err("Could not install the update: " + why + ".");
  };
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) return invalid(in.get());

  std::uint64_t entries = 0, bytes = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && !(r == ARCHIVE_WARN && warning_loses_nothing(in.get(), entry))) return invalid(in.get());
    if (++entries > limits.max_entries) {
      return err("The update package holds more than " + std::to_string(limits.max_entries) + " entries.");
    }
    const char* name = archive_entry_pathname(entry);
    const auto parts = safe_components(name != nullptr ? name : "");
    if (!parts) return err("The update package holds a path outside its folder.");
    if (parts->empty()) continue;  // the package's own top folder: dest stands for it
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry) | (archive_entry_mode(entry) & 07000);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      const auto target = safe_components(hardlink);
      if (!target || target->empty()) return err("The update package holds a link that leads outside its folder.");
      const fs::path existing = dest / join(*target);
      // A hard link to a symbolic link is a second symbolic link with the same text, which may lead
      // elsewhere from its new place: it is judged there like any other.
      struct stat st {};
      if (::lstat(existing.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path text = fs::read_symlink(existing, ec);
        if (ec || !link_stays_inside(*parts, text.native())) {
          return err("The update package holds a link that leads outside its folder.");
        }
      }
      archive_entry_set_hardlink(entry, existing.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target)) {
        return err("The update package holds a link that leads outside its folder.");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return err("The update package holds a device or another special file.");
    }
    if ((mode & (S_ISUID | S_ISGID)) != 0) return err("The update package holds a file with set-id bits.");
    // The program and everything beside it stay writable by their owner only, whatever modes the
    // package gives: another user able to write them would run code as the next user of Velkor.
    archive_entry_set_perm(entry, mode & 0755);
    if (type == AE_IFREG && hardlink == nullptr) {
      const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      if (size > limits.max_bytes - bytes) {
        return err("The update package unpacks to more than " + std::to_string(limits.max_bytes) + " bytes.");
      }
      bytes += size;
    }
    archive_entry_set_pathname(entry, (dest / join(*parts)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return not_installed("an entry could not be written");
    if (type == AE_IFREG && hardlink == nullptr) {
      const void* block = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      int rb;
      while ((rb = archive_read_data_block(in.get(), &block, &len, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, len, offset) != ARCHIVE_OK) {
          return not_installed("a write failed");
        }
      }
      if (rb != ARCHIVE_EOF) return invalid(in.get());
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return not_installed("an entry could not be finished");
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    const std::string why = libarchive_reason(out.get());
    return err("Could not install the update: the unpacked files could not be finished" +
               (why.empty() ? std::string() : ": " + why) + ".");
  }
  return clear_shared_write(dest);
}

Result<void> install_package(int fd, const fs::path& install_dir, std::string_view version,
                             const UnpackLimits& limits) {
  struct stat old_root {};
  if (::stat(install_dir.c_str(), &old_root) != 0) return install_failed("the install folder is gone", errno);
  // A sibling on the same file system, so the exchange is one rename.
  std::string name = ".";
  name += install_dir.filename().string();
  name += ".update-XXXXXX";
  std::string pattern = (install_dir.parent_path() / name).string();
  if (::mkdtemp(pattern.data()) == nullptr) return install_failed("could not create the new install folder", errno);
  const fs::path fresh = pattern;
  TreeRemover remove_fresh(fresh);
  // The new folder stays private (mkdtemp's 0700) until its files have their final modes, so no
  // one else can open one of them for writing on the way.
  TRY_VOID(unpack_package(fd, fresh, limits));
  if (::chmod(fresh.c_str(), old_root.st_mode & 07777) != 0) {
    return install_failed("could not prepare the new install folder", errno);
  }
  const auto marker = read_install_marker(fresh);
  if (!marker.ok() || marker->version != version || marker->platform != kUpdatePlatform) {
    return err("The update package's .velkor-install marker does not name version " + std::string(version) + " for " +
               std::string(kUpdatePlatform) + ".");
  }
  TRY_VOID(sync_tree(fresh));
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    return install_failed("could not swap in the new version", errno);
  }
  // `fresh` now holds the old version, which the remover takes away; the parent is flushed so the
  // exchange itself survives a crash.
  {
    std::error_code ec;
    fs::remove_all(fresh, ec);
    remove_fresh.release();
  }
  os::UniqueFd parent(::open(install_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) ::fsync(parent.get());
  return ok();
}

}  // namespace velkor::update
