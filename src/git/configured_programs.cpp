#include "git/configured_programs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "git/nested_repositories.h"
#include "git/program_checks.h"
#include "git/setting_table.h"
#include "git/worker_git.h"
#include "os/beneath.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// Far below what the process runner keeps whole, so an answer this long may have lost entries.
constexpr std::size_t kMaxProgramListingBytes = 16000;

Err refused_configuration(const std::string& whose, const std::string& key) {
  return err(whose + " git configuration names a program for git to run (" + key +
             "); git tools cannot run it while shell commands need approval.");
}

// The check of one repository's configuration listing; `whose` starts the refusal. git config
// answers "no such setting" with status 1 and no text; any other failure leaves the
// configuration unchecked, and so refuses: git killed or crashed, git never started, or (for a
// repository inside, where git's own words are about a configuration it went into) git's
// complaint. For the working folder's repository git's own words are the answer, as git's run
// would have given them.
Result<void> check_program_listing(const Result<std::string>& listing, const WorkerGit::Ending& ending,
                                   const std::string& whose, bool own_words) {
  if (listing.ok()) {
    if (listing->size() >= kMaxProgramListingBytes) {
      return err(whose +
                 " git configuration has too many program settings to check; git tools cannot run while "
                 "shell commands need approval.");
    }
    if (const auto key = configured_program_key(*listing)) return refused_configuration(whose, *key);
    return ok();
  }
  const bool exited = ending.seen && !ending.signalled;
  if (exited && ending.code == 1 && listing.error_kind() == ErrorKind::kFailedSilently) return ok();
  if (exited && own_words && !listing.error().empty()) return err(listing.error());
  std::string why;
  if (ending.seen && ending.signalled) {
    why = "git was ended by signal " + std::to_string(ending.code);
    if (const char* name = ::strsignal(ending.code)) why += std::string(" (") + name + ")";
  } else if (!listing.error().empty()) {
    why = listing.error();
  } else if (exited) {
    why = "git ended with status " + std::to_string(ending.code) + " without a word";
  } else {
    why = "how git ended is unknown";
  }
  return err(whose + " git configuration could not be checked (" + why + "); git tools cannot run" +
             kWhileShellNeedsApproval);
}

}  // namespace

Result<void> refuse_configured_programs(const WorkerGit& git) {
  const std::string pattern = settings_pattern(kNamesProgram);
  if (!git.contained()) {
    const auto found = git.settings_listing(pattern);
    if (!found.ok()) return found.error_kind() == ErrorKind::kFailedSilently ? ok() : Result<void>(found.failure());
    return check_program_listing(found, {}, "This repository's", true);
  }
  // git goes into the repositories inside this one (submodules, or any repository added as one:
  // the gitlinks of its index, and the paths its ".gitmodules" gives) and runs there under their
  // own configuration: each is checked as the working folder's is.
  // The top of the working folder's work tree, found as git finds it: the nearest folder up from
  // the working folder, within the tree, that holds a ".git". None: nothing inside to go into.
  std::optional<fs::path> top_relative;
  for (fs::path at = fs::path(git.cwd()).lexically_relative(git.tree());; at = at.parent_path()) {
    struct stat st {};
    const fs::path entry = (at.empty() || at == "." ? fs::path(".git") : at / ".git");
    if (::fstatat(git.tree_fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      top_relative = at;
      break;
    }
    if (at.empty() || at == ".") break;
  }
  // A folder that is gone is one git cannot go into either; one that cannot be opened for any
  // other reason leaves what is inside it unchecked.
  const auto unopened = [](const std::string& whose, int error) -> Result<void> {
    if (error == ENOENT) return ok();
    return err(whose + " git configuration could not be checked (" + os::beneath_error_text(error) +
               "); git tools cannot run" + kWhileShellNeedsApproval);
  };
  WorkerGit::Ending ending;
  const auto own = git.settings_listing(pattern, std::nullopt, &ending);
  TRY_VOID(check_program_listing(own, ending, "This repository's", true));
  if (!top_relative) return ok();
  // Then the repositories git goes into from there, and those it goes into from each of them, each
  // checked before its own are looked for; each once, known by identity.
  struct Inside {
    fs::path relative;  // from the tree
    fs::path name;      // from the working folder's repository's top ("" for that one)
  };
  std::vector<Inside> pending = {{*top_relative, {}}};
  std::set<std::pair<dev_t, ino_t>> seen;
  while (!pending.empty()) {
    const Inside next = std::move(pending.back());
    pending.pop_back();
    const std::string whose =
        next.name.empty() ? "This repository's" : "The repository " + utf8_lossy(next.name.native()) + "'s";
    const os::OpenedFd folder = os::open_folder_beneath(git.tree_fd(), next.relative);
    struct stat st {};
    if (!folder.ok() || ::fstat(folder.fd.get(), &st) != 0) {
      TRY_VOID(unopened(whose, folder.ok() ? errno : folder.error));
      continue;
    }
    if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
    if (!next.name.empty()) {
      WorkerGit::Ending inner_ending;
      const auto found = git.settings_listing(
          pattern, WorkerGit::Folder{folder.fd.get(), (git.tree() / next.relative).string()}, &inner_ending);
      TRY_VOID(check_program_listing(found, inner_ending, whose, false));
    }
    auto inside = submodule_repositories(folder.fd.get());
    if (!inside.ok()) {
      const std::string which =
          next.name.empty() ? "this repository" : "the repository " + utf8_lossy(next.name.native());
      return err("The repositories inside " + which + " could not all be searched (" + inside.error() +
                 "); git tools cannot run" + kWhileShellNeedsApproval);
    }
    for (const fs::path& path : *inside) {
      if (path.empty()) continue;  // the repository itself
      pending.push_back({next.relative / path, next.name / path});
    }
  }
  return ok();
}

}  // namespace velkor::git
