#include "git/layer_apply.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "os/beneath.h"
#include "os/unique_fd.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

std::string apply_error_text(int code) { return std::generic_category().message(code); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the entry is the one the plan saw. A folder is known by its identity alone: what the
// steps remove from it changes its size and times.
bool as_seen(const struct stat& st, const Seen& seen) {
  if (!seen.there || st.st_dev != seen.device || st.st_ino != seen.inode || (st.st_mode & S_IFMT) != seen.type) {
    return false;
  }
  return S_ISDIR(st.st_mode) || (st.st_size == seen.size && same_time(st.st_ctim, seen.changed));
}

// The same after a rename moved it, which stamps a new change time: its modification time stands
// for it then.
bool as_seen_moved(const struct stat& st, const Seen& seen) {
  return seen.there && st.st_dev == seen.device && st.st_ino == seen.inode && (st.st_mode & S_IFMT) == seen.type &&
         st.st_size == seen.size && same_time(st.st_mtim, seen.modified);
}

// The layer's marks taken off an entry it is about to hand to the workspace.
void strip_layer_attributes(int fd) {
  char names[4096];
  const ssize_t size = ::flistxattr(fd, names, sizeof names);
  for (ssize_t at = 0; at < size;) {
    const std::string_view name(names + at);
    if (name.starts_with("user.overlay.")) ::fremovexattr(fd, std::string(name).c_str());
    at += static_cast<ssize_t>(name.size()) + 1;
  }
}

enum class Outcome { kDone, kUsers, kFailed };
struct Carried {
  Outcome outcome = Outcome::kDone;
  int code = 0;
};
constexpr Carried kDone{};
constexpr Carried kUsers{Outcome::kUsers, 0};
Carried failed(int code) { return {Outcome::kFailed, code}; }

// A folder of the workspace a step needs that is gone or replaced is the user's doing; anything
// else that keeps it from opening is a failure.
Carried folder_not_there(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error <= 0 ? kUsers : failed(error);
}

constexpr int kChanged = -1;

// Moves `from_name` of `from` to `to_name` of `to` where the target is still what the plan saw,
// atomically against a save meanwhile: a target that was not there must not be there (no
// replacing rename); one that was is exchanged, and what comes back must be it, or it goes back.
// 0, kChanged, or the error number.
int replace_as_seen(int from, const std::string& from_name, int to, const std::string& to_name, const Seen& seen) {
  const char* source = from_name.c_str();
  const char* target = to_name.c_str();
  if (!seen.there) {
    if (::renameat2(from, source, to, target, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return kChanged;
    if (errno != EINVAL) return errno;
    // A file system without the flag: the look just before stands for it.
    return ::renameat(from, source, to, target) == 0 ? 0 : errno;
  }
  if (::renameat2(from, source, to, target, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL) return errno;
    return ::renameat(from, source, to, target) == 0 ? 0 : errno;
  }
  struct stat displaced {};
  if (::fstatat(from, source, &displaced, AT_SYMLINK_NOFOLLOW) == 0 && as_seen_moved(displaced, seen)) {
    ::unlinkat(from, source, 0);
    return 0;
  }
  // The user saved between the look and the exchange: the save goes back where it was.
  if (::renameat2(from, source, to, target, RENAME_EXCHANGE) != 0) return errno;
  return kChanged;
}

std::string temp_name(const ApplyPlace& place, std::size_t index) {
  return ".velkor-layer-" + place.stem + "-" + std::to_string(index);
}

// A copy of the file or link `name` of `from` made as `temp` in `to` (anew, whatever a killed
// apply left there). 0 or the error number; nothing is left under `temp` on failure.
int copy_entry(int from, const std::string& name, const struct stat& st, int to, const std::string& temp) {
  ::unlinkat(to, temp.c_str(), 0);
  if (S_ISLNK(st.st_mode)) {
    std::array<char, 4096> target{};
    const ssize_t size = ::readlinkat(from, name.c_str(), target.data(), target.size() - 1);
    if (size < 0) return errno;
    return ::symlinkat(target.data(), to, temp.c_str()) == 0 ? 0 : errno;
  }
  const os::OpenedFd file = os::open_entry(from, name, O_RDONLY);
  if (!file.ok()) return file.error > 0 ? file.error : ELOOP;
  const os::UniqueFd out(::openat(to, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return errno;
  int code = 0;
  std::array<char, 1 << 16> buffer{};
  while (code == 0) {
    const ssize_t got = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) code = errno;
      break;
    }
    code = os::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  if (code == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) code = errno;
  if (code != 0) ::unlinkat(to, temp.c_str(), 0);
  return code;
}

// Whether the entries hold the same: a file's bytes, a link's target.
bool same_content(int a_folder, const std::string& a, int b_folder, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::fstatat(a_folder, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(b_folder, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || (sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT) ||
      sa.st_size != sb.st_size) {
    return false;
  }
  if (S_ISLNK(sa.st_mode)) {
    std::array<char, 4096> ta{};
    std::array<char, 4096> tb{};
    const ssize_t la = ::readlinkat(a_folder, a.c_str(), ta.data(), ta.size());
    const ssize_t lb = ::readlinkat(b_folder, b.c_str(), tb.data(), tb.size());
    return la >= 0 && la == lb && std::memcmp(ta.data(), tb.data(), static_cast<std::size_t>(la)) == 0;
  }
  if (!S_ISREG(sa.st_mode)) return false;
  const os::OpenedFd fa = os::open_entry(a_folder, a, O_RDONLY);
  const os::OpenedFd fb = os::open_entry(b_folder, b, O_RDONLY);
  if (!fa.ok() || !fb.ok()) return false;
  std::array<char, 1 << 15> ba{};
  std::array<char, 1 << 15> bb{};
  for (;;) {
    const ssize_t ga = ::read(fa.fd.get(), ba.data(), ba.size());
    if (ga < 0) return false;
    if (ga == 0) return true;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(ga)) {
      const ssize_t gb = ::read(fb.fd.get(), bb.data() + got, static_cast<std::size_t>(ga) - got);
      if (gb <= 0) return false;
      got += static_cast<std::size_t>(gb);
    }
    if (std::memcmp(ba.data(), bb.data(), got) != 0) return false;
  }
}

// A put. Its source gone, it was placed or kept aside before. Its target no longer what the plan
// saw: placed already (by rename, or by a copy whose source a kill left), or the user's.
Carried put_step(const ApplyPlace& place, const Step& step, std::size_t index) {
  const auto [source_folder, source_name] = split_layer_path(step.source);
  const os::OpenedFd from = os::open_folder_beneath(place.top_fd, source_folder);
  struct stat source {};
  if (!from.ok() || ::fstatat(from.fd.get(), source_name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return kDone;
  const auto [parent_path, name] = split_layer_path(step.path);
  const os::OpenedFd parent = os::open_folder_beneath(place.tree_fd, parent_path);
  if (!parent.ok()) return folder_not_there(parent.error);
  const std::string temp = temp_name(place, index);
  ::unlinkat(parent.fd.get(), temp.c_str(), 0);
  struct stat now {};
  const bool there = ::fstatat(parent.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (there ? !as_seen(now, step.seen) : step.seen.there) {
    const bool placed = there && ((step.source_inode != 0 && now.st_ino == step.source_inode) ||
                                  same_content(from.fd.get(), source_name, parent.fd.get(), name));
    if (!placed) return kUsers;
    ::unlinkat(from.fd.get(), source_name.c_str(), 0);
    return kDone;
  }
  if (S_ISREG(source.st_mode)) {
    if (const os::OpenedFd file = os::open_entry(from.fd.get(), source_name, O_RDONLY); file.ok()) {
      strip_layer_attributes(file.fd.get());
    }
  }
  if (place.same_device) {
    const int code = replace_as_seen(from.fd.get(), source_name, parent.fd.get(), name, step.seen);
    if (code == 0) return kDone;
    if (code == kChanged) return kUsers;
    if (code != EXDEV) return failed(code);
  }
  if (const int code = copy_entry(from.fd.get(), source_name, source, parent.fd.get(), temp); code != 0) {
    return failed(code);
  }
  const int code = replace_as_seen(parent.fd.get(), temp, parent.fd.get(), name, step.seen);
  ::unlinkat(parent.fd.get(), temp.c_str(), 0);
  if (code == kChanged) return kUsers;
  if (code != 0) return failed(code);
  ::unlinkat(from.fd.get(), source_name.c_str(), 0);
  return kDone;
}

// A file's removal: the file is moved to the step's own name first and looked at there, so that a
// save between the look and the removal is never what goes.
Carried remove_file_step(const ApplyPlace& place, const Step& step, std::size_t index) {
  const auto [parent_path, name] = split_layer_path(step.path);
  const os::OpenedFd parent = os::open_folder_beneath(place.tree_fd, parent_path);
  if (!parent.ok()) return kDone;
  const int folder = parent.fd.get();
  const std::string temp = temp_name(place, index);
  ::unlinkat(folder, temp.c_str(), 0);
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return kDone;
  if (!as_seen(now, step.seen)) return S_ISDIR(now.st_mode) ? kDone : kUsers;
  if (::renameat2(folder, name.c_str(), folder, temp.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return kDone;
    if (errno != EINVAL) return failed(errno);
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT ? kDone : failed(errno);
  }
  struct stat moved {};
  if (::fstatat(folder, temp.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && as_seen_moved(moved, step.seen)) {
    ::unlinkat(folder, temp.c_str(), 0);
    return kDone;
  }
  if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) return failed(errno);
  return kUsers;
}

Carried remove_folder_step(const ApplyPlace& place, const Step& step) {
  const auto [parent_path, name] = split_layer_path(step.path);
  const os::OpenedFd parent = os::open_folder_beneath(place.tree_fd, parent_path);
  if (!parent.ok()) return kDone;
  struct stat now {};
  if (::fstatat(parent.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return kDone;
  if (!as_seen(now, step.seen)) return kUsers;
  if (::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) == 0) return kDone;
  // A folder still holding what was not removed (the user's) stays.
  const int code = errno;
  return code == ENOTEMPTY || code == EEXIST || code == ENOENT ? kDone : failed(code);
}

Carried make_folder_step(const ApplyPlace& place, const Step& step) {
  const auto [parent_path, name] = split_layer_path(step.path);
  const os::OpenedFd parent = os::open_folder_beneath(place.tree_fd, parent_path);
  if (!parent.ok()) return folder_not_there(parent.error);
  if (::mkdirat(parent.fd.get(), name.c_str(), step.mode & 07777) == 0) return kDone;
  const int code = errno;
  struct stat there {};
  if (code == EEXIST && ::fstatat(parent.fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISDIR(there.st_mode) ? kDone : kUsers;
  }
  return failed(code);
}

Carried carry_out(const ApplyPlace& place, const Step& step, std::size_t index) {
  switch (step.kind) {
    case Step::kPut:
      return put_step(place, step, index);
    case Step::kMakeFolder:
      return make_folder_step(place, step);
    case Step::kRemoveFile:
      return remove_file_step(place, step, index);
    case Step::kRemoveFolder:
      return remove_folder_step(place, step);
  }
  return failed(EINVAL);
}

// The run's version of an entry the user changed, moved from the layer to `kept`/{its path}. The
// place, or an error number.
std::pair<std::string, int> keep_aside(const ApplyPlace& place, const Step& step) {
  const fs::path to = place.kept / step.path;
  const int code = move_aside(place.top / step.source, to);
  if (code == ENOENT) return {"", 0};  // kept before a kill
  return {code == 0 ? to.string() : std::string(), code};
}

// Makes what is written in the file system of `folder` durable. 0 or the error number.
int sync_file_system(int folder) {
  const os::UniqueFd held(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.valid()) return errno;
  return ::syncfs(held.get()) == 0 ? 0 : errno;
}

std::string failure_text(const ApplyPlace& place, const Step& step, int code) {
  const fs::path folder = (place.tree / step.path).parent_path();
  return step.path + ": " + apply_error_text(code) + " (in " + folder.string() + ")";
}

}  // namespace

std::pair<std::string, std::string> split_layer_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Seen seen_at(int folder_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return {.there = true,
          .device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .changed = st.st_ctim,
          .modified = st.st_mtim,
          .type = st.st_mode & S_IFMT};
}

void chain_seen(std::vector<Step>& steps) {
  std::map<std::string, bool> removed;  // paths an earlier step removed (true) or put (false)
  for (Step& step : steps) {
    const auto found = removed.find(step.path);
    if (found != removed.end() && found->second) step.seen = Seen{};
    removed[step.path] = step.kind == Step::kRemoveFile || step.kind == Step::kRemoveFolder;
  }
}

StepsDone carry_out_steps(const ApplyPlace& place, const std::vector<Step>& steps,
                          const std::function<bool(std::size_t)>& before) {
  StepsDone result;
  bool objects_pending = false;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (before && !before(s)) {
      result.stopped = true;
      return result;
    }
    const Step& step = steps[s];
    // No ref moves before every object it may name is on disk.
    if (objects_pending && step.rank > kRankObjects) {
      if (const int code = sync_file_system(place.tree_fd); code != 0) {
        result.failed = true;
        result.failure = failure_text(place, step, code);
        return result;
      }
      objects_pending = false;
    }
    const Carried carried = carry_out(place, step, s);
    if (carried.outcome == Outcome::kUsers) {
      std::string kept;
      if (step.kind == Step::kPut) {
        const auto [where, code] = keep_aside(place, step);
        if (code != 0) {
          result.failed = true;
          result.failure = step.path + ": its version could not be kept aside: " + apply_error_text(code) + " (in " +
                           place.kept.string() + ")";
          return result;
        }
        kept = where;
      }
      result.users.emplace_back(step.path, kept);
    } else if (carried.outcome == Outcome::kFailed) {
      result.failed = true;
      result.failure = failure_text(place, step, carried.code);
      return result;
    }
    if (step.rank == kRankObjects) objects_pending = true;
    result.done = s + 1;
  }
  return result;
}

std::string applied_summary(const std::vector<Step>& steps, std::size_t done) {
  static constexpr std::array<const char*, 6> kNames = {
      "stale caches removed", "objects", "refs and reflogs", "the index", "other git files", "work tree entries"};
  std::array<std::size_t, 6> total{};
  std::array<std::size_t, 6> applied{};
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const auto at = static_cast<std::size_t>(std::clamp(steps[s].rank, -1, 4) + 1);
    ++total[at];
    if (s < done) ++applied[at];
  }
  std::string text;
  for (std::size_t at = 0; at < kNames.size(); ++at) {
    if (total[at] == 0) continue;
    text += (text.empty() ? "" : ", ") + std::string(kNames[at]) + " " + std::to_string(applied[at]) + " of " +
            std::to_string(total[at]);
  }
  return text;
}

std::string finish_journal(const ApplyPlace& place) {
  if (const int code = sync_file_system(place.tree_fd); code != 0) return apply_error_text(code);
  if (const os::UniqueFd kept(::open(place.kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); kept.valid()) {
    if (::syncfs(kept.get()) != 0) return apply_error_text(errno);
  }
  if (::renameat(place.top_fd, kJournalName, place.top_fd, kAppliedName) != 0) return apply_error_text(errno);
  const os::UniqueFd top(::open(place.top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid() || ::fsync(top.get()) != 0) return apply_error_text(errno);
  return {};
}

int move_aside(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return ec.value();
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  if (fs::is_symlink(fs::symlink_status(from, ec))) {
    fs::copy_symlink(from, to, ec);
  } else {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) return ec.value();
  ::unlink(from.c_str());
  return 0;
}

std::string read_small(const fs::path& path, std::size_t limit) {
  const os::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return {};
  std::string text;
  std::array<char, 1 << 16> buffer{};
  while (text.size() < limit) {
    const ssize_t got = ::read(file.get(), buffer.data(), std::min(buffer.size(), limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}

// --- The journal's form --------------------------------------------------------------------------

namespace {

constexpr std::string_view kJournalMagic = "velkor git layer journal 2";

}  // namespace

// NUL after each field: paths may hold any byte but NUL.
std::string encode_journal(const Journal& journal) {
  std::string out;
  const auto field = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\0');
  };
  const auto number = [&field](auto value) { field(std::to_string(value)); };
  field(kJournalMagic);
  field(journal.tree);
  number(journal.device);
  number(journal.inode);
  number(journal.began.tv_sec);
  number(journal.began.tv_nsec);
  field(journal.same_device ? "1" : "0");
  number(journal.steps.size());
  for (const Step& step : journal.steps) {
    field(std::string(1, static_cast<char>(step.kind)));
    field(step.source);
    field(step.path);
    number(step.mode);
    number(step.rank + 1);
    const Seen& seen = step.seen;
    field(seen.there ? "1" : "0");
    for (const unsigned long long value :
         {static_cast<unsigned long long>(seen.device), static_cast<unsigned long long>(seen.inode),
          static_cast<unsigned long long>(seen.size), static_cast<unsigned long long>(seen.changed.tv_sec),
          static_cast<unsigned long long>(seen.changed.tv_nsec), static_cast<unsigned long long>(seen.modified.tv_sec),
          static_cast<unsigned long long>(seen.modified.tv_nsec), static_cast<unsigned long long>(seen.type),
          static_cast<unsigned long long>(step.source_inode)}) {
      number(value);
    }
  }
  field("end");
  return out;
}

namespace {

// Reads the journal's fields in turn; any field missing or malformed fails the whole.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}
  bool ok = true;

  std::string field() {
    const std::size_t end = text_.find('\0', at_);
    if (end == std::string_view::npos) {
      ok = false;
      return {};
    }
    std::string value(text_.substr(at_, end - at_));
    at_ = end + 1;
    return value;
  }

  unsigned long long number() {
    const std::string value = field();
    if (value.empty() || value.size() > 20 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ok = false;
      return 0;
    }
    return std::stoull(value);
  }

  bool at_end() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<Step> decode_step(FieldReader& in) {
  Step step;
  const std::string kind = in.field();
  step.source = in.field();
  step.path = in.field();
  step.mode = static_cast<std::uint32_t>(in.number());
  step.rank = static_cast<int>(in.number()) - 1;
  step.seen.there = in.field() == "1";
  step.seen.device = static_cast<dev_t>(in.number());
  step.seen.inode = static_cast<ino_t>(in.number());
  step.seen.size = static_cast<off_t>(in.number());
  step.seen.changed = {static_cast<time_t>(in.number()), static_cast<long>(in.number())};
  step.seen.modified = {static_cast<time_t>(in.number()), static_cast<long>(in.number())};
  step.seen.type = static_cast<mode_t>(in.number());
  step.source_inode = static_cast<ino_t>(in.number());
  if (!in.ok || kind.size() != 1) return std::nullopt;
  const char k = kind[0];
  if (k != Step::kPut && k != Step::kMakeFolder && k != Step::kRemoveFile && k != Step::kRemoveFolder) {
    return std::nullopt;
  }
  step.kind = static_cast<Step::Kind>(k);
  return step;
}

}  // namespace

std::optional<Journal> decode_journal(std::string_view text) {
  FieldReader in(text);
  if (in.field() != kJournalMagic || !in.ok) return std::nullopt;
  Journal journal;
  journal.tree = in.field();
  journal.device = static_cast<dev_t>(in.number());
  journal.inode = static_cast<ino_t>(in.number());
  journal.began.tv_sec = static_cast<time_t>(in.number());
  journal.began.tv_nsec = static_cast<long>(in.number());
  journal.same_device = in.field() == "1";
  const unsigned long long count = in.number();
  // Each step takes at least 17 bytes: a count past what the text can hold is not believed.
  if (!in.ok || count > text.size() / 17) return std::nullopt;
  journal.steps.reserve(static_cast<std::size_t>(count));
  for (unsigned long long i = 0; i < count; ++i) {
    auto step = decode_step(in);
    if (!step) return std::nullopt;
    journal.steps.push_back(std::move(*step));
  }
  if (in.field() != "end" || !in.ok || !in.at_end()) return std::nullopt;
  return journal;
}

}  // namespace velkor::git
