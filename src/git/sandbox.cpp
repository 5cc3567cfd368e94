#include "git/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "git/git_folder.h"
#include "git/tree_walk.h"
#include "git/worker_git.h"
#include "os/beneath.h"
#include "os/private_root.h"
#include "os/process.h"
#include "os/unique_fd.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Data git's programs read beside their libraries: git's own (templates), the C library's
// locales and message catalogues, time zones, and the certificates of https remotes. None holds a
// program.
constexpr std::array<std::string_view, 7> kDataFolders = {
    "/usr/share/git-core",        "/usr/lib/locale", "/usr/share/locale",      "/usr/share/zoneinfo",
    "/usr/share/ca-certificates", "/usr/lib/ssl",    "/sys/devices/system/cpu"};

// Of /etc only what git and the C library read (the loader's cache, the user and name-service
// databases, the time zone, name resolution and the certificates of https remotes), so that a
// host run as root does not hand the password hashes beside them to a worker's git. Of /etc/ssl
// only the certificates (links into /usr/share/ca-certificates) and OpenSSL's configuration:
// /etc/ssl/private beside them holds the machine's TLS keys. A missing one is passed over.
constexpr std::array<std::string_view, 17> kSystemFiles = {
    "/etc/ld.so.cache",         "/etc/passwd",          "/etc/group",           "/etc/nsswitch.conf",
    "/etc/localtime",           "/etc/timezone",        "/etc/resolv.conf",     "/etc/hosts",
    "/etc/host.conf",           "/etc/gai.conf",        "/etc/services",        "/etc/protocols",
    "/etc/ssl/certs",           "/etc/ssl/openssl.cnf", "/etc/ca-certificates", "/etc/alternatives",
    "/etc/ca-certificates.conf"};

constexpr std::array<std::string_view, 8> kProxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

constexpr std::array<std::uint16_t, 3> kGitPorts = {80, 443, 9418};

// Commands that talk to other machines.
constexpr std::array<std::string_view, 9> kNetworkCommands = {
    "fetch", "pull", "push", "clone", "ls-remote", "remote", "archive", "fetch-pack", "send-pack"};

bool is_elf(const fs::path& file) {
  const os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return false;
  char magic[4] = {};
  return ::pread(fd.get(), magic, sizeof magic, 0) == 4 && std::memcmp(magic,
                                                                       "\x7f"
                                                                       "ELF",
                                                                       4) == 0;
}

#ifdef VELKOR_TEST_HOOKS
std::atomic<int> LIBRARY_LOOKUP_FAILURES_LEFT{0};
#endif

// The libraries the loader maps for `program` (a dynamic ELF), as its --list mode names them,
// found with no variable of the host's (contained git gets none that moves the loader's search).
// An error (why, in a few words) when the answer is not the loader's whole list: it could not be
// asked, ran out of time, or failed for a reason that may pass (a library it could not open for
// another reason than its absence: too many open files, no memory). A library that is not there
// is a stable answer, not an error: that program cannot run, contained or not.
Result<std::vector<fs::path>> libraries_of(const fs::path& loader, const fs::path& program) {
#ifdef VELKOR_TEST_HOOKS
  for (int left = LIBRARY_LOOKUP_FAILURES_LEFT.load(); left > 0;) {
    if (LIBRARY_LOOKUP_FAILURES_LEFT.compare_exchange_weak(left, left - 1)) return err("timed out");
  }
#endif
  std::vector<fs::path> out;
  os::RunOptions options;
  options.timeout = 30s;
  options.env = std::vector<std::string>{};
  const auto run = os::run_captured({loader.string(), "--list", program.string()}, options);
  if (!run.ok()) return err(run.error());
  if (run->timed_out) return err("timed out");
  if (!run->exit_code) return err("ended by a signal");
  if (*run->exit_code != 0) {
    if (run->err.find("cannot open shared object file: No such file or directory") != std::string::npos) return out;
    const std::string_view said = std::string_view(run->err).substr(0, run->err.find('\n'));
    return err(said.empty() ? "exit status " + std::to_string(*run->exit_code) : std::string(said));
  }
  std::size_t at = 0;
  const std::string& text = run->out;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    // "\tname => /path (0x...)", "\t/path (0x...)" or "\tname (0x...)" for the kernel's vDSO.
    if (const auto arrow = line.find(" => "); arrow != std::string_view::npos) line.remove_prefix(arrow + 4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (!line.starts_with('/')) continue;
    const auto paren = line.rfind(" (");
    if (paren != std::string_view::npos) line = line.substr(0, paren);
    out.emplace_back(std::string(line));
  }
  return out;
}

