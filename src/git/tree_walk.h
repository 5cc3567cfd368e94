// The one walk of a workspace's tree that every search of the git room makes: iterative, one
// folder open at a time per level, descriptor-based beneath the held tree (never through a link),
// bounded in folders and depth, and failing closed with a clear reason. Any tree, however deep or
// wide, gets an answer in bounded memory. Thread-safety: one walk per thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"

namespace velkor::git {

// How deep a walk goes below its top before it refuses, and how many folders it reads at most.
inline constexpr std::size_t kMaxWalkDepth = 1000;
inline constexpr std::size_t kMaxWalkFolders = 1000000;

// One folder the walk reached: its path from the top ('/' between names, "" for the top), its
// descriptor (open for the visit only), its device and inode, and its depth.
struct WalkedFolder {
  const std::string& path;
  int fd;
  dev_t device;
  ino_t inode;
  std::size_t depth;
};

// What a visit says about the folder's insides.
enum class WalkNext { kDescend, kSkip, kStop };

// What a walk does with a folder it may not open: fail (the default), or pass over one that this
// process may not even search (no execute permission for it), where nothing beneath can be reached
// by a program of the same user either. A folder it may search but not list still fails the walk.
enum class WalkUnsearchable { kFail, kPassOver };

// Walks the folders beneath `top_fd` (the top included), visiting each once. Never follows a link
// and stays on the top's file system. An error, ending the walk, when it would pass kMaxWalkDepth
// ("folders nest deeper than {n} levels at {path}") or kMaxWalkFolders ("the tree holds more than
// {n} folders"), or a folder cannot be read ("{path}: {error}"), or the visit stops it
// ("stopped"): a caller that must see every folder then fails closed.
Result<void> walk_tree(int top_fd, const std::function<WalkNext(const WalkedFolder&)>& visit,
                       std::size_t max_depth = kMaxWalkDepth, std::size_t max_folders = kMaxWalkFolders,
                       WalkUnsearchable unsearchable = WalkUnsearchable::kFail);

}  // namespace velkor::git
