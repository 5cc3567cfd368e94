// One walk over a user's tree that any tree survives: iterative (no recursion, however deep),
// descriptor-based (every folder opened beneath its parent, never through a link), bounded in
// depth and in the folders it takes in, and failing closed: a walk that cannot finish says so, and
// whoever asked treats what it did not see as unknown, never as absent. Thread-safety: a walk is
// one call on one thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::git {

struct WalkLimits {
  std::size_t max_folders = 1'000'000;
  std::size_t max_depth = 1'000;
};

// One folder met by the walk.
struct WalkedFolder {
  int fd = -1;                // the folder, opened (O_DIRECTORY, never through a link); valid during the visit
  std::string_view path;      // from the top, "/"-separated; "" for the top itself
  std::size_t depth = 0;      // 0 for the top
  struct stat status {};      // the folder's own (device and inode say which folder it is)
};

enum class WalkStep { kEnter, kSkip };

// Visits the top held by `top_fd` and every folder beneath it, parents before children. `visit`
// says whether to go into the folder it is given. The error, when the walk cannot finish: the
// depth bound ("{path}: the folders nest deeper than {max_depth} levels"), the folder bound ("more
// than {max_folders} folders"), or a folder that could not be opened or read ("{path}: {why}").
Result<void> walk_folders(int top_fd, const WalkLimits& limits,
                          const std::function<WalkStep(const WalkedFolder&)>& visit);

}  // namespace velkor::git