// The loader an ELF program names; none for a static program; an error when the program cannot
// be read now.
Result<std::optional<fs::path>> loader_of(const fs::path& program) {
  if (auto loader = os::program_interpreter(program)) return std::optional<fs::path>(std::move(*loader));
  if (!is_elf(program)) return err(program.string() + " could not be read");
  return std::optional<fs::path>();
}

// git's closure, or an error when a part of it could not be read this time. Without git on PATH
// the closure is empty.
Result<GitClosure> read_closure(const fs::path& exec_path) {
  GitClosure closure;
  const auto git = os::program_on_path("git");
  if (!git) return closure;
  const fs::path program(*git);
  closure.programs.push_back(program);
  TRY(const std::optional<fs::path> loader, loader_of(program));
  if (loader) closure.programs.push_back(*loader);
  std::vector<fs::path> elves = {program};
  if (!exec_path.empty()) {
    closure.programs.push_back(exec_path);
    // Most of the folder is links to git itself: each distinct file is listed once.
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0) seen.emplace(st.st_dev, st.st_ino);
    std::error_code ec;
    for (fs::directory_iterator it(exec_path, ec), end; !ec && it != end; it.increment(ec)) {
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
      if (is_elf(it->path())) elves.push_back(it->path());
    }
    if (ec) return err("git's exec-path could not be listed: " + ec.message());
  }
  std::set<fs::path> libraries;
  if (loader) {
    for (const auto& elf : elves) {
      // A static program loads no library (and the loader cannot list one).
      TRY(const std::optional<fs::path> own_loader, loader_of(elf));
      if (!own_loader) continue;
      auto listed = libraries_of(*loader, elf);
      if (!listed.ok()) return err("the libraries of " + elf.string() + " could not be listed: " + listed.error());
      for (auto& library : *listed) libraries.insert(std::move(library));
    }
  }
  for (const auto& library : libraries) {
    closure.reads.push_back(library);
    // The C library loads its character-set converters from beside it.
    if (library.filename() == "libc.so.6") {
      std::error_code ec;
      const fs::path real = fs::canonical(library, ec);
      closure.reads.push_back((ec ? library : real).parent_path() / "gconv");
    }
  }
  for (const auto folder : kDataFolders) closure.reads.emplace_back(folder);
  for (const auto file : kSystemFiles) closure.reads.emplace_back(file);
  return closure;
}

// The port of a proxy address ("[scheme://][user@]host[:port][/]"); 1080 when it names none.
std::optional<std::uint16_t> proxy_port(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find('/'));
  if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  if (address.empty()) return std::nullopt;
  std::string_view port;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
  } else if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    port = address.substr(colon + 1);
  }
  if (port.empty()) return 1080;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The control entries of a git folder that contained git's mount namespace binds read-only, where
// they exist: hooks git runs, and the files that tell git which attributes (filters, drivers),
// ignore rules, parents and object stores to take. Not the rest of info/ (sparse-checkout writes
// info/sparse-checkout), not config (git rewrites it by rename for the settings it may change),
// and not commondir: git removes a linked worktree's folder, commondir with it, on
// "worktree remove" and "worktree prune".
constexpr std::array<std::string_view, 5> kReadOnlyControlEntries = {"hooks", "info/attributes", "info/exclude",
                                                                     "info/grafts", "objects/info/alternates"};

// How many entries the search for repositories binds at most: beyond them, the check after the
// run holds the rest.
constexpr std::size_t kMaxControlEntries = 4096;

