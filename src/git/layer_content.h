// What the host takes of the git content a contained run left in its private layer, in place of
// the bytes as the run wrote them: objects only verified by their hash as git checks a stranger's,
// a pack's index built by the host, caches git rebuilds itself never taken, the index judged entry
// by entry and written by the host from the judged entries alone (git/index_file.h), then read
// back by git itself, whose reading must be the host's.
// Thread-safety: a pure planner over the folders it is given; one call per run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/config_file.h"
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

// --- The second reading: git reads what the run wrote ------------------------------------------
// The refs, packed-refs and configuration files the run wrote are read by git itself, in a
// neutral place (a scratch repository, none of the user's or the system's settings, a home with
// nothing in it), and git's reading must be the host's, or the run is refused. Also packed-refs as
// the host writes it again from the refs it read, without the peeled values git would otherwise
// trust unchecked. plan_git_content calls read_as_git_reads.

// What one ref says, as the host reads it: the ref it stands for (a symbolic ref) or an object id.
struct RefValue {
  std::string symref;
  std::string object_id;
  bool operator==(const RefValue&) const = default;
};

// The host's reading of a loose ref or a HEAD-like file: nullopt when it is not in the one form
// git writes (ref_file_fault), which the judge refuses.
std::optional<RefValue> host_ref_reading(std::string_view text, std::size_t hex_length);

// packed-refs as the host writes it again: the refs it lists, sorted by name as git sorts them,
// under a header that claims nothing but that order, so git peels a tag by reading it rather than
// by trusting a "^" line of the run's. An error when the file is not one git writes (or names a
// ref twice).
Result<std::string> rewritten_packed_refs(std::string_view text, std::size_t hex_length);

// git for-each-ref's answer in the form "{refname}\0{symref}\0{objectname}\n" a ref, read as a
// map; nullopt when the answer is not in that form.
std::optional<std::map<std::string, RefValue>> for_each_ref_answer(std::string_view out);

// git config --list -z's answer ("{key}\n{value}\0" or "{key}\0" for a name without a value), as
// the host's ConfigSetting list; nullopt when it is not in that form.
std::optional<std::vector<ConfigSetting>> config_list_answer(std::string_view out);

// One git folder whose written files git reads again.
struct ReadingFolder {
  std::string folder;            // from the tree's top
  std::size_t hex_length = 40;   // its object format
  std::vector<std::string> put;  // paths within it that the run wrote (files), as the plan takes them
};

struct ReadingRequest {
  int upper_fd = -1;              // the layer's upper folder, holding the run's files
  std::filesystem::path scratch;  // a folder of the host's for the neutral repository and copies
  std::filesystem::path home;     // an empty folder, git's HOME
  std::vector<ReadingFolder> folders;
};

struct ReadingPlan {
  std::vector<Refused> refused;                 // any entry here refuses the whole run
  std::map<std::string, std::string> replaced;  // path from the tree's top -> the host's file applied there
};

// Writes packed-refs again where the run wrote it (rewritten_packed_refs), then has git read
// every ref, packed-refs (the host's) and configuration file the run wrote, and refuses each whose
// reading by git differs from the host's ("git reads it otherwise: ..."). A file the host cannot
// read is left to the judge, which refuses it. Starts git only for folders where the run wrote
// such a file: one for-each-ref for a folder's refs, one config --list for each configuration file.
ReadingPlan read_as_git_reads(const ReadingRequest& request);

}  // namespace velkor::git
