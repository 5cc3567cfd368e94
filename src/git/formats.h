// The formats of the files git keeps in a git folder (refs, packed-refs, todo lists, the words of
// operation state), each read as git reads it, for the judge of what a worker's git wrote (the
// index has its own room, git/index_file.h). Every reader answers nullopt when the text is one
// git writes and reads, or why not in a few words. Linear in the text; reads nothing but it. Thread-safety: pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The refs a packed-refs file lists, each with its object id, in the file's order: its comment
// and peeled ("^") lines passed over. Views into `text`.
std::vector<std::pair<std::string_view, std::string_view>> packed_refs_of(std::string_view text);

// packed-refs: an optional "# pack-refs with:" line, then "{oid} {ref name}" lines, each
// optionally followed by one "^{oid}" line.
std::optional<std::string> packed_refs_fault(std::string_view text, std::size_t hex_length);

// FETCH_HEAD: "{oid}\t[not-for-merge]\t{what}" lines.
std::optional<std::string> fetch_head_fault(std::string_view text, std::size_t hex_length);

// A todo list (rebase-merge/git-rebase-todo and done, sequencer/todo and done): comments, blank
// lines and git's own commands, none of which starts a program. "exec" and "x" run one.
std::optional<std::string> todo_fault(std::string_view text);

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