// The kind of the entry at `relative` beneath the folder `fd`, no link followed on the way (a link
// anywhere is S_IFLNK); 0 when it cannot be read.
mode_t kind_beneath(int fd, std::string_view relative) {
  os::UniqueFd held;
  int at = fd;
  while (true) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (slash == std::string_view::npos || !S_ISDIR(st.st_mode)) return st.st_mode & S_IFMT;
    held = os::UniqueFd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid()) return 0;
    at = held.get();
    relative.remove_prefix(slash + 1);
  }
}

// The search of a workspace tree for the repositories in it and their control entries: one walk
// of the tree (walk_tree), and one of each git folder's modules/, the git folders found there
// taken in turn from a list rather than by recursion, so no nesting of repositories deepens the
// stack.
class ControlSearch {
 public:
  std::vector<std::string> entries;
  std::vector<std::string> pinned;

  Result<void> search(int tree_fd, const fs::path& tree) {
    tree_ = tree;
    const auto visit = [&](const WalkedFolder& folder) {
      const fs::path relative(folder.path);
      const fs::path real = relative.empty() ? tree : tree / relative;
      // A ".git" folder is one whatever it holds; any other folder git takes for one is a bare
      // repository. Neither is walked as a work tree.
      if ((!relative.empty() && relative.filename() == ".git") ||
          is_git_folder(folder.fd, FolderInTree{tree_fd, tree, relative})) {
        pending_.push_back({real, folder.device, folder.inode});
        return WalkNext::kSkip;
      }
      if (dot_git_file(folder.fd)) {
        // The ".git" file itself stays where it is: another in its place would name another
        // git folder to the user's git.
        pin(real / ".git");
        named_git_folder(real);
      }
      return WalkNext::kDescend;
    };
    TRY_VOID(walk_tree(tree_fd, visit));
    return git_folders();
  }

 private:
  struct Pending {
    fs::path real;
    dev_t device;
    ino_t inode;
  };
  std::vector<Pending> pending_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  fs::path tree_;

  // A git folder (or ".git" file) in the tree, held in place for the run: bound on itself, it is
  // a mount point that cannot be renamed or removed (EBUSY), so the run cannot swap another in
  // for the user's git to find while the run goes on. One outside the tree is read-only already.
  void pin(const fs::path& real) {
    const auto [end, at] = std::mismatch(tree_.begin(), tree_.end(), real.begin(), real.end());
    if (end == tree_.end() && at != real.end() && pinned.size() < kMaxControlEntries) pinned.push_back(real.string());
  }

  // A git folder a ".git" file names: a submodule's (in its superproject's modules/), or a linked
  // worktree's, whose hooks and info files are those of the folder its commondir names. Read as
  // git reads it, links followed: it may lie outside the workspace.
  void named_git_folder(const fs::path& work_tree) {
    const auto dirs =
        resolve_git_dirs(work_tree, git_dir_reader(AT_FDCWD, false), GitDirPaths::kKernel, fs::path(), true);
    if (!dirs) return;
    std::error_code ec;
    const fs::path real = fs::canonical(dirs->git_folder, ec);
    if (ec) return;
    const os::UniqueFd git(::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!git.valid() || !is_git_folder(git.get())) return;
    const fs::path folder = fs::canonical(dirs->common_folder, ec);
    if (ec) return;
    const os::UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (held.valid() && ::fstat(held.get(), &st) == 0) pending_.push_back({folder, st.st_dev, st.st_ino});
  }

