#include "git/worker_git.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "console/process_runner.h"
#include "git/control_paths.h"
#include "git/home_settings.h"
#include "git/private_folder.h"
#include "git/private_layer.h"
#include "git/sandbox.h"
#include "git/verdict_text.h"
#include "os/beneath.h"
#include "os/landlock.h"
#include "os/process.h"
#include "policy/path_rules.h"

namespace velkor::git {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

#ifdef VELKOR_TEST_HOOKS
struct CheckFault {
  std::mutex lock;
  std::string folder;
  int signal = 0;
};
CheckFault& check_fault() {
  static CheckFault fault;
  return fault;
}
#endif

// A private layer over the tree, its folders in `beside`, or why this host and workspace cannot
// have one.
Result<PrivateLayer> layer_if_possible(int tree_fd, const fs::path& tree, const fs::path& beside,
                                       const fs::path& kept) {
  if (const auto why = os::private_layer_unavailable_reason(beside)) return err(*why);
  return PrivateLayer::make(tree_fd, tree, beside, kept);
}

// How a user whose system gives contained git no private layer lets it write.
constexpr const char* kReadOnlyRemedy =
    "Approve shell commands for this worker, or allow user namespaces (sysctl kernel.unprivileged_userns_clone=1 / "
    "user.max_user_namespaces).";

// Contained git refused whole, where it has neither a layer nor Landlock: nothing would keep it
// from writing the user's tree.
std::string cannot_run_text(const std::string& no_layer) {
  return std::string("git tools cannot run here while shell commands need approval: this system gives contained git ") +
         "neither a private layer (" + no_layer + ") nor Landlock (" + os::landlock_unavailable_reason() +
         "), so nothing would keep it from writing the workspace. " + kReadOnlyRemedy;
}

// Where the subcommand stands among git's words: past the global options, and the values of those
// that take the next word.
std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t at = 0;
  for (; at < args.size() && args[at].starts_with('-'); ++at) {
    const std::string& word = args[at];
    if (word == "--super-prefix" || word == "--attr-source" || word == "-c" || word == "-C") ++at;
  }
  return at;
}

// "git {subcommand}", as a refusal names the run.
std::string named_run(const std::vector<std::string>& args) {
  const std::size_t at = subcommand_at(args);
  return at < args.size() ? "git " + args[at] : std::string("git");
}

// The words after the subcommand that are no options (all of them after "--").
std::vector<std::string> operands(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options_ended = false;
  for (std::size_t at = subcommand_at(args) + 1; at < args.size(); ++at) {
    if (!options_ended && args[at] == "--") {
      options_ended = true;
    } else if (options_ended || !args[at].starts_with('-')) {
      out.push_back(args[at]);
    }
  }
  return out;
}

// How a command's words tell whether it writes.
enum class Writes {
  kAlways,
  kUnlessVerb,    // reads when its first operand is one of `forms` ("" for none)
  kUnlessOption,  // reads when one of `forms` is among its options
  kWithOption,    // writes only when one of `forms` is among its options
};

struct WritingCommand {
  std::string_view name;
  Writes writes;
  std::string_view forms;  // words one space apart
  // The command's short options that take a value: in a bundle ("-xdn"), what follows one of them
  // is its value, not more options.
  std::string_view valued = {};
};

