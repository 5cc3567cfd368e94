// The judge of what a contained git run left in a git folder, over change sets made from the
// input: its parts (one from the next by a "\n%%\n" line) are the texts a worker's git could write
// (configuration, todo lists, refs, the index, packed-refs, operation options) and one path of a
// git folder, its first byte how the folder stands. Every change must be kept or refused once,
// and nothing kept may hold what the judge exists to refuse: a configuration git cannot read, a
// HEAD that is no ref or object id, a todo line that runs a program.
// The index part is read by the one reader of indexes the judge and the apply share: in windows of
// any size as in one, the same entries and submodules; judged whole, an index kept holds no entry
// git would not check out, the index the host writes from it (never from its bytes) is judged the
// same entries again, without caches, and so is each version git writes (2, 3 and 4) of those
// entries. An index the judge keeps is one that reader keeps, with the object format the judge
// takes the repository's to be.
// The packed-refs part is also read as a pack's head and a pack index.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/config_file.h"
#include "git/formats.h"
#include "git/index_file.h"
#include "git/judge.h"
#include "support/chunked_reads.h"
#include "support/fuzz_support.h"
#include "support/git_entries.h"

namespace {

using velkor::fuzz::check;
using velkor::git::Change;
using velkor::git::ChangeSet;
using velkor::git::Entry;
using velkor::git::FolderChanges;
using velkor::git::kOpeningFiles;

// The path each part of the input is written to, in order; the last two name a path of their own
// (a file, and a loose object).
constexpr std::string_view kPaths[] = {
    "config",    "rebase-merge/git-rebase-todo", "refs/heads/main", "index",      "packed-refs",     "sequencer/opts",
    "HEAD",      "rebase-merge/strategy_opts",   "FETCH_HEAD",      "MERGE_HEAD", "config.worktree", "gitdir",
    "commondir", "rebase-apply/apply-opt"};

constexpr std::string_view kUserConfig =
    "[core]\n\trepositoryformatversion = 0\n\tbare = false\n[remote \"origin\"]\n\turl = git@h:r.git\n"
    "\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
constexpr std::string_view kSha256Config =
    "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha256\n";

Entry file_entry(std::string_view bytes) { return velkor::testing::file_entry(std::string(bytes)); }

std::vector<std::string_view> parts_of(std::string_view input) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t mark = input.find("\n%%\n");
    parts.push_back(input.substr(0, mark));
    if (mark == std::string_view::npos) return parts;
    input.remove_prefix(mark + 4);
  }
}

// Whether a todo list holds a line git would run as a program: its first word exec or x.
bool runs_a_program(std::string_view todo) {
  std::size_t start = 0;
  while (start <= todo.size()) {
    std::size_t end = todo.find('\n', start);
    if (end == std::string_view::npos) end = todo.size();
    std::string_view line = todo.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::string_view word = line.substr(0, line.find_first_of(std::string_view(" \t\r\0", 4)));
    if (word == "exec" || word == "x") return true;
    start = end + 1;
  }
  return false;
}