  // Each git folder found: its control entries that exist, then the git folders of its submodules
  // (modules/, at any depth of names), which join the list.
  Result<void> git_folders() {
    while (!pending_.empty() && entries.size() < kMaxControlEntries) {
      const Pending next = std::move(pending_.back());
      pending_.pop_back();
      if (!seen_.emplace(next.device, next.inode).second) continue;
      // Opened again from "/" without a link, and known by identity: a folder moved meanwhile is
      // left to the check after the run.
      const os::OpenedFd fd = os::open_real_folder(next.real);
      struct stat st {};
      if (!fd.ok() || ::fstat(fd.fd.get(), &st) != 0 || st.st_dev != next.device || st.st_ino != next.inode) continue;
      pin(next.real);
      for (const std::string_view entry : kReadOnlyControlEntries) {
        const mode_t kind = kind_beneath(fd.fd.get(), entry);
        if (kind != (entry == "hooks" ? S_IFDIR : S_IFREG)) continue;
        if (entries.size() >= kMaxControlEntries) return ok();
        entries.push_back((next.real / entry).string());
      }
      if (kind_beneath(fd.fd.get(), "modules") != S_IFDIR) continue;
      const os::UniqueFd modules(::openat(fd.fd.get(), "modules", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!modules.valid()) continue;
      const fs::path modules_real = next.real / "modules";
      const auto visit = [&](const WalkedFolder& folder) {
        if (folder.depth == 0 || !is_git_folder(folder.fd)) return WalkNext::kDescend;
        pending_.push_back({modules_real / folder.path, folder.device, folder.inode});
        return WalkNext::kSkip;
      };
      TRY_VOID(walk_tree(modules.get(), visit));
    }
    return ok();
  }
};

// What the run's programs need to find in its own root, beside /usr and the devices
// (os/private_root.h): git's closure, the exec path and the other programs that may run, with
// their loaders.
Result<std::vector<fs::path>> root_entries(const SandboxRequest& request) {
  TRY(const GitClosure closure, git_closure(request.exec_path));
  std::vector<fs::path> needed = closure.programs;
  needed.insert(needed.end(), closure.reads.begin(), closure.reads.end());
  if (!request.exec_path.empty()) needed.push_back(request.exec_path);
  for (const auto& program : request.extra_programs) {
    needed.push_back(program);
    if (auto loader = os::program_interpreter(program)) needed.push_back(std::move(*loader));
  }
  return needed;
}

}  // namespace