// The commands that must write the workspace to do their work, for a clear answer before git runs
// where contained git may only read. A courtesy: read-only Landlock is what holds, and a command
// missing here that writes fails under it. Those that list or change by their words alone (branch,
// tag, config, remote) are left to it, so that a listing still answers.
constexpr std::array<WritingCommand, 43> kWritingCommands = {{
    {"add", Writes::kAlways, ""},
    {"am", Writes::kAlways, ""},
    {"apply", Writes::kUnlessOption, "--check --numstat --stat --summary"},
    {"bisect", Writes::kUnlessVerb, "log terms visualize view"},
    {"checkout", Writes::kAlways, ""},
    {"checkout-index", Writes::kAlways, ""},
    {"cherry-pick", Writes::kAlways, ""},
    {"clean", Writes::kUnlessOption, "-n --dry-run", "e"},
    {"clone", Writes::kAlways, ""},
    {"commit", Writes::kAlways, ""},
    {"commit-graph", Writes::kUnlessVerb, "verify"},
    {"commit-tree", Writes::kAlways, ""},
    {"fast-import", Writes::kAlways, ""},
    {"fetch", Writes::kAlways, ""},
    {"format-patch", Writes::kUnlessOption, "--stdout"},
    {"gc", Writes::kAlways, ""},
    {"hash-object", Writes::kWithOption, "-w", "t"},
    {"index-pack", Writes::kAlways, ""},
    {"init", Writes::kAlways, ""},
    {"merge", Writes::kAlways, ""},
    {"mktag", Writes::kAlways, ""},
    {"mktree", Writes::kAlways, ""},
    {"multi-pack-index", Writes::kUnlessVerb, "verify"},
    {"mv", Writes::kAlways, ""},
    {"notes", Writes::kUnlessVerb, " list show"},
    {"pack-refs", Writes::kAlways, ""},
    {"prune", Writes::kAlways, ""},
    {"prune-packed", Writes::kAlways, ""},
    {"pull", Writes::kAlways, ""},
    {"push", Writes::kAlways, ""},
    {"read-tree", Writes::kAlways, ""},
    {"rebase", Writes::kAlways, ""},
    {"repack", Writes::kAlways, ""},
    {"replace", Writes::kUnlessOption, "-l --list"},
    {"reset", Writes::kAlways, ""},
    {"restore", Writes::kAlways, ""},
    {"revert", Writes::kAlways, ""},
    {"rm", Writes::kAlways, ""},
    {"stash", Writes::kUnlessVerb, "list show"},
    {"switch", Writes::kAlways, ""},
    {"update-index", Writes::kAlways, ""},
    {"update-ref", Writes::kAlways, ""},
    {"worktree", Writes::kUnlessVerb, "list"},
}};

bool among(std::string_view forms, std::string_view word) {
  while (true) {
    const std::size_t space = forms.find(' ');
    if (forms.substr(0, space) == word) return true;
    if (space == std::string_view::npos) return false;
    forms.remove_prefix(space + 1);
  }
}

// Whether git, run with these words, must write the workspace (kWritingCommands).
bool writes_workspace(const std::vector<std::string>& args) {
  const std::size_t at = subcommand_at(args);
  if (at >= args.size()) return false;
  const auto found = std::find_if(kWritingCommands.begin(), kWritingCommands.end(),
                                  [&](const WritingCommand& command) { return command.name == args[at]; });
  if (found == kWritingCommands.end()) return false;
  // One of the forms, alone ("-n", "--dry-run=…") or among short options bundled in one word ("-nd").
  const auto names_form = [&](const std::string& word) {
    if (!word.starts_with('-')) return false;
    if (among(found->forms, std::string_view(word).substr(0, word.find('=')))) return true;
    if (word.starts_with("--")) return false;
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char option[] = {'-', word[i], '\0'};
      if (among(found->forms, option)) return true;
      if (found->valued.find(word[i]) != std::string_view::npos) return false;
    }
    return false;
  };
  const auto has_option = [&] {
    return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end(), names_form);
  };
  switch (found->writes) {
    case Writes::kAlways:
      return true;
    case Writes::kUnlessOption:
      return !has_option();
    case Writes::kWithOption:
      return has_option();
    case Writes::kUnlessVerb: {
      const std::vector<std::string> words = operands(args);
      return !among(found->forms, words.empty() ? std::string_view() : std::string_view(words.front()));
    }
  }
  return true;
}

}  // namespace

Result<WorkerGit> WorkerGit::open(app::App& app, Place place) {
  WorkerGit git;
  git.watch_ = std::move(place.watch);
  git.cwd_ = std::move(place.cwd);
  git.contained_ = place.contained;
  if (!git.contained_) return git;

  const auto inaccessible = [](const std::string& why) { return err("Working directory is not accessible: " + why); };
  const fs::path cwd(git.cwd_);
  git.tree_ = std::move(place.tree);
  // Both opened without following a link, so git starts in the folder that was judged, or not at
  // all, whatever another process renames meanwhile.
  os::OpenedFd root = os::open_real_folder(git.tree_);
  if (!root.ok()) return inaccessible(os::beneath_error_text(root.error));
  os::OpenedFd folder = os::open_folder_beneath(root.fd.get(), cwd.lexically_relative(git.tree_));
  if (!folder.ok()) return inaccessible(os::beneath_error_text(folder.error));
  git.tree_fd_ = std::move(root.fd);
  git.cwd_fd_ = std::move(folder.fd);
  TRY(PrivateFolder made, make_private_folder(app));
  git.private_folder_ = std::move(made.path);
  git.home_aliases_ = std::move(made.home_aliases);
  if (const auto data = app.app_data_dir(); data.ok()) git.kept_ = *data / "git-kept-aside";
  if (os::landlock_abi() <= 0) {
    if (const auto why = os::private_layer_unavailable_reason(git.private_folder_.parent_path())) {
      return err(cannot_run_text(*why));
    }
  }
  return git;
}

