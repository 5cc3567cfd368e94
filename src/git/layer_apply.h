// The apply of a private layer's judged plan to the workspace (private_layer.h), step by step as its
// journal keeps it: by the running host, and by a host started after a kill. Before each step its
// target must still be what the plan saw there (device, inode, size, change time; or nothing): a
// target the user changed since is the user's and stays, and the run's version of it is kept aside
// where the user finds it. The first step that fails stops the apply; objects are on disk before
// any ref moves, and everything the journal names is on disk before the journal goes.
// Thread-safety: one apply per layer, on its caller's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::git {

// A path from a tree's top split at its last "/": (folder, name); ("", path) without one.
std::pair<std::string, std::string> split_layer_path(const std::string& path);

// What the plan saw at a step's target: nothing, or an entry known by these.
struct Seen {
  bool there = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};
  timespec modified{};
  mode_t type = 0;  // S_IFMT bits
};

// The entry `name` of the folder `folder_fd` as it is now.
Seen seen_at(int folder_fd, const std::string& name);

// Where a step stands in the order that keeps the user's work whole: caches the run made stale go
// first, then objects, refs and reflogs, the index, the rest of the git folders, the work tree.
enum StepRank : int { kRankCache = -1, kRankObjects = 0, kRankRefs = 1, kRankIndex = 2, kRankGit = 3, kRankTree = 4 };

// One step of an apply. Each may be carried out again after a kill and does nothing then: a put
// whose source is gone was placed (or kept aside), a folder already made is there, a removal of
// what is gone is done.
struct Step {
  enum Kind : char { kPut = 'p', kMakeFolder = 'd', kRemoveFile = 'r', kRemoveFolder = 'f' };
  Kind kind = kPut;
  std::string source;  // a put's file or link, from the layer's folder ("upper/a/b", "scratch/x")
  std::string path;    // from the tree's top
  std::uint32_t mode = 0;
  int rank = kRankTree;
  Seen seen;               // the target as the plan saw it (or as the steps before it leave it)
  ino_t source_inode = 0;  // the source's inode, which a put by rename keeps
};

// The judged plan of one run, written and made durable before its first change.
struct Journal {
  std::string tree;
  dev_t device = 0;
  ino_t inode = 0;
  timespec began{};
  bool same_device = false;
  std::vector<Step> steps;
};

inline constexpr const char* kJournalName = "journal";
// What the journal becomes once every step is done and on disk: a host killed before the layer
// goes then says the apply was completed.
inline constexpr const char* kAppliedName = "applied";

std::string encode_journal(const Journal& journal);
std::optional<Journal> decode_journal(std::string_view text);

// Each step's `seen` made what the steps before it leave: nothing where one removed the entry.
void chain_seen(std::vector<Step>& steps);

// Where the steps are carried out.
struct ApplyPlace {
  int tree_fd = -1;
  std::filesystem::path top;  // the layer's folder, which sources are named from
  int top_fd = -1;
  bool same_device = false;
  std::filesystem::path tree;  // the workspace, for the answer
  std::string stem;            // names this layer's temporary entries: ".velkor-layer-{stem}-{step}"
  std::filesystem::path kept;  // where the run's version of an entry the user changed goes
};

// What carrying out the steps did.
struct StepsDone {
  std::size_t done = 0;  // steps carried out, in order, before the one that failed (all without a failure)
  // Entries the user changed since the plan, left as the user made them: (path, where the run's
  // version is kept, or "" where the run's step was a removal or a folder).
  std::vector<std::pair<std::string, std::string>> users;
  bool failed = false;
  std::string failure;   // "{path}: {why} (in {folder})"
  bool stopped = false;  // a test hook stopped it as a killed host would
};

// Carries out `steps` from the first; `before(step)` (tests) may stop them (false) before a step.
StepsDone carry_out_steps(const ApplyPlace& place, const std::vector<Step>& steps,
                          const std::function<bool(std::size_t)>& before = {});

// "12 of 13 objects, none of 2 refs and reflogs, ..." for the steps done of the plan.
std::string applied_summary(const std::vector<Step>& steps, std::size_t done);

// Makes everything the steps placed durable (the workspace's file system, and the kept folder's),
// then turns the journal into its "applied" note, durably. "" or why not.
std::string finish_journal(const ApplyPlace& place);

// Moves the file or link `from` to `to` (its folders made first): by rename, or by a copy across
// file systems. 0, or the error number (ENOENT where `from` is gone).
int move_aside(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads at most `limit` bytes of the file, as far as it goes: the string grows with what is read,
// never to the bound.
std::string read_small(const std::filesystem::path& path, std::size_t limit);

}  // namespace velkor::git