Result<RepositoryHolds> repository_control_entries(int tree_fd, const fs::path& tree) {
  ControlSearch search;
  const os::UniqueFd top(::openat(tree_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return RepositoryHolds{};
  if (auto searched = search.search(top.get(), tree); !searched.ok()) {
    return err("the repositories in this workspace could not all be searched (" + searched.error() +
               "); git tools cannot run" + kWhileShellNeedsApproval);
  }
  return RepositoryHolds{.read_only = std::move(search.entries), .pinned = std::move(search.pinned)};
}

const std::vector<std::string>& kept_git_variables() {
  static const std::vector<std::string> kKept = [] {
    std::vector<std::string> names = {"PATH", "LANG", "LANGUAGE", "LC_*", "TZ"};
    for (const auto name : kProxyVariables) names.emplace_back(name);
    return names;
  }();
  return kKept;
}

std::vector<std::string> scrubbed_git_environment() { return console::kept_host_environment(kept_git_variables()); }

std::vector<std::uint16_t> git_network_ports() {
  std::vector<std::uint16_t> ports(kGitPorts.begin(), kGitPorts.end());
  for (const auto name : kProxyVariables) {
    if (name.ends_with("no_proxy") || name.ends_with("NO_PROXY")) continue;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') continue;
    if (const auto port = proxy_port(value)) ports.push_back(*port);
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

bool git_command_needs_network(const std::vector<std::string>& args) {
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view word = args[at];
    if (word.starts_with('-')) {
      // Global options whose value may be the next word.
      if (word == "--super-prefix" || word == "--attr-source" || word == "-c" || word == "-C") ++at;
      continue;
    }
    return std::find(kNetworkCommands.begin(), kNetworkCommands.end(), word) != kNetworkCommands.end();
  }
  return false;
}

namespace {

std::mutex CLOSURE_MU;
// The last complete closure, with the exec-path it was read for.
std::optional<std::pair<fs::path, GitClosure>> CLOSURE_CACHE;

}  // namespace

Result<GitClosure> git_closure(const fs::path& exec_path) {
  // Read again when git's exec-path is named differently (known after an earlier failure), and
  // until a read is complete: an answer cut short by a passing failure is never kept.
  std::lock_guard lock(CLOSURE_MU);
  if (CLOSURE_CACHE && CLOSURE_CACHE->first == exec_path) return CLOSURE_CACHE->second;
  TRY(GitClosure closure, read_closure(exec_path));
  if (!closure.programs.empty()) CLOSURE_CACHE.emplace(exec_path, closure);
  return closure;
}

#ifdef VELKOR_TEST_HOOKS
void fail_library_lookups_for_testing(int count) { LIBRARY_LOOKUP_FAILURES_LEFT.store(count); }

void forget_git_closure_for_testing() {
  std::lock_guard lock(CLOSURE_MU);
  CLOSURE_CACHE.reset();
}
#endif

UngroupedBounds ungrouped_bounds() {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  UngroupedBounds out{.processes = 12, .data = 0, .stack = 8 * kMiB, .open_files = 64};
  const std::uint64_t private_folder = kPrivateFolderSize + kPrivateFolderEntries * kPrivateFolderEntryMemory;
  const std::uint64_t per_task = (kContainedGitMemoryLimit - private_folder) / out.processes;
  // Where the system's socket buffers are large, fewer descriptors, then less data: each process
  // keeps at least 32 descriptors and 32 MiB of data, and the whole stays within the bound.
  const std::uint64_t per_file = os::memory_per_open_file();
  while (out.open_files > 32 && out.open_files * per_file > per_task / 4) out.open_files /= 2;
  const std::uint64_t taken = out.stack + kMiB + out.open_files * per_file;
  out.data = taken < per_task ? (per_task - taken) / kMiB * kMiB : 0;
  return out;
}

std::vector<std::pair<std::string, std::string>> ungrouped_git_settings() {
  const std::pair<const char*, const char*> settings[] = {
      {"pack.threads", "4"}, {"grep.threads", "4"}, {"index.threads", "1"}, {"core.preloadIndex", "false"}};
  std::vector<std::pair<std::string, std::string>> out = {{"GIT_CONFIG_COUNT", std::to_string(std::size(settings))}};
  for (std::size_t at = 0; at < std::size(settings); ++at) {
    out.emplace_back("GIT_CONFIG_KEY_" + std::to_string(at), settings[at].first);
    out.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(at), settings[at].second);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ContainedSandbox::environment() const {
  if (cgroup) return {};
  return ungrouped_git_settings();
}

std::uint64_t contained_git_disk_limit() {
  std::uint64_t bound = kContainedGitDiskLimit;
#ifdef VELKOR_TEST_HOOKS
  // A smaller bound that a test gives, so that a run writing without end meets it in moments.
  if (const char* text = std::getenv("VELKOR_TEST_CONTAINED_GIT_DISK_LIMIT"); text != nullptr) {
    std::uint64_t given = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), given);
    if (ec == std::errc() && *end == '\0' && given > 0 && given < bound) bound = given;
  }
#endif
  return bound;
}

console::ChildConfinement ContainedSandbox::confinement() const {
  console::ChildConfinement out;
  out.cwd_fd = cwd_fd;
  if (rules) out.landlock_ruleset_fd = rules->fd();
  if (namespaces) out.namespaces = &*namespaces;
  out.syscall_filter = filter;
  out.data_limit = data_limit;
  out.open_file_limit = open_file_limit;
  out.stack_limit = stack_limit;
  out.file_size_limit = std::min(kContainedGitFileLimit, contained_git_disk_limit());
  if (cgroup) out.cgroup = &*cgroup;
#ifdef VELKOR_TEST_HOOKS
  // A smaller bound that a test gives, so that a run growing without end meets it in moments on a
  // busy machine; never a larger one.
  if (const char* text = std::getenv("VELKOR_TEST_CONTAINED_GIT_DATA_LIMIT"); text != nullptr) {
    std::uint64_t bound = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), bound);
    if (ec == std::errc() && *end == '\0' && bound > 0 && bound < out.data_limit) out.data_limit = bound;
  }
#endif
  return out;
}