WorkerGit::WorkerGit(WorkerGit&& other) noexcept
    : watch_(std::move(other.watch_)),
      cwd_(std::move(other.cwd_)),
      contained_(other.contained_),
      tree_(std::move(other.tree_)),
      cwd_fd_(std::move(other.cwd_fd_)),
      tree_fd_(std::move(other.tree_fd_)),
      private_folder_(std::exchange(other.private_folder_, fs::path())),
      kept_(std::move(other.kept_)),
      home_aliases_(std::move(other.home_aliases_)) {}

WorkerGit::~WorkerGit() {
  if (private_folder_.empty()) return;
  // git and everything it started have ended by now (the runner ends the child's process group),
  // so nothing writes there any more; links inside are removed, never followed.
  if (auto removed = remove_private_folder(private_folder_); !removed.ok()) {
    std::fprintf(stderr, "[git] The private folder %s could not be removed: %s\n", private_folder_.c_str(),
                 removed.error().c_str());
  }
}

Result<std::string> WorkerGit::run(const std::vector<std::string>& args) const {
  if (!contained_) {
    return console::run_program_with_timeout("git", args, {.cwd = cwd_, .watch = watch_});
  }
  // Only a private layer takes a contained run's writes; without one git may only read, and
  // nothing of the user's tree is edited after the fact.
  auto layer = layer_if_possible(tree_fd_.get(), tree_, private_folder_.parent_path(), kept_);
  if (!layer.ok()) return run_read_only(args, layer.error());
  return run_on_layer(*layer, args);
}

Result<std::string> WorkerGit::settings_listing(std::string_view pattern, const std::optional<Folder>& folder,
                                                Ending* ending) const {
  const std::vector<std::string> args = {"config", "--get-regexp", "-z", std::string(pattern)};
  if (!contained_) return run(args);
  if (folder) return run_at(folder->fd, folder->path, args, ending, nullptr, true);
  return run_at(cwd_fd_.get(), cwd_, args, ending, nullptr, true);
}

Result<std::string> WorkerGit::run_on_layer(PrivateLayer& layer, const std::vector<std::string>& args) const {
  // The layer cannot rename a folder of the workspace as a whole; such a run is refused before it
  // starts rather than made elsewhere. What else meets that failure fails with git's own words.
  if (const auto folder = folder_moved(args)) {
    return err(named_run(args) + " " + *folder +
               " moves a folder, which contained git cannot do while shell commands need approval: its private "
               "layer cannot rename a folder of the workspace. Approve shell commands for this worker to move it.");
  }
  auto answer = run_at(cwd_fd_.get(), cwd_, args, nullptr, &layer.mount());
  const ApplyOutcome outcome = layer.apply();
  if (!outcome.stopped.empty()) return err(stopped_answer(args, outcome.stopped, outcome.refused));
  if (outcome.refused.empty()) return answer;
  return Result<std::string>(err(verdict_answer(args, outcome.refused)));
}

Result<std::string> WorkerGit::run_read_only(const std::vector<std::string>& args, const std::string& no_layer) const {
  const std::string named = named_run(args);
  if (writes_workspace(args)) {
    return err(named + " cannot run here while shell commands need approval: this system gives contained git no " +
               "private layer (" + no_layer + "), so it may only read. " + kReadOnlyRemedy);
  }
  auto answer = run_at(cwd_fd_.get(), cwd_, args);
  // A write the kernel refused is said beside git's own words. The words only decide whether the
  // hint is added (Landlock holds either way), so a failure for another reason (a revision not
  // there, a setting not set) is not dressed as one.
  if (answer.ok()) return answer;
  const std::string& said = answer.error();
  if (said.find("Permission denied") == std::string::npos && said.find("Read-only file system") == std::string::npos) {
    return answer;
  }
  return err(answer.error_kind(), answer.error() + "\nContained git may only read here while shell commands need " +
                                      "approval: this system gives it no private layer (" + no_layer + "). " +
                                      kReadOnlyRemedy);
}