// The index part through the one reader: windowed as whole, and judged, written and judged again.
void check_index_readings(std::string_view index, std::size_t hex, std::size_t window) {
  using velkor::git::IndexEntry;
  const velkor::git::JudgedIndex judged = velkor::git::judged_index(index, hex);
  if (!judged.layout) {
    check(!judged.fault.empty(), "an index refused without its reason");
    return;
  }
  std::vector<IndexEntry> windowed;
  const velkor::git::IndexRead read =
      velkor::git::read_index(index.size(), hex, velkor::testing::chunked_reads(index, window),
                              [&](const IndexEntry& entry) -> std::optional<std::string> {
                                windowed.push_back(entry);
                                return std::nullopt;
                              });
  check(read.layout && velkor::testing::same_index_entries(windowed, judged.entries),
        "an index's entries read differently in windows");
  const std::string written = velkor::git::written_index(judged, hex);
  const velkor::git::JudgedIndex again = velkor::git::judged_index(written, hex);
  check(again.layout.has_value(), "an index the host wrote that the judge refuses", written);
  if (!again.layout) return;
  check(velkor::testing::same_index_entries(again.entries, judged.entries) && again.sparse == judged.sparse &&
            again.resolve_undo.size() == judged.resolve_undo.size(),
        "an index the host wrote with other entries", written);
  for (const auto& extension : again.layout->extensions) {
    check(extension.signature == "REUC" || extension.signature == "sdir", "a cache in an index the host wrote");
  }
  check(velkor::git::written_index(again, hex) == written, "an index the host writes differently a second time");
  // Each version git writes of the same entries reads as those entries.
  const bool extended = std::any_of(judged.entries.begin(), judged.entries.end(),
                                    [](const IndexEntry& entry) { return entry.skip_worktree || entry.intent_to_add; });
  std::vector<std::pair<std::string, std::string>> marks;
  if (judged.sparse) marks.emplace_back("sdir", "");
  for (const unsigned version : {2u, 3u, 4u}) {
    if (version == 2 && extended) continue;
    const std::string encoded = velkor::testing::encoded_index(judged.entries, version, marks, hex);
    const velkor::git::JudgedIndex other = velkor::git::judged_index(encoded, hex);
    check(other.layout && velkor::testing::same_index_entries(other.entries, judged.entries),
          "an index read otherwise in another version", encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  const std::vector<std::string_view> parts = parts_of(velkor::fuzz::as_text(data + 1, size - 1));
  const bool existed_before = (flags & 1) != 0;
  const bool linked_worktree = (flags & 2) != 0;
  const bool sha256 = (flags & 4) != 0;
  const bool had_files = (flags & 8) != 0;

  FolderChanges folder;
  folder.folder = linked_worktree ? ".git/worktrees/w" : ".git";
  folder.common_folder = ".git";
  folder.existed_before = existed_before;
  const std::string before_config(sha256 ? kSha256Config : kUserConfig);
  if (existed_before) {
    folder.before_files = {{"HEAD", file_entry("ref: refs/heads/main\n")}, {"config", file_entry(before_config)}};
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Change change;
    if (i < std::size(kPaths)) {
      change.path = std::string(kPaths[i]);
    } else if (i == std::size(kPaths)) {
      change.path = std::string(parts[i]);
    } else {
      change.path = "objects/" + std::string(parts[i].substr(0, 80));
    }
    Entry after = file_entry(i < std::size(kPaths) ? parts[i] : "x");
    // A loose object ("ab/cdef...") named by the hash it holds, when its name is long enough.
    if (i > std::size(kPaths) && parts[i].size() > 3) {
      after.object_id = std::string(parts[i].substr(0, 2)) + std::string(parts[i].substr(3, 77));
    }
    if (had_files && existed_before && change.path == "config") change.before = file_entry(before_config);
    if (had_files && (flags & 16) != 0 && i % 3 == 2) {
      change.before = after;
    } else {
      change.after = std::move(after);
    }
    folder.changes.push_back(std::move(change));
  }
  folder.after_files = folder.before_files;
  for (const Change& change : folder.changes) {
    for (const std::string_view name : kOpeningFiles) {
      if (change.path != name) continue;
      std::erase_if(folder.after_files, [&](const auto& file) { return file.first == name; });
      if (change.after) folder.after_files.emplace_back(std::string(name), *change.after);
    }
  }
  if (linked_worktree) folder.after_files.emplace_back("../../config", file_entry(before_config));

  ChangeSet set;
  set.folders.push_back(std::move(folder));
  const velkor::git::Verdict verdict = velkor::git::judge(set);
  const FolderChanges& judged = set.folders.front();
  check(verdict.kept.size() + verdict.refused.size() == judged.changes.size(), "a change neither kept nor refused");
  std::set<std::size_t> kept;
  for (const auto& [f, c] : verdict.kept) {
    check(f == 0 && c < judged.changes.size() && kept.insert(c).second, "a kept change out of range or kept twice");
    const Change& change = judged.changes[c];
    if (!change.after) continue;
    const std::string& bytes = change.after->bytes;
    if (change.path == "config" || change.path == "config.worktree" || change.path == "sequencer/opts") {
      check(velkor::git::parse_config(bytes).ok(), "a kept configuration git cannot read", bytes);
    }
    if (change.path == "HEAD") {
      check(bytes.starts_with("ref: refs/") || bytes.size() == 40 || bytes.size() == 41 || bytes.size() == 64 ||
                bytes.size() == 65,
            "a kept HEAD that is no ref or object id", bytes);
    }
    if (change.path == "rebase-merge/git-rebase-todo")
      check(!runs_a_program(bytes), "a kept todo that runs a program", bytes);
    if (change.path == "index") {
      check(velkor::git::judged_index(bytes, velkor::git::repository_hex_length(judged)).layout.has_value(),
            "a kept index the index judge refuses", bytes);
    }
  }
  for (const auto& refused : verdict.refused) check(!refused.why.empty(), "a refusal without its reason");

  // The index part read for its submodule entries: in small windows as in one, the same answer.
  if (parts.size() > 3) {
    const std::string_view index = parts[3];
    const std::size_t hex = sha256 ? velkor::git::kSha256Hex : velkor::git::kSha1Hex;
    const auto whole =
        velkor::git::index_gitlinks(index.size(), hex, velkor::testing::chunked_reads(index, index.size() + 1));
    const auto windowed =
        velkor::git::index_gitlinks(index.size(), hex, velkor::testing::chunked_reads(index, 1 + (flags >> 5)));
    check(whole.links.has_value() == windowed.links.has_value() && whole.fault == windowed.fault,
          "an index read differently in windows");
    if (whole.links) {
      check(whole.links->paths == windowed.links->paths && whole.links->split == windowed.links->split &&
                whole.links->gitmodules == windowed.links->gitmodules,
            "an index's submodule entries read differently in windows");
    } else {
      check(!whole.fault.empty(), "an index unread without its reason");
    }
    check_index_readings(index, hex, 1 + (flags >> 5));
  }
  if (parts.size() > 4) {
    const std::string_view pack = parts[4];
    const std::size_t hex = sha256 ? velkor::git::kSha256Hex : velkor::git::kSha1Hex;
    if (!velkor::git::pack_header_fault(pack, pack.size(), hex))
      check(pack.starts_with("PACK"), "a pack without its head");
    if (const auto names = velkor::git::pack_index_names(pack, hex)) {
      check(names->size() % (hex / 2) == 0 && names->size() <= pack.size(), "pack index names of a broken length");
    }
  }
  return 0;
}
