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
#include "git/snapshot_check.h"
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

// A private layer over the tree, its folders in `beside`, where this host and workspace can have
// one; nullopt where they cannot.
std::optional<PrivateLayer> layer_if_possible(int tree_fd, const fs::path& tree, const fs::path& beside) {
  if (os::private_layer_unavailable_reason(beside)) return std::nullopt;
  auto made = PrivateLayer::make(tree_fd, tree, beside);
  if (!made.ok()) return std::nullopt;
  return std::optional<PrivateLayer>(std::move(*made));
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
  // What a run adds that may not stay is moved here, never deleted.
  auto data = app.app_data_dir();
  if (!data.ok()) return err("Failed to find the application's data folder for git: " + data.error());
  git.put_aside_ = *data / "git-put-aside";
  git.home_aliases_ = std::move(made.home_aliases);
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
      home_aliases_(std::move(other.home_aliases_)),
      put_aside_(std::move(other.put_aside_)) {}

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
  if (auto ran = run_on_layer(args)) return std::move(*ran);
  // Whatever road git takes into a git folder (links, ref names, marks files, patch contents,
  // none of which the words show), what it left there is judged once it has ended, and what may
  // not stand is undone; the check runs even when git fails or is ended.
  TRY(SnapshotCheck check, SnapshotCheck::before(tree_fd_.get(), tree_, put_aside_));
  auto answer = run_at(cwd_fd_.get(), cwd_, args);
  const std::string refused = check.after(args);
  if (refused.empty()) return answer;
  return err(refused);
}

std::optional<Result<std::string>> WorkerGit::run_on_layer(const std::vector<std::string>& args) const {
  // A workspace that cannot have a layer is checked by the other means.
  auto layer = layer_if_possible(tree_fd_.get(), tree_, private_folder_.parent_path());
  if (!layer) return std::nullopt;
  auto answer = run_at(cwd_fd_.get(), cwd_, args, nullptr, &layer->mount());
  // A layer cannot rename a folder of the workspace as a whole (git mv, worktree move): such a run
  // is discarded with its layer and made again under the other check.
  static const std::string kFolderRenameRefused = std::strerror(EXDEV);
  if (!answer.ok() && answer.error().find(kFolderRenameRefused) != std::string::npos) return std::nullopt;
  const std::vector<Refused> refused = layer->apply();
  if (refused.empty()) return answer;
  return Result<std::string>(err(verdict_answer(args, refused, std::nullopt)));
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
  std::optional<PrivateLayer> discarded = check_run && layer == nullptr
                                              ? layer_if_possible(tree_fd_.get(), tree_, private_folder_.parent_path())
                                              : std::nullopt;
  if (discarded) layer = &discarded->mount();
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
  auto sandbox = build_contained_sandbox({.tree_fd = tree_fd_.get(),
                                          .tree = tree_,
                                          .private_folder = private_folder_,
                                          .cwd = folder_path,
                                          .cwd_fd = folder_fd,
                                          .network = git_command_needs_network(args),
                                          .exec_path = git_exec_path(),
                                          .extra_programs = {},
                                          .layer = layer});
  if (!sandbox.ok()) return err("Failed to run git: " + sandbox.error());
  auto listing = console::run_program_with_timeout(
      "git", args, {.watch = watch, .environment = std::move(changes), .confinement = sandbox->confinement()});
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
  // Without private namespaces at all the kernel's hold says so, once (report_kernel_hold).
  const auto why = os::private_namespaces_available() ? os::private_layer_unavailable_reason(scratch) : std::nullopt;
  if (why) {
    std::fprintf(stderr,
                 "[git] Contained git runs on the workspace itself, checked after each run: no private layer "
                 "here (%s).\n",
                 why->c_str());
  }
  if (os::landlock_abi() > 0) return;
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