std::optional<std::string> WorkerGit::folder_moved(const std::vector<std::string>& args) const {
  const std::size_t at = subcommand_at(args);
  if (at >= args.size()) return std::nullopt;
  std::vector<std::string> paths = operands(args);
  if (args[at] == "worktree") {
    if (paths.empty() || paths.front() != "move") return std::nullopt;
    return paths.size() > 1 ? paths[1] : std::string();
  }
  if (args[at] != "mv" || paths.size() < 2) return std::nullopt;
  paths.pop_back();  // where they go
  for (const std::string& source : paths) {
    struct stat st {};
    if (::fstatat(cwd_fd_.get(), source.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return source;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> WorkerGit::read_state_file(std::string_view name) const {
  const auto where = run({"rev-parse", "--git-path", std::string(name)});
  if (!where.ok()) return std::optional<std::string>();  // no repository: the command fails by itself
  const std::string shown(name);
  const auto fail = [&shown](const std::string& why) { return err(shown + ": " + why); };
  fs::path path(*where);
  if (path.is_relative()) path = fs::path(cwd_) / path;
  path = path.lexically_normal();
  if (!contained_ || !policy::path_is_within(path, tree_)) return fail("it lies outside the workspace");
  const os::OpenedFd opened =
      os::open_beneath(tree_fd_.get(), path.lexically_relative(tree_), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) {
    if (opened.error == ENOENT) return std::optional<std::string>();
    if (opened.error == os::kPathChanged) return fail("it is a link, or is reached through one");
    return fail("it cannot be opened: " + os::beneath_error_text(opened.error));
  }
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) return fail("it cannot be examined: " + std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(os::not_regular_text(st.st_mode));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(opened.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("it cannot be read: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxDataFileBytes) return fail("it is over the 1 MiB a state file may hold");
  }
  return std::optional<std::string>(std::move(text));
}

std::optional<std::string> WorkerGit::control_file_refusal(std::span<const std::string> words,
                                                           std::string_view subcommand) const {
  return git::control_file_refusal(words, subcommand, {cwd_, tree_, private_folder_});
}

Result<std::string> WorkerGit::run_at(int folder_fd, const std::string& folder_path,
                                      const std::vector<std::string>& args, Ending* ending,
                                      const os::OverlayLayer* layer, bool check_run) const {
  // The checks' own runs (which only read) go on a layer too where the host has one, which is then
  // discarded: nothing of theirs reaches the workspace, and no search of it is needed to hold them.
  std::optional<PrivateLayer> discarded;
  if (check_run && layer == nullptr) {
    if (auto made = layer_if_possible(tree_fd_.get(), tree_, private_folder_.parent_path(), kept_); made.ok()) {
      discarded.emplace(std::move(*made));
      layer = &discarded->mount();
    }
  }
  // Without a layer git may only read: the tree is read-only to it, which Landlock holds. Where
  // there is no Landlock either, nothing would (open refuses such a host; a workspace that cannot
  // have a layer of its own lands here).
  const bool read_only = layer == nullptr;
  if (read_only && os::landlock_abi() <= 0) {
    return err(cannot_run_text(
        os::private_layer_unavailable_reason(private_folder_.parent_path()).value_or("not for this workspace")));
  }
  console::ChildWatch watch = watch_;
  if (ending != nullptr) {
    // The runner tells its watch of the child's end just before it reaps it, so the status can
    // still be read then, without reaping.
    int fault = 0;
#ifdef VELKOR_TEST_HOOKS
    {
      CheckFault& armed = check_fault();
      const std::lock_guard held(armed.lock);
      if (folder_path.ends_with(armed.folder)) fault = armed.signal;
    }
#endif
    watch = [inner = std::move(watch), ending, fault](std::uint32_t pid, bool running) {
      if (!running) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == static_cast<pid_t>(pid)) {
          ending->seen = true;
          ending->signalled = info.si_code != CLD_EXITED;
          ending->code = info.si_status;
        }
      }
      if (inner) inner(pid, running);
      if (running && fault != 0) ::kill(static_cast<pid_t>(pid), fault);
    };
  }
  static const console::EnvironmentChanges kContained = contained_environment();
  console::EnvironmentChanges changes = kContained;
  // No configuration of the user's or the system's: a global file the worker could write (the
  // home folder is one of its roots) never reaches git.
  changes.set.emplace_back("GIT_CONFIG_GLOBAL", (private_folder_ / "config").string());
  changes.set.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  // git's default ignore and attributes files live under this folder: none there.
  changes.set.emplace_back("XDG_CONFIG_HOME", private_folder_.string());
  changes.set.emplace_back("TMPDIR", private_folder_.string());
  // git looks for the repository no higher than the tree it may use.
  if (tree_.has_relative_path()) changes.set.emplace_back("GIT_CEILING_DIRECTORIES", tree_.parent_path().string());
  changes.set.emplace_back("HOME", private_folder_.string());
  // Read-only, git leaves the index it would refresh as it is, rather than try to lock it.
  if (read_only) changes.set.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  auto sandbox = build_contained_sandbox({.tree_fd = tree_fd_.get(),
                                          .tree = tree_,
                                          .private_folder = private_folder_,
                                          .cwd = folder_path,
                                          .cwd_fd = folder_fd,
                                          .network = git_command_needs_network(args),
                                          .exec_path = git_exec_path(),
                                          .extra_programs = {},
                                          .layer = layer,
                                          .read_only_tree = read_only});
  if (!sandbox.ok()) return err("Failed to run git: " + sandbox.error());
  for (const auto& [name, value] : sandbox->environment()) changes.set.emplace_back(name, value);
  const RunBoundsWatch bounds(*sandbox, layer, private_folder_);
  auto listing = bounds.said(console::run_program_with_timeout(
      "git", args,
      {.watch = bounds.watch(watch), .environment = std::move(changes), .confinement = sandbox->confinement()}));
#ifdef VELKOR_TEST_HOOKS
  // git may finish before the armed signal reaches it; the run then ends as the fault meant it to.
  if (ending != nullptr && !(ending->seen && ending->signalled)) {
    CheckFault& armed = check_fault();
    const std::lock_guard held(armed.lock);
    if (armed.signal != 0 && folder_path.ends_with(armed.folder)) {
      *ending = Ending{.seen = true, .signalled = true, .code = armed.signal};
      return Result<std::string>(err(""));
    }
  }
#endif
  return listing;
}

void report_git_containment() {
  std::error_code ec;
  fs::path scratch = fs::temp_directory_path(ec);
  if (ec) scratch = "/tmp";
  const auto no_layer = os::private_layer_unavailable_reason(scratch);
  const bool landlock = os::landlock_abi() > 0;
  // Without private namespaces at all the kernel's hold names the reason once (report_kernel_hold):
  // this line then says only what contained git may do.
  const std::string why = no_layer && os::private_namespaces_available() ? " (" + *no_layer + ")" : "";
  if (no_layer && landlock) {
    std::fprintf(stderr, "[git] Contained git may only read here: no private layer%s.\n", why.c_str());
  } else if (no_layer) {
    std::fprintf(stderr, "[git] Contained git cannot run here: no private layer%s and no Landlock (%s).\n", why.c_str(),
                 os::landlock_unavailable_reason().c_str());
  }
  if (landlock || no_layer) return;
  std::fprintf(stderr,
               "[git] Landlock is unavailable (%s); while shell commands need approval, git tools are kept from "
               "starting programs by their settings and checks alone, not by the kernel.\n",
               os::landlock_unavailable_reason().c_str());
}

bool WorkerGit::home_alias(std::string_view name) const {
  return std::find(home_aliases_.begin(), home_aliases_.end(), name) != home_aliases_.end();
}

#ifdef VELKOR_TEST_HOOKS
void set_configuration_check_fault(std::string folder, int signal) {
  CheckFault& armed = check_fault();
  const std::lock_guard held(armed.lock);
  armed.folder = std::move(folder);
  armed.signal = signal;
}
#endif

}  // namespace velkor::git