Result<ContainedSandbox> build_contained_sandbox(const SandboxRequest& request) {
  ContainedSandbox box;
  box.cwd_fd = request.cwd_fd;
  const int abi = os::landlock_abi();
  if (abi > 0) {
    TRY(os::LandlockRuleset rules, os::LandlockRuleset::create(true));
    const unsigned run = os::kLandlockRead | os::kLandlockExecute;
    TRY(const GitClosure closure, git_closure(request.exec_path));
    for (const auto& program : closure.programs) TRY_VOID(rules.allow_path(program, run));
    for (const auto& file : closure.reads) TRY_VOID(rules.allow_path(file, os::kLandlockRead));
    for (const auto& program : request.extra_programs) {
      TRY_VOID(rules.allow_path(program, run));
      if (const auto loader = os::program_interpreter(program)) TRY_VOID(rules.allow_path(*loader, run));
    }
    const unsigned read_write = os::kLandlockRead | os::kLandlockWrite;
    // On a layer, the tree git sees is the layer's, allowed in the child once it is mounted.
    if (request.layer == nullptr)
      TRY_VOID(rules.allow(request.tree_fd, request.read_only_tree ? os::kLandlockRead : read_write));
    TRY_VOID(rules.allow_path(request.private_folder, read_write));
    TRY_VOID(rules.allow_path("/dev/null", read_write));
    // git reads it to name its temporary files (new objects among them).
    TRY_VOID(rules.allow_path("/dev/urandom", os::kLandlockRead));
    for (const std::uint16_t port : git_network_ports()) TRY_VOID(rules.allow_tcp_connect(port));
    box.rules.emplace(std::move(rules));
  }
  const os::NamespaceProbe namespaces = os::probe_private_namespaces();
  // Failing for now, they were made before or the system allows them: going on without would drop
  // the noexec mounts (and below Landlock ABI 4 the network namespace) for this run alone. A run on
  // a layer needs them to mount it.
  // A run that only reads goes on without them, held read-only by Landlock as where the system
  // gives none, so that status and diff still answer while a namespace limit is reached.
  const bool reads_only = request.read_only_tree && request.layer == nullptr && box.rules.has_value();
  if ((namespaces.support == os::NamespaceSupport::kFailedNow && !reads_only) ||
      (request.layer != nullptr && namespaces.support != os::NamespaceSupport::kAvailable)) {
    return err("private namespaces could not be made for this run (" + namespaces.reason +
               "), and git does not run without them while shell commands need approval");
  }
  if (namespaces.support == os::NamespaceSupport::kAvailable) {
    // Without Landlock's network rules, a command that needs no network gets none at all.
    const bool own_network = !request.network && abi < 4;
    box.namespaces = os::plan_private_namespaces({request.tree, request.private_folder}, own_network, request.cwd);
    if (request.layer != nullptr) {
      box.namespaces->layer = *request.layer;
      if (box.rules) {
        box.namespaces->layer->landlock_ruleset_fd = box.rules->fd();
        box.namespaces->layer->landlock_rights = box.rules->folder_rights(os::kLandlockRead | os::kLandlockWrite);
      }
    } else if (request.read_only_tree) {
      // Nothing of the tree is written, so no control entry needs a bind of its own.
      box.namespaces->read_only = {box.namespaces->noexec_folders.front()};
    } else {
      TRY(RepositoryHolds holds, repository_control_entries(request.tree_fd, request.tree));
      box.namespaces->read_only = std::move(holds.read_only);
      box.namespaces->pinned = std::move(holds.pinned);
    }
    TRY(const std::vector<fs::path> needed, root_entries(request));
    TRY(box.namespaces->root, os::plan_private_root(needed, box.namespaces->noexec_folders));
    box.namespaces->private_tmpfs = os::PrivateTmpfs{
        .folder = box.namespaces->noexec_folders.back(), .size = kPrivateFolderSize, .entries = kPrivateFolderEntries};
    if (box.rules) {
      box.namespaces->private_tmpfs->landlock_ruleset_fd = box.rules->fd();
      box.namespaces->private_tmpfs->landlock_rights = box.rules->folder_rights(os::kLandlockRead | os::kLandlockWrite);
    }
    box.private_tmpfs = true;
    box.namespaces->own_proc = true;
    box.namespaces->own_processes = true;
    box.namespaces->read_only_elsewhere = true;
    box.namespaces->process_limit = kContainedGitProcessLimit;
  }
  TRY(box.filter,
      os::SyscallFilter::contained({.network = request.network, .private_namespaces = box.namespaces.has_value()}));
  TRY(box.cgroup, os::RunCgroup::make({.memory = kContainedGitMemoryLimit,
                                       .socket_memory = kContainedGitSocketMemory,
                                       .processes = kContainedGitProcessLimit}));
  if (!box.cgroup) {
    // No group holds the run as a whole: each process is held so that all of them together are.
    const UngroupedBounds bounds = ungrouped_bounds();
    box.data_limit = bounds.data;
    box.stack_limit = bounds.stack;
    box.open_file_limit = bounds.open_files;
    if (box.namespaces) box.namespaces->process_limit = bounds.processes;
  }
  return box;
}

