// The formats of the files git keeps in a git folder (refs, packed-refs, todo lists, the index's
// header, the words of operation state), each read as git reads it, for the judge of what a
// worker's git wrote. Every reader answers nullopt when the text is one git writes and reads, or
// why not in a few words. Linear in the text; reads nothing but it. Thread-safety: pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::git {

// The length of an object id in hex: 40 for sha1, 64 for sha256.
inline constexpr std::size_t kSha1Hex = 40;
inline constexpr std::size_t kSha256Hex = 64;

// git's own white space (its isspace), narrower than the C library's: space, tab, line feed and
// carriage return, no vertical tab or form feed.
inline bool git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether every character of `text` is a lower-case hex digit, as git writes them.
bool lower_hex(std::string_view text);

// Whether `text` is 1 to `at_most` decimal digits.
bool decimal_digits(std::string_view text, std::size_t at_most);

// Whether `text` is a whole object id of `hex_length` lower-case hex digits, as git writes one.
bool object_id(std::string_view text, std::size_t hex_length);

// Whether `name` is a ref name git accepts (its check_refname_format): no component starting with
// "." or ending in ".lock", no "..", "@{", "//", control characters, space or any of ~^:?*[\, not
// ending in "/" or ".", and not "@" alone. A pattern may hold one "*" when `pattern` is set.
bool valid_ref_name(std::string_view name, bool pattern = false);

// Whether a ref lies in a namespace users work in: branches, tags, remote-tracking branches,
// notes, and the stash ("refs/stash" itself).
bool users_ref_name(std::string_view name);

// A loose ref or HEAD-like file: an object id, or "ref: " and a ref name under refs/ (which HEAD
// must name), each with its line feed.
std::optional<std::string> ref_file_fault(std::string_view text, std::size_t hex_length);

// Lines of object ids, one a line (MERGE_HEAD, shallow, the operation state's lists); `at_most`
// lines when it is not 0, and at least one line.
std::optional<std::string> object_id_lines_fault(std::string_view text, std::size_t hex_length, std::size_t at_most);

// packed-refs: an optional "# pack-refs with:" line, then "{oid} {ref name}" lines, each
// optionally followed by one "^{oid}" line.
std::optional<std::string> packed_refs_fault(std::string_view text, std::size_t hex_length);

// FETCH_HEAD: "{oid}\t[not-for-merge]\t{what}" lines.
std::optional<std::string> fetch_head_fault(std::string_view text, std::size_t hex_length);

// A todo list (rebase-merge/git-rebase-todo and done, sequencer/todo and done): comments, blank
// lines and git's own commands, none of which starts a program. "exec" and "x" run one.
std::optional<std::string> todo_fault(std::string_view text);

// The index, by its header: "DIRC", version 2, 3 or 4, and an entry count the file can hold.
// `size` is the whole file's; `head` at least its first bytes.
std::optional<std::string> index_fault(std::string_view head, std::uint64_t size, std::size_t hex_length);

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

// Reads the entries and extensions of an index of `size` bytes, as git reads them (versions 2 to
// 4, extended flags, version 4's shared name prefixes, sparse folder entries), through `read_at`;
// only a window of the file is held at a time, whatever its size. `visit` (when set) sees each
// entry in order, and the fault it answers ends the read with that fault. A fault (in a few
// words, as index_fault) when the file is not one git reads.
using IndexEntryVisit = std::function<std::optional<std::string>(const IndexEntry&)>;
struct IndexRead {
  std::optional<IndexLayout> layout;
  std::string fault;
};
IndexRead read_index(std::uint64_t size, std::size_t hex_length, const ReadAt& read_at, const IndexEntryVisit& visit);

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

// Reads an index held whole in `bytes` and judges every entry (index_entry_fault), its
// extensions (a split index's "link" and an extension git does not know that it must read are
// refused) and its checksum (or the zeros of index.skipHash).
IndexRead judged_index(std::string_view bytes, std::size_t hex_length);

// The same index written again: its header and entries as they are, the extensions with meaning
// (resolve-undo "REUC", the sparse index's "sdir") kept, every cache git rebuilds itself (the
// cached trees, the untracked cache, the file-system monitor's state, the offset tables) left
// out, and the checksum made anew. `layout` is what judged_index read from `bytes`.
std::string rewritten_index(std::string_view bytes, const IndexLayout& layout, std::size_t hex_length);

// Whether a path within a git folder is a cache git rebuilds from the objects and refs themselves,
// which a contained run's copy never replaces: the commit-graph (and its chain), the multi-pack
// index, bitmaps, reverse indexes and objects/info/packs.
bool git_cache_path(std::string_view path);

// A pack's head: "PACK", version 2 or 3, and an object count the file can hold. `head` at least
// its first 12 bytes; `size` the whole file's.
std::optional<std::string> pack_header_fault(std::string_view head, std::uint64_t size, std::size_t hex_length);

// The raw object ids a pack index (version 1 or 2) lists, one after another in its sorted order,
// or nullopt when `bytes` is not such an index.
std::optional<std::string> pack_index_names(std::string_view bytes, std::size_t hex_length);

// The hash of `bytes` in a repository's object format (raw, 20 or 32 bytes); empty when it could
// not be computed.
std::string object_format_hash(std::string_view bytes, std::size_t hex_length);

// Reads the index entries and extensions of an index of `size` bytes through `read_at`, for what
// it says of the repositories inside its work tree. A fault when the file is not one git reads.
struct IndexGitlinksRead {
  std::optional<IndexGitlinks> links;
  std::string fault;
};
IndexGitlinksRead index_gitlinks(std::uint64_t size, std::size_t hex_length, const ReadAt& read_at);

// Whether `name` is one of git's own merge strategies, which start no program.
bool own_merge_strategy(std::string_view name);

// Whether `option` (without its leading "--") is one of the options git's own strategies take.
bool own_strategy_option(std::string_view option);

// The words of a text git wrote quoted for its shell ("'a' 'b'\''c'"), or nullopt when it is not
// in that form.
std::optional<std::vector<std::string>> single_quoted_words(std::string_view text);

// A text that is a decimal number without sign (a line feed may follow it).
bool decimal_line(std::string_view text);

// The text without its one ending line feed.
std::string_view without_line_feed(std::string_view text);

}  // namespace velkor::git
