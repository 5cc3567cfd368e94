#include "git/judge.h"

namespace velkor::git {

// A first, narrow judge: a git folder's hooks, configuration and object alternates stay as they
// were; everything else git writes stands. The content rules replace it.
Verdict judge(const ChangeSet& changes) {
  Verdict verdict;
  for (std::size_t f = 0; f < changes.folders.size(); ++f) {
    const FolderChanges& folder = changes.folders[f];
    for (std::size_t c = 0; c < folder.changes.size(); ++c) {
      const std::string& path = folder.changes[c].path;
      const bool guarded = path == "config" || path == "config.worktree" || path.starts_with("hooks") ||
                           path == "objects/info/alternates" || path == "objects/info/http-alternates";
      if (guarded) {
        verdict.refused.push_back({folder.folder, path, "it is not what git writes in ordinary work"});
      } else {
        verdict.kept.emplace_back(f, c);
      }
    }
  }
  return verdict;
}

}  // namespace velkor::git
