// The host's watch over what one contained run writes to disk while it goes, and the bound that
// ended it said afterwards (git/sandbox.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "git/sandbox.h"
#include "git/tree_walk.h"
#include "os/unique_fd.h"

namespace velkor::git {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct RunBoundsWatch::State {
  std::vector<fs::path> written;
  std::uint64_t disk_limit = 0;
  std::uint64_t file_limit = 0;
  const os::RunCgroup* cgroup = nullptr;
  std::mutex lock;
  std::condition_variable stopped;
  bool stop = false;
  std::thread watcher;
  std::string ended_by;  // under `lock`
};

namespace {

std::string gibibytes(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return std::to_string(bytes >> 20) + " MiB";
}

// What one walk of what a run wrote found: the bytes its files take on disk or claim, and whether
// one of them reached the file bound.
struct Written {
  std::uint64_t bytes = 0;
  bool file_at_bound = false;
};

// Adds the entries of one folder (not its folders, which the walk visits): each takes what it takes
// on disk or claims, whichever is more (a sparse file claims what a copy of it would write).
void add_folder(int folder_fd, std::uint64_t file_limit, Written& written) {
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::uint64_t taken = static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (!S_ISREG(st.st_mode)) {
      written.bytes += taken;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    written.bytes += std::max(taken, size);
    written.file_at_bound = written.file_at_bound || (file_limit != 0 && size >= file_limit);
  }
  ::closedir(dir);
}

std::string file_bound_text(std::uint64_t file_limit) {
  return "git was ended: a file it wrote reached " + gibibytes(file_limit) +
         ", the most one file of a contained git run may hold";
}

// Why what the run wrote is past its bounds (a file at the file bound: the kernel refuses it more,
// yet does not end the first process of a PID namespace for it; everything past `limit` bytes), or
// cannot all be measured; empty otherwise.
std::string past_bounds(const std::vector<fs::path>& written, std::uint64_t limit, std::uint64_t file_limit) {
  Written found;
  for (const auto& folder : written) {
    const os::UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) continue;
    const auto walked = walk_tree(
        top.get(),
        [&](const WalkedFolder& each) {
          add_folder(each.fd, file_limit, found);
          return found.bytes > limit || found.file_at_bound ? WalkNext::kStop : WalkNext::kDescend;
        },
        kMaxWalkDepth, kMaxWalkFolders, WalkUnsearchable::kPassOver);
    if (found.file_at_bound) return file_bound_text(file_limit);
    if (found.bytes > limit) {
      return "git was ended: the run wrote more than " + gibibytes(limit) +
             " to disk, the most one contained git run may write";
    }
    if (!walked.ok()) return "git was ended: what the run wrote could not all be measured (" + walked.error() + ")";
  }
  return "";
}

// Measures until stopped, or until the run is past its bound, which then ends it.
void watch_run(const std::shared_ptr<RunBoundsWatch::State>& state, pid_t pid) {
  using namespace std::chrono_literals;
  std::unique_lock held(state->lock);
  while (!state->stop) {
    held.unlock();
    const auto began = Clock::now();
    std::string why = past_bounds(state->written, state->disk_limit, state->file_limit);
    const auto took = Clock::now() - began;
    held.lock();
    if (state->stop) break;
    if (!why.empty()) {
      state->ended_by = std::move(why);
      // The run's first process, not yet reaped (the runner waits for this watch first): its PID
      // namespace ends with it; without one, its process group.
      ::kill(pid, SIGKILL);
      ::kill(-pid, SIGKILL);
      break;
    }
    state->stopped.wait_for(held, std::max<Clock::duration>(200ms, 4 * took), [&] { return state->stop; });
  }
}

// Once the run has ended, unreaped: the bound that ended it, when one did.
std::string bound_that_ended(const RunBoundsWatch::State& state, pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
      info.si_code != CLD_EXITED && info.si_status == SIGXFSZ) {
    return file_bound_text(state.file_limit);
  }
  // A run that ended between two walks: a file at the bound (whose writer the kernel did not end,
  // as the first process of a PID namespace) is still named.
  if (const std::string why = past_bounds(state.written, state.disk_limit, state.file_limit);
      why == file_bound_text(state.file_limit)) {
    return why;
  }
  if (state.cgroup != nullptr && state.cgroup->memory_bound_reached()) {
    return "git was ended: the run reached its memory bound of " + gibibytes(kContainedGitMemoryLimit) +
           ", the most one contained git run may hold";
  }
  return "";
}

void stop_watching(RunBoundsWatch::State& state) {
  {
    const std::lock_guard held(state.lock);
    state.stop = true;
  }
  state.stopped.notify_all();
  if (state.watcher.joinable()) state.watcher.join();
}

}  // namespace

RunBoundsWatch::RunBoundsWatch(const ContainedSandbox& box, const os::OverlayLayer* layer,
                               const fs::path& private_folder)
    : state_(std::make_shared<State>()) {
  if (layer != nullptr) state_->written.emplace_back(layer->upper);
  if (!box.private_tmpfs) state_->written.push_back(private_folder);
  state_->disk_limit = contained_git_disk_limit();
  state_->file_limit = box.confinement().file_size_limit;
  if (box.cgroup) state_->cgroup = &*box.cgroup;
}

RunBoundsWatch::~RunBoundsWatch() { stop_watching(*state_); }

console::ChildWatch RunBoundsWatch::watch(console::ChildWatch inner) const {
  return [state = state_, inner = std::move(inner)](std::uint32_t pid, bool running) {
    const auto run = static_cast<pid_t>(pid);
    if (running) {
      if (!state->written.empty()) state->watcher = std::thread(watch_run, state, run);
    } else {
      stop_watching(*state);
      std::string why = bound_that_ended(*state, run);
      const std::lock_guard held(state->lock);
      if (state->ended_by.empty()) state->ended_by = std::move(why);
    }
    if (inner) inner(pid, running);
  };
}

std::string RunBoundsWatch::ended_by() const {
  const std::lock_guard held(state_->lock);
  return state_->ended_by;
}

Result<std::string> RunBoundsWatch::said(Result<std::string> result) const {
  const std::string why = ended_by();
  if (why.empty()) return result;
  std::string output = result.ok() ? *result : result.error();
  if (!output.empty()) output += "\n";
  return err(output + why + ".");
}

}  // namespace velkor::git
