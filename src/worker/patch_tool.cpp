#include "worker/patch_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/text.h"
#include "git/configured_programs.h"
#include "git/worker_git.h"
#include "os/beneath.h"
#include "os/unique_fd.h"
#include "store/documents.h"
#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/executor.h"
#include "worker/file_tools.h"
#include "worker/git_guard.h"
#include "worker/tool_args.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

// Keeps two calls of one host apart when they fall into the same millisecond.
std::atomic<std::uint64_t> TEMPORARY_PATCH_COUNTER{0};

// The file name a header line carries, or nullopt for a line that carries none.
std::optional<std::string_view> header_file_name(std::string_view line) {
  if (line.size() < 6) return std::nullopt;
  if (line.starts_with("+++ b/") || line.starts_with("--- a/")) return line.substr(6);
  if (line.size() >= 13 && line.starts_with("diff --git a/")) {
    const std::string_view rest = line.substr(13);
    return rest.substr(0, rest.find(" b/"));
  }
  return std::nullopt;
}

// The file name a rename or copy line of a git patch carries, or nullopt.
std::optional<std::string_view> moved_file_name(std::string_view line) {
  for (const std::string_view head : {"rename from ", "rename to ", "copy from ", "copy to "}) {
    if (line.starts_with(head)) return line.substr(head.size());
  }
  return std::nullopt;
}

// Calls `each` with every file name the patch's header, rename and copy lines carry, trimmed.
template <class Each>
void for_each_patch_name(std::string_view patch, Each&& each) {
  std::size_t at = 0;
  while (at <= patch.size()) {
    const std::size_t end = std::min(patch.find('\n', at), patch.size());
    std::string_view line = patch.substr(at, end - at);
    if (end < patch.size() && line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    auto raw = header_file_name(line);
    if (!raw) raw = moved_file_name(line);
    if (!raw) continue;
    const std::string_view name = trim_unicode(*raw);
    if (name.empty() || name == "/dev/null") continue;
    if (!each(name)) return;
  }
}

bool path_is_refused(std::string_view name) {
  std::string copy(name);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  return copy.starts_with("/") || copy.find("../") != std::string::npos || copy.find(":/") != std::string::npos;
}

// The patch stored for git to read, removed when the call ends whatever its outcome.
class TemporaryPatch {
 public:
  explicit TemporaryPatch(fs::path path) : path_(std::move(path)) {}
  TemporaryPatch(const TemporaryPatch&) = delete;
  TemporaryPatch& operator=(const TemporaryPatch&) = delete;
  ~TemporaryPatch() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

  const fs::path& path() const { return path_; }

  Result<void> write(std::string_view bytes) const {
    const auto fail = [&](int error) {
      return err("Failed to write temporary patch " + path_.string() + ": " + std::strerror(error));
    };
    os::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(errno);
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(fd.get(), bytes.data(), bytes.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return fail(errno);
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::close(fd.release()) != 0) return fail(errno);
    return ok();
  }

 private:
  fs::path path_;
};

// Each file name of the patch as ensure_worker_may_write judges it, read from every folder git may
// take names from here: the working folder and those above it up to the workspace root, when the
// working folder lies in the workspace.
Result<void> ensure_patch_may_write(const app::App& app, std::string_view patch, const fs::path& cwd,
                                    const Json& session) {
  const auto workspace = resolve_workspace_root_path(session);
  if (!workspace) return ok();
  const auto top = policy::canonicalize_existing_path(*workspace);
  // A working folder outside the workspace is refused with git's own reason where this matters.
  if (!top.ok() || !policy::path_is_within(cwd, *top)) return ok();
  Result<void> verdict = ok();
  for_each_patch_name(patch, [&](std::string_view name) {
    for (fs::path base = cwd; verdict.ok() && policy::path_is_within(base, *top); base = base.parent_path()) {
      verdict = ensure_worker_may_write(app, session, base / std::string(name));
      if (policy::containment_key(base) == policy::containment_key(*top)) break;
    }
    return verdict.ok();
  });
  return verdict;
}

fs::path temporary_patch_path(const fs::path& runtime) {
  const auto n = TEMPORARY_PATCH_COUNTER.fetch_add(1, std::memory_order_relaxed);
  return runtime / ("worker-patch-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" +
                    store::unix_millis_timestamp() + ".diff");
}

}  // namespace

std::optional<std::string> disallowed_patch_path(std::string_view patch) {
  std::optional<std::string> refused;
  for_each_patch_name(patch, [&](std::string_view name) {
    if (path_is_refused(name)) refused = std::string(name);
    return !refused;
  });
  return refused;
}

