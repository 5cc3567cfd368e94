// What a worker's contained git may leave in a git folder: what git itself writes in ordinary
// work, judged by content. One pure function from what a run changed to what may be kept, used by
// both checks (the private layer's apply and the snapshots'). Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "git/change_set.h"

namespace velkor::git {

// One change the judge does not let stand, and why, in a few words ("not an object id or a
// symbolic ref under refs/", "core.hookspath names a program", "the repository would no longer
// open: {why}").
struct Refused {
  std::string folder;  // FolderChanges::folder
  std::string path;    // Change::path
  std::string why;
  // The user's own change meanwhile, left as the user made it while the rest of the run was
  // applied; any other entry refused the whole run.
  bool users = false;
};

struct Verdict {
  // Index pairs into the ChangeSet: (folder, change) of each change that may stand.
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  std::vector<Refused> refused;
  // Remotes a kept configuration change added: (folder, remote name, its address).
  struct AddedRemote {
    std::size_t folder = 0;
    std::string name;
    std::string url;
  };
  std::vector<AddedRemote> added_remotes;
};

Verdict judge(const ChangeSet& changes);

// The length in hex of the object ids of a folder's repository, as the judge takes it: from the
// configuration before the run (after it, for a folder the run made).
std::size_t repository_hex_length(const FolderChanges& folder);
// Whether a file at a git folder's top is one git reads as a ref, by the same reader as a loose
// ref under refs/: HEAD and the pseudo-refs git writes during an operation (ORIG_HEAD,
// CHERRY_PICK_HEAD, REVERT_HEAD, REBASE_HEAD, AUTO_MERGE, BISECT_HEAD, BISECT_EXPECTED_REV,
// MERGE_AUTOSTASH). MERGE_HEAD and FETCH_HEAD, read line by line, are not among them.
bool ref_like_file(std::string_view name);

// Whether a path within a git folder is state git records for itself and does without, which a
// contained run's copy never replaces and which is neither judged nor applied: rerere's
// rr-cache/ and MERGE_RR (git records a resolution again the next time it meets the conflict;
// taken, a recorded "resolution" would rewrite any path the user's next commit names), and gc's
// gc.pid and gc.log (a lock and a note of the last detached gc).
bool dropped_git_state(std::string_view path);

// A path of a linked worktree's git folder listed under its repository's ("worktrees/{name}/...")
// as from that folder's own top; any other path as it is.
std::string_view within_worktree(std::string_view path);

}  // namespace velkor::git
