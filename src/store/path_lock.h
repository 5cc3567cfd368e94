// One lock per document path, so that a command's read, change and write of a document is not
// interleaved with another command doing the same to that document (otherwise the later rename
// silently drops the earlier change).
// Thread-safety: the process-wide table is internally synchronised; a PathLock belongs to the
// thread that made it and must be released on that thread.
#pragma once

#include <cstddef>
#include <filesystem>

namespace velkor::store {

// Holds the lock of one path for its lifetime. Paths are compared after making them absolute and
// lexically normal ("a/./b.json" and "a/b.json" share one lock); symbolic links are not resolved,
// so two spellings that meet only through a link get two locks.
//
// The lock is recursive per thread: a thread that already holds it may take it again (which the
// document helpers do for their own read-write sequences), and only the outermost release frees
// it. Hold one document lock at a time, or take several in one fixed order, to stay clear of
// deadlocks between threads.
//
// Table entries exist only while some thread holds or waits for them.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  PathLock(PathLock&&) = delete;
  PathLock& operator=(PathLock&&) = delete;

  struct Entry;  // one table slot; defined privately in the implementation

 private:
  Entry* entry_;
};

// Number of paths that currently have a table entry (held or waited for). For diagnostics.
std::size_t live_path_locks();

}  // namespace velkor::store