std::optional<std::string> patch_git_folder_refusal(std::string_view patch, const fs::path& cwd, const Json& session) {
  std::optional<std::string> refused;
  std::vector<fs::path> names;
  for_each_patch_name(patch, [&](std::string_view name) {
    names.emplace_back(std::string(name));
    // git reads the names from the repository's top, which is the working folder or one above it.
    for (fs::path folder = cwd; folder.has_relative_path() && !refused; folder = folder.parent_path()) {
      refused = git::git_folder_change_refusal(folder / names.back());
    }
    return !refused;
  });
  if (refused || names.empty()) return refused;
  // What the patch makes, all its files at once, from each folder git may read its names from
  // within the worker's roots. A patch does not say here what a file will hold or whether it is a
  // link, so each is judged as the one that would make a git folder.
  for (fs::path base = cwd; base.has_relative_path(); base = base.parent_path()) {
    auto rooted = root_worker_path(session, base);
    if (!rooted.ok()) break;
    auto tree = change_tree(session, *rooted, rooted->beneath);
    if (!tree.ok()) return tree.error();
    git::ToolChange change;
    change.shown = base / names.front();
    change.root_fd = tree->fd.get();
    change.root = tree->path;
    change.workspace = tree->workspace;
    for (const fs::path& name : names) {
      const fs::path relative = (tree->folder / name).lexically_normal();
      fs::path existing = relative.parent_path();
      fs::path missing;
      os::OpenedFd folder = os::open_folder_beneath(change.root_fd, existing);
      while (!folder.ok() && folder.error == ENOENT && existing.has_relative_path()) {
        missing = missing.empty() ? existing.filename() : existing.filename() / missing;
        existing = existing.parent_path();
        folder = os::open_folder_beneath(change.root_fd, existing);
      }
      if (!folder.ok()) continue;  // through a link, or no folder: git does not write there
      struct stat st {};
      if (::fstat(folder.fd.get(), &st) != 0) continue;
      if (missing.empty()) {
        change.after.push_back({st.st_dev, st.st_ino, relative.filename().native(), S_IFREG, 0755, std::nullopt});
      } else {
        change.after.push_back({st.st_dev, st.st_ino, missing.begin()->native(), S_IFDIR, 0755, std::nullopt});
      }
      change.folders.push_back(existing);
    }
    if (auto made = git::git_folder_result_refusal(change)) return made;
  }
  return std::nullopt;
}

Result<Json> patch_apply_tool(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                              const Json& session) {
  TRY(const std::string patch, required_text(args, "patch", "Missing patch"));
  if (is_blank(patch)) return err("patch.apply requires non-empty patch content");
  if (auto refused = disallowed_patch_path(patch)) return err("Patch path is not allowed: " + *refused);
  // The folder git will work in, as open_worker_git resolves it: judged before git is prepared.
  TRY(const std::string folder, resolve_session_cwd(session, args));
  TRY_VOID(ensure_patch_may_write(app, patch, folder, session));
  TRY(const git::WorkerGit git_run, open_worker_git(app, worker_id, session, args));
  const std::string& cwd = git_run.cwd();
  if (auto refused = patch_git_folder_refusal(patch, cwd, session)) return err(std::move(*refused));
  TRY(const fs::path runtime, store::runtime_dir(app));
  // The patch file is written here by its own means, not as a document: a runtime folder removed
  // while the host runs is made again first.
  if (auto made = store::make_private_dirs(runtime); !made.ok()) {
    return err("Failed to create runtime dir: " + made.error());
  }
  // git apply reads and writes files through the repository's filters.
  if (git_run.contained()) TRY_VOID(git::refuse_configured_programs(git_run));

  // A contained git reads nothing outside its tree but its private folder.
  const TemporaryPatch file(temporary_patch_path(git_run.contained() ? git_run.private_folder() : runtime));
  TRY_VOID(file.write(patch));
  const std::string file_arg = file.path().string();
  const auto git = [&](const std::vector<std::string>& git_args) { return git_run.run(git_args); };

  if (auto check = git({"apply", "--check", file_arg}); !check.ok()) {
    return err("Patch validation failed: " + check.error());
  }
  // In a subfolder of a repository git passes over, without a word, every file of the patch
  // outside that folder; the check above passes all the same. Listing what git would touch tells
  // a patch that changes nothing here from one that applies.
  auto touched = git({"apply", "--numstat", file_arg});
  if (!touched.ok()) return err("Patch validation failed: " + touched.error());
  if (is_blank(*touched)) {
    return err("Patch validation failed: the patch changes no file under " + cwd +
               " (git skips files outside the working folder; apply it from the folder its paths start at, "
               "usually the repository root)");
  }

  TRY(std::string output, git({"apply", file_arg}));
  if (is_blank(output)) output = "Patch applied successfully";
  return worker_tool_result(true, std::move(output), Json{{"cwd", cwd}});
}

}  // namespace velkor::worker
