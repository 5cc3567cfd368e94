// What the host takes of the git content a contained run left in its private layer, in place of
// the bytes as the run wrote them: objects only verified by their hash as git checks a stranger's,
// a pack's index built by the host, caches git rebuilds itself never taken, the index judged entry
// by entry and written by the host from the judged entries alone (git/index_file.h), then read
// back by git itself, whose reading must be the host's.
// Thread-safety: a pure planner over the folders it is given; one call per run.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "git/judge.h"

namespace velkor::git {

struct ContentFolder {
  std::string folder;            // the git folder, from the tree's top ("" for the top itself)
  std::string common;            // its common folder, from the tree's top, as known before the run
  bool sha256 = false;           // the repository's object format
  std::vector<std::string> put;  // paths within `folder` that the run wrote (files and links)
};

struct ContentRequest {
  int tree_fd = -1;               // the workspace tree, as before the run (the layer's lower)
  std::filesystem::path tree;     // its real path
  int upper_fd = -1;              // the layer's upper folder
  std::filesystem::path upper;    // its real path
  std::filesystem::path scratch;  // a host folder on the upper folder's file system, for rebuilt files
  std::vector<ContentFolder> folders;
};

struct ContentPlan {
  std::vector<Refused> refused;   // any entry here refuses the whole run
  std::set<std::string> dropped;  // paths from the tree's top that are not applied (caches, the run's own pack indexes)
  std::map<std::string, std::string> replaced;  // path from the tree's top -> a file in `scratch` applied there instead
};

// Verifies every pack the run wrote (git index-pack --strict with fsck checks, the host's own
// index written to `scratch`; the run's .idx never taken), leaves out caches, judges the index and
// writes the host's own in its place (refused where git reads that otherwise), and checks that
// every object the index names exists once the run's objects are in.
ContentPlan plan_git_content(const ContentRequest& request);

}  // namespace velkor::git
