// The index git keeps of a work tree (a git folder's "index"), versions 2, 3 and 4 with their
// extensions: ONE reader, which reads the file as git's own read-cache does, used wherever the
// host reads an index (the judge, the plan of what is applied, the view of nested repositories);
// the judge of its entries; and the writer of the index the host applies in place of a run's,
// made from the judged entries alone, never from the run's bytes. Thread-safety: pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/formats.h"

namespace velkor::git {

// The index, by its header: "DIRC", version 2, 3 or 4, and an entry count the file can hold.
// `size` is the whole file's; `head` at least its first bytes.
std::optional<std::string> index_fault(std::string_view head, std::uint64_t size, std::size_t hex_length);

// Copies up to `n` bytes of a file from `offset` into `into` and answers how many it copied.
using ReadAt = std::function<std::size_t(std::uint64_t offset, char* into, std::size_t n)>;

// One entry of an index, as git reads it.
struct IndexEntry {
  std::string path;
  std::uint32_t mode = 0;
  std::string object_id;  // the raw id (20 or 32 bytes), not hex
  unsigned stage = 0;     // 0, or 1 to 3 for the sides of a conflict
  bool skip_worktree = false;
  bool intent_to_add = false;
  bool assume_unchanged = false;  // git's "assume valid" bit: git does not look at the work tree's file
  // What git compares with the work tree's file to see whether it changed: the change and
  // modification times (seconds, nanoseconds), device, inode, user, group and size, as stored.
  std::array<std::uint32_t, 9> stat{};
  std::uint64_t offset = 0;  // where the entry begins in the file
  std::size_t shared = 0;    // version 4: how many bytes of its name it takes from the entry before
};

// Where an index's extensions lie: each by its signature, the offset of its 8-byte head and the
// length of what follows the head.
struct IndexExtension {
  std::string signature;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
struct IndexLayout {
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  std::uint64_t entries_end = 0;  // where the entries end and the extensions begin
  std::vector<IndexExtension> extensions;
};

// Reads the entries and extensions of an index of `size` bytes as git reads them, through
// `read_at`; only a window of the file is held at a time, whatever its size. An entry's name is as
// long as its flags say (or, where they say 0xFFF, up to its NUL), and in version 4 it is the
// previous entry's name less the bytes its number strips, then its own bytes: the entry that
// follows begins where that length ends, as in git. A name whose bytes hold a NUL before that
// length, or no NUL at it, is one git would read otherwise than any other reader: refused.
// `visit` (when set) sees each entry in order, and the fault it answers ends the read with that
// fault. A fault (in a few words, as index_fault) when the file is not one git reads.
using IndexEntryVisit = std::function<std::optional<std::string>(const IndexEntry&)>;
struct IndexRead {
  std::optional<IndexLayout> layout;
  std::string fault;
};
IndexRead read_index(std::uint64_t size, std::size_t hex_length, const ReadAt& read_at, const IndexEntryVisit& visit);

// What an index says of the repositories inside its work tree: the paths of its submodule entries
// (gitlinks, mode 160000), each once, in the index's order; whether it holds a ".gitmodules" at the
// top (git reads the submodules' names and paths from that entry when the work tree has none);
// and whether it is split (a "link" extension: the other entries live in a shared index, and an
// entry of this one may stand for one of those without its name, so the paths here are not all).
struct IndexGitlinks {
  std::vector<std::string> paths;
  bool gitmodules = false;
  bool split = false;
};
struct IndexGitlinksRead {
  std::optional<IndexGitlinks> links;
  std::string fault;
};
IndexGitlinksRead index_gitlinks(std::uint64_t size, std::size_t hex_length, const ReadAt& read_at);

// Why git would not check out `path` with `mode` from an index (its verify_path, with the checks
// it makes for both HFS+ and NTFS on every system): an empty, "." or ".." name, an absolute path,
// a name git takes for ".git" in any case or spelling (".GIT", "git~1", ".git. ", ".git::$INDEX_ALLOCATION",
// ".g\u200cit"), a link named as git's own ".gitmodules", ".gitattributes", ".gitignore" or
// ".mailmap", and a trailing "/" but on a sparse folder entry.
std::optional<std::string> index_path_fault(std::string_view path, std::uint32_t mode);

// Why an index entry is not one git writes: its path (index_path_fault), its mode (100644, 100755,
// 120000, 160000, and 040000 only as a sparse folder entry), or its place after `previous` (the
// entry before it, or nullptr): git keeps entries sorted by path, then by stage, each once.
std::optional<std::string> index_entry_fault(const IndexEntry& entry, const IndexEntry* previous);

// One record of the resolve-undo extension ("REUC"): a path git resolved, and the mode and raw
// object id of each of its three sides (mode 0: no such side).
struct ResolveUndo {
  std::string path;
  std::array<std::uint32_t, 3> modes{};
  std::array<std::string, 3> ids;
};

// An index read (read_index) and judged whole: every entry (index_entry_fault), its extensions
// (a split index's "link" and an extension git does not know that it must read are refused; the
// offset tables "EOIE" and "IEOT" must describe the entries as they are read; the resolve-undo
// records are read and judged as paths), and its checksum (or the zeros of index.skipHash). What
// git would act on is kept: the entries, the resolve-undo records, whether it is a sparse index.
struct JudgedIndex {
  std::optional<IndexLayout> layout;  // nullopt: refused, for `fault`
  std::string fault;
  std::vector<IndexEntry> entries;
  std::vector<ResolveUndo> resolve_undo;
  bool sparse = false;  // a sparse index ("sdir"), whose folder entries stand for whole trees
};
JudgedIndex judged_index(std::string_view bytes, std::size_t hex_length);

// The index the host writes from what it judged: version 2 (3 where an entry has extended flags),
// every entry as judged (stat data, flags, name), the resolve-undo records, the sparse index's
// mark, and the checksum; every cache git rebuilds itself (the cached trees, the untracked cache,
// the file-system monitor's state, the offset tables) left out. No byte of the run's index is
// copied: what it held besides the judged entries is not in it.
std::string written_index(const JudgedIndex& judged, std::size_t hex_length);

// What git's own "ls-files --stage --debug -z" prints of an index holding `entries`, field by
// field, and the first difference from what it did print (`listing`): nullopt when the two
// readings agree. Flags that live only in git's memory are not compared.
std::optional<std::string> listing_difference(const std::vector<IndexEntry>& entries, std::string_view listing);

}  // namespace velkor::git
