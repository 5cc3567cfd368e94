#include "git/layer_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "git/entry_reader.h"
#include "git/formats.h"
#include "git/index_file.h"
#include "git/sandbox.h"
#include "os/beneath.h"
#include "os/process.h"
#include "os/unique_fd.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The most of one file of git's the plan reads whole: an index or a pack's index. git's own for
// the largest trees are a few hundred megabytes.
constexpr std::uint64_t kMostReadWhole = std::uint64_t{2} << 30;

// git index-pack resolves every delta of a pack; a hang (a pack that is a pipe) ends here.
constexpr auto kIndexPackTime = 60min;

// git lists an index of a few hundred thousand entries in seconds; a hang ends here.
constexpr auto kListTime = 10min;

// The ids git knows without any object file: the empty tree and the empty blob, which an
// intent-to-add entry names.
constexpr std::array<std::string_view, 4> kEmptyObjects = {
    "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391",
    "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321",
    "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813"};

std::string hex_of(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (const char c : raw) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

std::string objects_of(std::string_view folder) { return join(folder, "objects"); }

// The whole of the regular file open at `fd`; an error text (naming `label`) when it is not such a
// file or cannot be read.
Result<std::string> read_open_file(int fd, const std::string& label) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return err(label + ": not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kMostReadWhole) return err(label + ": too large");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(label + ": could not be read");
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The regular file `relative` beneath `root_fd`, never through a link.
Result<std::string> read_whole(int root_fd, const std::string& relative) {
  const os::OpenedFd opened = os::open_beneath(root_fd, relative, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) return err(relative + ": " + os::beneath_error_text(opened.error));
  return read_open_file(opened.fd.get(), relative);
}

// A file of the user's (or the host's own) by its path.
Result<std::string> read_whole_path(const fs::path& path) {
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return err(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  return read_open_file(fd.get(), path.string());
}

// The pack a path of a git folder names ("objects/pack/pack-{id}.pack" and its ".idx"): its id.
std::optional<std::string_view> pack_id(std::string_view path, std::string_view ending, std::size_t hex_length) {
  constexpr std::string_view kPrefix = "objects/pack/pack-";
  if (!path.starts_with(kPrefix) || !path.ends_with(ending)) return std::nullopt;
  const std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - ending.size());
  if (!object_id(id, hex_length)) return std::nullopt;
  return id;
}

// An index a run may write in a git folder: its own, or a linked worktree's listed under it.
bool index_path(std::string_view path) {
  if (path == "index") return true;
  if (!path.starts_with("worktrees/") || !path.ends_with("/index")) return false;
  const std::string_view name = path.substr(10, path.size() - 10 - 6);
  return !name.empty() && name.find('/') == std::string_view::npos;
}

// The objects of one repository as they will be once the run's are in: the user's (loose, packed,
// and in the stores its alternates name), the run's loose objects, and the run's packs as the host
// indexed them. Read as files only; the user's packs' indexes are read when first asked.
class ObjectStore {
 public:
  ObjectStore(const ContentRequest& request, std::string folder, std::size_t hex_length)
      : request_(request), folder_(std::move(folder)), hex_length_(hex_length) {}

  void add_verified_pack(std::string names) { packs_.push_back(std::move(names)); }

  bool holds(std::string_view raw) {
    const std::string hex = hex_of(raw);
    if (std::find(kEmptyObjects.begin(), kEmptyObjects.end(), hex) != kEmptyObjects.end()) return true;
    const std::string loose = join(objects_of(folder_), hex.substr(0, 2) + "/" + hex.substr(2));
    if (regular_at(request_.upper_fd, loose) || regular_at(request_.tree_fd, loose)) return true;
    if (!user_packs_read_) read_user_packs();
    for (const std::string& names : packs_) {
      if (listed(names, raw)) return true;
    }
    for (const fs::path& store : alternates_) {
      struct stat st {};
      if (::stat((store / hex.substr(0, 2) / hex.substr(2)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    // A partial clone's promisor remote lends what it left out, as git fetches it when asked.
    return promisor_;
  }

 private:
  static bool regular_at(int root_fd, const std::string& relative) {
    struct stat st {};
    return ::fstatat(root_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }

  bool listed(std::string_view names, std::string_view raw) const {
    const std::size_t width = hex_length_ / 2;
    std::size_t low = 0;
    std::size_t high = names.size() / width;
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      const int order = names.substr(middle * width, width).compare(raw);
      if (order == 0) return true;
      if (order < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return false;
  }

  void read_packs_in(const fs::path& pack_folder) {
    std::error_code error;
    for (fs::directory_iterator it(pack_folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".promisor")) promisor_ = true;
      if (!name.starts_with("pack-") || !name.ends_with(".idx")) continue;
      if (auto bytes = read_whole_path(it->path()); bytes.ok()) {
        if (auto names = pack_index_names(*bytes, hex_length_)) packs_.push_back(std::move(*names));
      }
    }
  }

  void read_user_packs() {
    user_packs_read_ = true;
    const fs::path objects = request_.tree / objects_of(folder_);
    read_packs_in(objects / "pack");
    // The stores the user's alternates name, one a line, relative to the objects folder or whole.
    const auto listing = read_whole_path(objects / "info" / "alternates");
    if (!listing.ok()) return;
    std::size_t start = 0;
    while (start < listing->size()) {
      std::size_t end = listing->find('\n', start);
      if (end == std::string::npos) end = listing->size();
      const std::string line = listing->substr(start, end - start);
      start = end + 1;
      if (line.empty() || line.starts_with('#')) continue;
      const fs::path store = fs::path(line).is_absolute() ? fs::path(line) : objects / line;
      alternates_.push_back(store);
      read_packs_in(store / "pack");
    }
  }

  const ContentRequest& request_;
  std::string folder_;
  std::size_t hex_length_;
  std::vector<std::string> packs_;
  std::vector<fs::path> alternates_;
  bool user_packs_read_ = false;
  bool promisor_ = false;
};

// The settings every git the plan starts runs with: none of the user's or the system's, a home
// with nothing in it, no replacement objects, and no reverse index beside the host's own.
struct NeutralGit {
  fs::path home;
  fs::path repository;  // an empty repository of the object format, whose objects are elsewhere

  std::vector<std::string> environment(const std::string& alternates) const {
    std::vector<std::string> env = scrubbed_git_environment();
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
    env.push_back("HOME=" + home.string());
    env.push_back("GIT_DIR=" + repository.string());
    env.push_back("GIT_NO_REPLACE_OBJECTS=1");
    env.push_back("GIT_TERMINAL_PROMPT=0");
    env.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + alternates);
    return env;
  }
};

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  const os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid() || os::write_all(fd.get(), bytes) != 0) {
    return err(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

// An empty repository git opens, of the object format, with the shallow boundary the repository
// has once the run's is in (so that the links a shallow history leaves out are not asked for).
Result<void> make_neutral_repository(const fs::path& at, std::size_t hex_length, const std::string& shallow) {
  std::error_code error;
  fs::create_directories(at / "objects", error);
  fs::create_directories(at / "refs", error);
  if (error) return err(at.string() + ": " + error.message());
  TRY_VOID(write_file(at / "HEAD", "ref: refs/heads/main\n"));
  TRY_VOID(
      write_file(at / "config", hex_length == kSha256Hex
                                    ? "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha256\n"
                                    : "[core]\n\trepositoryformatversion = 0\n"));
  if (!shallow.empty()) TRY_VOID(write_file(at / "shallow", shallow));
  return {};
}

// The plan of one repository's objects: the run's packs, verified and indexed by the host.
struct PackRun {
  std::string folder;  // the git folder holding objects/
  std::string id;
  bool cruft = false;  // unreachable objects kept with their times, whose links git does not promise
  bool own_index = false;
};

class Planner {
 public:
  explicit Planner(const ContentRequest& request) : request_(request) {}

  ContentPlan plan() {
    std::map<std::string, std::vector<PackRun>> packs;  // by the git folder that holds them
    std::vector<std::pair<const ContentFolder*, std::string>> indexes;
    for (const ContentFolder& folder : request_.folders) {
      const std::size_t hex = folder.sha256 ? kSha256Hex : kSha1Hex;
      std::set<std::string_view> put(folder.put.begin(), folder.put.end());
      for (const std::string& path : folder.put) {
        if (git_cache_path(path) || dropped_git_state(within_worktree(path))) {
          plan_.dropped.insert(join(folder.folder, path));
        } else if (const auto id = pack_id(path, ".pack", hex)) {
          const std::string base = "objects/pack/pack-" + std::string(*id);
          packs[folder.folder].push_back(
              {folder.folder, std::string(*id), put.contains(base + ".mtimes"), put.contains(base + ".idx")});
        } else if (const auto indexed = pack_id(path, ".idx", hex)) {
          // Only the host's index of a pack is taken: for a pack the run wrote it replaces this
          // one below; one for a pack of the user's is never taken.
          if (!put.contains("objects/pack/pack-" + std::string(*indexed) + ".pack")) {
            plan_.dropped.insert(join(folder.folder, path));
          }
        } else if (index_path(path)) {
          indexes.emplace_back(&folder, path);
        }
      }
    }
    read_refs_and_settings();
    if (packs.empty() && indexes.empty()) return std::move(plan_);
    if (auto ready = prepare(); !ready.ok()) {
      refuse("", "", "the run's git content could not be verified: " + ready.error());
      return std::move(plan_);
    }
    for (auto& [folder, runs] : packs) verify_packs(folder, runs);
    for (const auto& [folder, path] : indexes) plan_index(*folder, path);
    return std::move(plan_);
  }

 private:
  void refuse(const std::string& folder, const std::string& path, std::string why) {
    plan_.refused.push_back({folder, path, std::move(why)});
  }

  // The refs, packed-refs and settings the run wrote, read again by git itself; packed-refs is
  // applied as the host writes it again (read_as_git_reads).
  void read_refs_and_settings() {
    ReadingRequest reading{.upper_fd = request_.upper_fd,
                           .scratch = request_.scratch / "reading",
                           .home = request_.scratch / "home",
                           .folders = {}};
    for (const ContentFolder& folder : request_.folders) {
      reading.folders.push_back(
          {.folder = folder.folder, .hex_length = folder.sha256 ? kSha256Hex : kSha1Hex, .put = folder.put});
    }
    ReadingPlan read = read_as_git_reads(reading);
    plan_.refused.insert(plan_.refused.end(), read.refused.begin(), read.refused.end());
    plan_.replaced.merge(read.replaced);
  }

  std::size_t hex_length_of(std::string_view folder) const {
    for (const ContentFolder& known : request_.folders) {
      if (known.folder == folder) return known.sha256 ? kSha256Hex : kSha1Hex;
    }
    return kSha1Hex;
  }

  Result<void> prepare() {
    std::error_code error;
    git_.home = request_.scratch / "home";
    fs::create_directories(git_.home, error);
    if (error) return err(git_.home.string() + ": " + error.message());
    return {};
  }

  ObjectStore& store_of(const std::string& folder) {
    auto found = stores_.find(folder);
    if (found == stores_.end()) {
      found = stores_.try_emplace(folder, request_, folder, hex_length_of(folder)).first;
    }
    return found->second;
  }

  // A view of the run's objects for git: the run's loose-object folders by link, and each pack
  // the host has indexed beside the index it made. The run's own pack indexes are not in it.
  Result<fs::path> objects_view(const std::string& folder, std::size_t number) {
    const fs::path view = request_.scratch / ("objects-" + std::to_string(number));
    std::error_code error;
    fs::create_directories(view / "pack", error);
    if (error) return err(view.string() + ": " + error.message());
    const os::OpenedFd objects = os::open_folder_beneath(request_.upper_fd, objects_of(folder));
    if (!objects.ok()) return view;
    for (const os::FolderEntry& entry : os::list_folder(objects.fd.get())) {
      if (entry.kind != S_IFDIR || entry.name.size() != 2 || !lower_hex(entry.name)) continue;
      // git opens what it finds there: a pipe would hold it for good.
      const os::OpenedFd loose = os::open_entry(objects.fd.get(), entry.name, O_PATH | O_DIRECTORY);
      if (!loose.ok()) return err(objects_of(folder) + "/" + entry.name + ": " + os::beneath_error_text(loose.error));
      std::vector<std::string> files;
      for (const os::FolderEntry& object : os::list_folder(loose.fd.get())) {
        struct stat st {};
        // The layer's mark of an object the run removed (a packing gc's): nothing there to read.
        const bool removed = object.kind == S_IFCHR &&
                             ::fstatat(loose.fd.get(), object.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISCHR(st.st_mode) && st.st_rdev == 0;
        if (removed) continue;
        if (object.kind != S_IFREG)
          return err(objects_of(folder) + "/" + entry.name + "/" + object.name + ": not a file");
        files.push_back(object.name);
      }
      fs::create_directories(view / entry.name, error);
      for (const std::string& name : files) {
        if (error) break;
        fs::create_symlink(request_.upper / objects_of(folder) / entry.name / name, view / entry.name / name, error);
      }
      if (error) return err((view / entry.name).string() + ": " + error.message());
    }
    return view;
  }

  std::string shallow_of(const std::string& folder) {
    const std::string path = join(folder, "shallow");
    if (auto written = read_whole(request_.upper_fd, path); written.ok()) return *written;
    if (auto before = read_whole(request_.tree_fd, path); before.ok()) return *before;
    return {};
  }

  // One git index-pack of one pack of the run: the pack's objects each hashed by git, checked as
  // git checks a stranger's (fsck, and with `links` every object they name present in the user's
  // store or the run's), and an index of the host's written into the view. An error: git's words.
  Result<std::string> index_pack(const PackRun& run, const fs::path& view, bool links) {
    const std::size_t hex = hex_length_of(run.folder);
    const std::string relative = objects_of(run.folder) + "/pack/pack-" + run.id + ".pack";
    const os::OpenedFd pack = os::open_beneath(request_.upper_fd, relative, O_RDONLY);
    struct stat st {};
    if (!pack.ok() || ::fstat(pack.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return err("not a file");
    std::array<char, 12> head{};
    if (::pread(pack.fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
      return err("a pack too short for its header");
    }
    if (auto fault = pack_header_fault(std::string_view(head.data(), head.size()),
                                       static_cast<std::uint64_t>(st.st_size), hex)) {
      return err(*fault);
    }
    const fs::path index = view / "pack" / ("pack-" + run.id + ".idx");
    std::error_code ignored;
    fs::remove(index, ignored);
    const std::string alternates = (request_.tree / objects_of(run.folder)).string() + ":" + view.string();
    os::RunOptions options;
    options.timeout = kIndexPackTime;
    options.pass_fd = pack.fd.get();
    options.env = git_.environment(alternates);
    const auto ran = os::run_captured(
        {"git", "-c", "pack.writeReverseIndex=false", "index-pack", links ? "--strict" : "--fsck-objects", "-o",
         index.string(), "/proc/self/fd/" + std::to_string(pack.fd.get())},
        options);
    if (!ran.ok()) return err(ran.error());
    if (ran->timed_out) return err("git index-pack did not finish");
    if (ran->exit_code != 0) {
      std::string words = ran->err.substr(0, ran->err.find('\n'));
      if (words.starts_with("fatal: ")) words.erase(0, 7);
      return err(words.empty() ? std::string("git index-pack refused it") : words);
    }
    // git names a pack by the hash of its contents, which index-pack prints.
    if (ran->out.substr(0, ran->out.find_first_of("\n")) != run.id) return err("a pack not named by its own hash");
    return index.string();
  }

  void verify_packs(const std::string& folder, std::vector<PackRun>& runs) {
    const std::size_t hex = hex_length_of(folder);
    std::size_t number = views_++;
    const auto view = objects_view(folder, number);
    if (!view.ok()) {
      refuse(folder, "objects/pack", "the run's packs could not be verified: " + view.error());
      return;
    }
    const fs::path repository = request_.scratch / ("repository-" + std::to_string(number));
    if (auto made = make_neutral_repository(repository, hex, shallow_of(folder)); !made.ok()) {
      refuse(folder, "objects/pack", "the run's packs could not be verified: " + made.error());
      return;
    }
    git_.repository = repository;
    // A pack may name objects another of the run's packs holds: each round indexes those whose
    // links are all present by now, until a round adds none.
    std::vector<std::pair<PackRun, std::string>> pending;
    for (const PackRun& run : runs) pending.emplace_back(run, std::string());
    while (!pending.empty()) {
      std::vector<std::pair<PackRun, std::string>> left;
      for (auto& [run, why] : pending) {
        auto indexed = index_pack(run, *view, !run.cruft);
        if (!indexed.ok()) {
          left.emplace_back(run, indexed.error());
          continue;
        }
        accept_pack(run, *view, *indexed);
      }
      if (left.size() == pending.size()) {
        for (const auto& [run, why] : left) {
          refuse(folder, "objects/pack/pack-" + run.id + ".pack", "a pack git refuses from a stranger: " + why);
        }
        return;
      }
      pending = std::move(left);
    }
  }

  void accept_pack(const PackRun& run, const fs::path& view, const std::string& index) {
    const std::size_t hex = hex_length_of(run.folder);
    const std::string base = objects_of(run.folder) + "/pack/pack-" + run.id;
    const auto ours = read_whole_path(index);
    const auto names = ours.ok() ? pack_index_names(*ours, hex) : std::nullopt;
    if (!names) {
      refuse(run.folder, "objects/pack/pack-" + run.id + ".idx", "the host's index of the pack could not be read");
      return;
    }
    // The run's own index must name the very objects the pack holds: one that files an object
    // under a name it does not hash to is the run's lie about the user's history.
    if (run.own_index) {
      const auto theirs = read_whole(request_.upper_fd, base + ".idx");
      const auto their_names = theirs.ok() ? pack_index_names(*theirs, hex) : std::nullopt;
      if (!their_names || *their_names != *names) {
        refuse(run.folder, "objects/pack/pack-" + run.id + ".idx",
               "a pack index that names objects other than those its pack holds");
        return;
      }
    }
    std::error_code error;
    fs::create_symlink(request_.upper / (base + ".pack"), view / "pack" / ("pack-" + run.id + ".pack"), error);
    store_of(run.folder).add_verified_pack(*names);
    plan_.replaced[base + ".idx"] = index;
  }

  void plan_index(const ContentFolder& folder, const std::string& path) {
    const std::size_t hex = folder.sha256 ? kSha256Hex : kSha1Hex;
    const std::string where = join(folder.folder, path);
    auto bytes = read_whole(request_.upper_fd, where);
    if (!bytes.ok()) {
      refuse(folder.folder, path, "an index that could not be read: " + bytes.error());
      return;
    }
    const JudgedIndex judged = judged_index(*bytes, hex);
    *bytes = std::string();  // the run's bytes go: only the judged entries are written
    if (!judged.layout) {
      refuse(folder.folder, path, judged.fault);
      return;
    }
    // Every object an entry names, once the run's objects are in; a submodule's commit lives in
    // the submodule's own store.
    std::vector<std::string> named;
    for (const IndexEntry& entry : judged.entries) {
      if ((entry.mode & 0170000) != 0160000) named.push_back(entry.object_id);
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    ObjectStore& store = store_of(folder.common.empty() ? folder.folder : folder.common);
    for (const std::string& raw : named) {
      if (!store.holds(raw)) {
        refuse(folder.folder, path,
               "an index entry names an object the repository does not hold (" + hex_of(raw) + ")");
        return;
      }
    }
    // The index applied is the host's, written from the judged entries; git itself reads it back
    // before it is taken, and must read those entries.
    const std::size_t number = indexes_++;
    const fs::path written = request_.scratch / ("index-" + std::to_string(number));
    if (auto done = write_file(written, written_index(judged, hex)); !done.ok()) {
      refuse(folder.folder, path, "the index could not be written again: " + done.error());
      return;
    }
    if (auto read = git_reads_as_judged(written, judged, hex, number); !read.ok()) {
      refuse(folder.folder, path, "an index git reads otherwise than the host: " + read.error());
      return;
    }
    plan_.replaced[where] = written.string();
  }

  // git's own reading ("ls-files --stage --debug") of the index the host wrote, in a neutral
  // repository of the object format; a sparse index is read as one, its folder entries unexpanded.
  Result<void> git_reads_as_judged(const fs::path& written, const JudgedIndex& judged, std::size_t hex,
                                   std::size_t number) {
    NeutralGit git{git_.home, request_.scratch / ("index-repository-" + std::to_string(number))};
    TRY_VOID(make_neutral_repository(git.repository, hex, ""));
    std::vector<std::string> argv = {"git"};
    if (judged.sparse) {
      std::error_code error;
      fs::create_directories(git.repository / "info", error);
      if (error) return err((git.repository / "info").string() + ": " + error.message());
      TRY_VOID(write_file(git.repository / "info" / "sparse-checkout", "/*\n!/*/\n"));
      argv.insert(argv.end(),
                  {"-c", "core.sparseCheckout=true", "-c", "core.sparseCheckoutCone=true", "-c", "index.sparse=true"});
    }
    argv.insert(argv.end(), {"ls-files", "--stage", "--debug", "-z"});
    if (judged.sparse) argv.emplace_back("--sparse");
    os::RunOptions options;
    options.timeout = kListTime;
    options.cwd = git.repository.string();
    options.env = git.environment("");
    options.env->push_back("GIT_INDEX_FILE=" + written.string());
    const auto ran = os::run_captured(argv, options);
    if (!ran.ok()) return err(ran.error());
    if (ran->timed_out) return err("git ls-files did not finish");
    if (ran->exit_code != 0) return err(ran->err.substr(0, ran->err.find('\n')));
    if (auto difference = listing_difference(judged.entries, ran->out)) return err(*difference);
    return {};
  }

  const ContentRequest& request_;
  ContentPlan plan_;
  NeutralGit git_;
  std::map<std::string, ObjectStore> stores_;
  std::size_t views_ = 0;
  std::size_t indexes_ = 0;
};

}  // namespace

ContentPlan plan_git_content(const ContentRequest& request) { return Planner(request).plan(); }

// --- The second reading -------------------------------------------------------------------------

namespace {

// git reads a few refs and settings in milliseconds; a hang ends here.
constexpr auto kReadingTime = 5min;

// The most of one file read here: refs and settings are small, the packed-refs of the largest
// repositories some tens of megabytes.
constexpr std::uint64_t kMostRead = std::uint64_t{1} << 30;

// Where the copy of each HEAD-like file (and each ref of a linked worktree's own folder) goes in
// the neutral repository, a namespace of its own: "HEAD" -> "refs/velkor-read/HEAD". A ref under
// refs/ is copied to its own name.
constexpr std::string_view kCopies = "refs/velkor-read/";

std::string reading_error_text(const fs::path& path) {
  return path.string() + ": " + std::error_code(errno, std::generic_category()).message();
}

// The regular file `relative` beneath `root_fd`, never through a link; nullopt when it is not one
// (the judge refuses what is not a file).
std::optional<std::string> regular_file_beneath(int root_fd, const std::string& relative) {
  const os::OpenedFd opened = os::open_beneath(root_fd, relative, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!opened.ok() || ::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMostRead) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(opened.fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return err(path.parent_path().string() + ": " + error.message());
  const os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid() || os::write_all(fd.get(), bytes) != 0) return err(reading_error_text(path));
  return {};
}

// What the run wrote in one folder that git reads as refs or settings.
struct WrittenForReading {
  struct Ref {
    std::string path;   // within the folder
    std::string bytes;  // as the run wrote them
    RefValue value;     // as the host reads them
  };
  std::vector<Ref> refs;
  std::optional<std::string> packed;                         // packed-refs as the host wrote it again
  std::vector<std::pair<std::string, std::string>> configs;  // path within the folder, bytes
};

bool read_config_path(std::string_view inner) {
  return inner == "config" || inner == "config.worktree" || inner == "sequencer/opts";
}

class GitReadingPlanner {
 public:
  explicit GitReadingPlanner(const ReadingRequest& request) : request_(request) {}

  ReadingPlan read() {
    for (const ReadingFolder& folder : request_.folders) {
      const WrittenForReading written = written_in(folder);
      if (!written.refs.empty() || written.packed) read_refs(folder, written);
      for (const auto& [path, bytes] : written.configs) read_config(folder, path, bytes);
    }
    return std::move(plan_);
  }

 private:
  WrittenForReading written_in(const ReadingFolder& folder) {
    WrittenForReading written;
    for (const std::string& path : folder.put) {
      const std::string_view inner = within_worktree(path);
      const bool ref = ref_like_file(inner) || inner.starts_with("refs/");
      const bool packed = path == "packed-refs";
      if (!ref && !packed && !read_config_path(inner)) continue;
      auto bytes = regular_file_beneath(request_.upper_fd, join(folder.folder, path));
      if (!bytes) continue;
      if (ref) {
        if (auto value = host_ref_reading(*bytes, folder.hex_length)) {
          written.refs.push_back({path, std::move(*bytes), std::move(*value)});
        }
      } else if (packed) {
        // Unreadable, it goes to the judge as the run wrote it, and is refused there.
        if (auto again = rewritten_packed_refs(*bytes, folder.hex_length); again.ok()) {
          const fs::path file = request_.scratch / ("packed-refs-" + std::to_string(files_++));
          if (write_new_file(file, *again).ok()) {
            plan_.replaced[join(folder.folder, path)] = file.string();
            written.packed = std::move(*again);
          }
        }
      } else {
        written.configs.emplace_back(path, std::move(*bytes));
      }
    }
    return written;
  }

  void refuse(const ReadingFolder& folder, const std::string& path, const std::string& why) {
    plan_.refused.push_back({folder.folder, path, "git reads it otherwise than the host: " + why});
  }

  // A repository with nothing in it, of the folder's object format, in which git reads copies.
  Result<fs::path> neutral_repository(std::size_t hex_length) {
    const fs::path at = request_.scratch / ("repository-" + std::to_string(files_++));
    std::error_code error;
    fs::create_directories(at / "objects", error);
    fs::create_directories(at / "refs", error);
    fs::create_directories(request_.home, error);
    if (error) return err(at.string() + ": " + error.message());
    TRY_VOID(write_new_file(at / "HEAD", "ref: refs/heads/main\n"));
    TRY_VOID(write_new_file(at / "config", hex_length == kSha256Hex ? "[core]\n\trepositoryformatversion = 1\n"
                                                                      "[extensions]\n\tobjectformat = sha256\n"
                                                                    : "[core]\n\trepositoryformatversion = 0\n"));
    return at;
  }

  Result<std::string> run_git(const fs::path& repository, std::vector<std::string> args) {
    std::vector<std::string> env = scrubbed_git_environment();
    for (std::string setting : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_NO_REPLACE_OBJECTS=1",
                                "GIT_REF_PARANOIA=1", "GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0"}) {
      env.push_back(std::move(setting));
    }
    env.push_back("HOME=" + request_.home.string());
    env.push_back("GIT_DIR=" + repository.string());
    os::RunOptions options;
    options.timeout = kReadingTime;
    options.cwd = repository.string();
    options.env = std::move(env);
    args.insert(args.begin(), "git");
    const auto ran = os::run_captured(args, options);
    if (!ran.ok()) return err(ran.error());
    if (ran->timed_out) return err("git did not finish");
    if (ran->exit_code != 0) {
      const std::string words = ran->err.substr(0, ran->err.find('\n'));
      return err(words.empty() ? std::string("git could not read it") : words);
    }
    return ran->out;
  }

  // Copies of the folder's written refs (each under kCopies) and the host's packed-refs, one
  // for-each-ref, and each ref as git lists it against the host's reading. A symbolic ref's target
  // is given a ref of its own where none is there, so that git lists the symbolic ref at all.
  void read_refs(const ReadingFolder& folder, const WrittenForReading& written) {
    const auto repository = neutral_repository(folder.hex_length);
    std::map<std::string, RefValue> expected;
    std::map<std::string, std::string> path_of;  // listed name -> the path the run wrote
    std::set<std::string> placeholders;
    Result<void> made = repository.ok() ? Result<void>() : Result<void>(err(repository.error()));
    if (written.packed) {
      if (made.ok()) made = write_new_file(*repository / "packed-refs", *written.packed);
      for (const auto& [name, id] : packed_refs_of(*written.packed)) {
        expected[std::string(name)] = RefValue{"", std::string(id)};
        path_of[std::string(name)] = "packed-refs";
      }
    }
    // A loose ref covers a packed one of its name, for git as for the host.
    for (const WrittenForReading::Ref& ref : written.refs) {
      const std::string name = ref.path.starts_with("refs/") ? ref.path : std::string(kCopies) + ref.path;
      if (made.ok()) made = write_new_file(*repository / name, ref.bytes);
      expected[name] = ref.value;
      path_of[name] = ref.path;
    }
    for (const auto& [name, value] : expected) {
      if (!made.ok() || value.symref.empty() || expected.contains(value.symref) ||
          !placeholders.insert(value.symref).second) {
        continue;
      }
      made = write_new_file(*repository / value.symref, std::string(folder.hex_length, '1') + "\n");
    }
    if (!made.ok()) {
      refuse(folder, written.refs.empty() ? "packed-refs" : written.refs.front().path,
             "its refs could not be laid out for git to read (" + made.error() + ")");
      return;
    }
    const auto out = run_git(*repository, {"for-each-ref", "--format=%(refname)%00%(symref)%00%(objectname)"});
    const auto listed = out.ok() ? for_each_ref_answer(*out) : std::nullopt;
    if (!listed) {
      refuse(folder, written.refs.empty() ? "packed-refs" : written.refs.front().path,
             out.ok() ? "git's list of refs could not be read" : out.error());
      return;
    }
    for (const auto& [name, value] : expected) {
      const auto found = listed->find(name);
      if (found == listed->end()) {
        refuse(folder, path_of[name],
               "git does not read " + name.substr(name.starts_with(kCopies) ? kCopies.size() : 0) + " as a ref");
      } else if (value.symref.empty() ? found->second != value : found->second.symref != value.symref) {
        refuse(
            folder, path_of[name],
            "git reads " + (found->second.symref.empty() ? found->second.object_id : "ref: " + found->second.symref));
      }
    }
    for (const auto& [name, value] : *listed) {
      if (!expected.contains(name) && !placeholders.contains(name)) {
        refuse(folder, written.packed ? "packed-refs" : written.refs.front().path,
               "git reads a ref the host does not: " + name);
      }
    }
  }

  // One configuration file, copied, read by git config --list, against the host's reading.
  void read_config(const ReadingFolder& folder, const std::string& path, const std::string& bytes) {
    const auto host = parse_config(bytes);
    if (!host.ok()) return;  // the judge refuses a configuration the host cannot read
    const auto repository = neutral_repository(folder.hex_length);
    const fs::path copy = request_.scratch / ("config-" + std::to_string(files_++));
    if (!repository.ok() || !write_new_file(copy, bytes).ok()) {
      refuse(folder, path, "it could not be copied for git to read");
      return;
    }
    const auto out = run_git(*repository, {"config", "--list", "-z", "--file", copy.string()});
    if (!out.ok()) {
      refuse(folder, path, out.error());
      return;
    }
    const auto settings = config_list_answer(*out);
    if (!settings || settings->size() != host->size()) {
      refuse(folder, path, "git reads another number of settings");
      return;
    }
    for (std::size_t i = 0; i < host->size(); ++i) {
      if ((*settings)[i].key != (*host)[i].key || (*settings)[i].value != (*host)[i].value) {
        refuse(folder, path, "git reads " + (*settings)[i].key + " where the host reads " + (*host)[i].key);
        return;
      }
    }
  }

  const ReadingRequest& request_;
  ReadingPlan plan_;
  std::size_t files_ = 0;
};

}  // namespace

std::optional<RefValue> host_ref_reading(std::string_view text, std::size_t hex_length) {
  if (ref_file_fault(text, hex_length)) return std::nullopt;
  const std::string_view line = without_line_feed(text);
  if (line.starts_with("ref: ")) return RefValue{std::string(line.substr(5)), ""};
  return RefValue{"", std::string(line)};
}

Result<std::string> rewritten_packed_refs(std::string_view text, std::size_t hex_length) {
  if (auto fault = packed_refs_fault(text, hex_length)) return err(*fault);
  std::vector<std::pair<std::string_view, std::string_view>> refs;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);  // packed_refs_fault: every line ends
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with('#') || line.starts_with('^')) continue;
    const std::size_t space = line.find(' ');
    refs.emplace_back(line.substr(space + 1), line.substr(0, space));
  }
  std::sort(refs.begin(), refs.end());
  std::string out = "# pack-refs with: sorted \n";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0 && refs[i].first == refs[i - 1].first)
      return err("packed-refs names " + std::string(refs[i].first) + " twice");
    out.append(refs[i].second).append(" ").append(refs[i].first).append("\n");
  }
  return out;
}

std::optional<std::map<std::string, RefValue>> for_each_ref_answer(std::string_view out) {
  std::map<std::string, RefValue> refs;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = out.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find('\0');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\0', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    refs[std::string(line.substr(0, first))] =
        RefValue{std::string(line.substr(first + 1, second - first - 1)), std::string(line.substr(second + 1))};
  }
  return refs;
}

std::optional<std::vector<ConfigSetting>> config_list_answer(std::string_view out) {
  std::vector<ConfigSetting> settings;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view item = out.substr(start, end - start);
    start = end + 1;
    const std::size_t line_feed = item.find('\n');
    ConfigSetting setting;
    setting.key = std::string(item.substr(0, line_feed));
    if (line_feed != std::string_view::npos) setting.value = std::string(item.substr(line_feed + 1));
    settings.push_back(std::move(setting));
  }
  return settings;
}

ReadingPlan read_as_git_reads(const ReadingRequest& request) { return GitReadingPlanner(request).read(); }

}  // namespace velkor::git