namespace {

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Says which bound holds a contained run's memory here, in one line on standard error.
void report_run_bounds(bool without_namespaces) {
  const std::string disk = "; what it writes to disk " + mebibytes(kContainedGitFileLimit) + " per file and " +
                           mebibytes(contained_git_disk_limit()) + " in all";
  const std::string folder = "; its HOME and TMPDIR a file system of its own of " + mebibytes(kPrivateFolderSize);
  const os::CgroupSupport cgroup = os::run_cgroup_support();
  if (cgroup.kind != os::CgroupKind::kNone) {
    std::fprintf(stderr,
                 "[git] A contained git run is held to %s of memory as a whole by a control group of its own (%s), "
                 "and %llu processes%s%s.\n",
                 mebibytes(kContainedGitMemoryLimit).c_str(), cgroup.kind == os::CgroupKind::kUnified ? "v2" : "v1",
                 static_cast<unsigned long long>(kContainedGitProcessLimit), without_namespaces ? "" : folder.c_str(),
                 disk.c_str());
    return;
  }
  const UngroupedBounds bounds = ungrouped_bounds();
  const std::string each = mebibytes(bounds.data) + " of data, " + mebibytes(bounds.stack) + " of stack and " +
                           std::to_string(bounds.open_files) + " open files";
  const bool whole = !without_namespaces && ::geteuid() != 0;
  std::fprintf(stderr, "[git] No control group can be made for a contained git run (%s); %s%s%s.\n",
               cgroup.reason.c_str(),
               whole ? ("its memory is held to " + mebibytes(kContainedGitMemoryLimit) + " as a whole by " +
                        std::to_string(bounds.processes) + " processes and threads at most, each with " + each)
                           .c_str()
                     : ("its memory is bounded per process only (" + each + "), as its processes are not bounded: " +
                        (without_namespaces ? std::string("it has no user namespace of its own")
                                            : std::string("the host runs as root")))
                           .c_str(),
               without_namespaces ? "" : folder.c_str(), disk.c_str());
}

}  // namespace

void report_kernel_hold() {
  const os::NamespaceProbe namespaces = os::probe_private_namespaces();
  if (namespaces.support == os::NamespaceSupport::kUnavailable) {
    std::fprintf(stderr,
                 "[git] Private namespaces are unavailable (%s); while shell commands need approval, the program "
                 "loader can still map files that git writes in its temporary folder as code%s, git sees the names "
                 "and metadata of the machine's files (not their contents) as it has no root of its own, and "
                 "contained git has no private layer, so it may only read.\n",
                 namespaces.reason.c_str(), os::landlock_abi() < 4 ? ", and git reaches services on this machine" : "");
  } else if (namespaces.support == os::NamespaceSupport::kFailedNow) {
    std::fprintf(stderr,
                 "[git] Private namespaces could not be made at start-up (%s); while shell commands need approval, "
                 "git tools try again before each run and do not run without them.\n",
                 namespaces.reason.c_str());
  }
  report_run_bounds(namespaces.support == os::NamespaceSupport::kUnavailable);
  if (const auto filter = os::SyscallFilter::contained(); !filter.ok()) {
    std::fprintf(stderr,
                 "[git] The system-call filter cannot be built (%s); git tools cannot run while shell "
                 "commands need approval.\n",
                 filter.error().c_str());
  }
}

}  // namespace velkor::git
