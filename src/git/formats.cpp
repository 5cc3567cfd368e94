/*
 * Decides from bytes alone whether the contents of a repository's files, and some names and option
 * words, have a form git itself would write or accept. The fault functions return nullopt for
 * acceptable content and otherwise a phrase for the first thing wrong; those for line-based files
 * walk the text with next_line and share the checks for object ids and ref names. The hash in use
 * is given by its length in hex digits, which the binary readers halve to get bytes. Nothing here
 * opens a file or keeps state between calls.
 */
#include "git/formats.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/text.h"

namespace velkor::git {
namespace {

// The next line of `text` from `pos`, without its line feed, and whether one ended it.
struct Line {
  std::string_view text;
  bool ended = false;
};

// A line feed at the very end starts no further line: "a\n" gives "a" and then nullopt, while
// "a\n\n" gives "a" and an empty line. Last text without a line feed is still returned, with
// `ended` false, so that a caller can refuse it. The views point into `text`.
std::optional<Line> next_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const std::size_t end = text.find('\n', pos);
  Line line;
  if (end == std::string_view::npos) {
    line.text = text.substr(pos);
    pos = text.size();
  } else {
    line.text = text.substr(pos, end - pos);
    line.ended = true;
    pos = end + 1;
  }
  return line;
}

// A character no ref name holds: controls, space, DEL and ~^:?[\ ("*" is judged apart).
bool ref_forbidden_char(unsigned char c) {
  // Bytes from 0x80 up pass, so names in UTF-8 are allowed. The parameter is unsigned because as
  // signed chars those bytes would be negative and fall under the test for controls.
  return c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '[' || c == '\\';
}

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // The caller must have checked that four bytes exist at `at`. Each goes through unsigned char so
  // that one above 0x7f does not spread its sign over the higher bits: 00 00 01 02 gives 258.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// git's todo commands and their one-letter forms, all but those that run a program.
struct TodoCommand {
  std::string_view word;
  std::string_view letter;
};
constexpr std::array<TodoCommand, 13> kTodoCommands = {{{"pick", "p"},
                                                        {"revert", ""},
                                                        {"edit", "e"},
                                                        {"reword", "r"},
                                                        {"fixup", "f"},
                                                        {"squash", "s"},
                                                        {"break", "b"},
                                                        {"drop", "d"},
                                                        {"label", "l"},
                                                        {"reset", "t"},
                                                        {"merge", "m"},
                                                        {"update-ref", "u"},
                                                        {"noop", ""}}};

// The first word of a line from `pos` on (ended as git ends a command: a space, tab, carriage
// return or the line's end), moving `pos` past it and the blanks after it.
std::string_view todo_word(std::string_view line, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r') ++pos;
  const std::string_view word = line.substr(start, pos - start);
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return word;
}

// Judges one line: blank lines and "#" comments pass, then the first word must be a known command.
// The arguments are looked at only for label and update-ref, because those become ref names.
std::optional<std::string> todo_line_fault(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos == line.size() || line[pos] == '\r' || line[pos] == '#') return std::nullopt;
  const std::string_view word = todo_word(line, pos);
  // Tested before the table only to give a clearer text; exec is not in the table and would be
  // refused anyway.
  if (word == "exec" || word == "x") return "a todo line that runs a program (" + std::string(word) + ")";
  const auto* command = std::find_if(kTodoCommands.begin(), kTodoCommands.end(), [&](const TodoCommand& known) {
    return word == known.word || (!known.letter.empty() && word == known.letter);
  });
  if (command == kTodoCommands.end()) return "a todo command git does not know";
  // The names a label and an update-ref give become refs: refs/rewritten/{label}, and the ref.
  if (command->word == "label") {
    const std::string_view label = todo_word(line, pos);
    // A label left out is refused here too: "refs/rewritten/" ends in a slash, which
    // valid_ref_name does not take.
    if (!valid_ref_name("refs/rewritten/" + std::string(label))) return "a todo label that is no ref name";
  } else if (command->word == "update-ref") {
    const std::string_view ref = todo_word(line, pos);
    if (!users_ref_name(ref) || !valid_ref_name(ref)) {
      return "a todo update-ref that names no branch, tag, remote-tracking branch or note";
    }
  }
  return std::nullopt;
}

}  // namespace

// True for an empty text, so callers must check the length themselves, as object_id does.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

// The bound on digits keeps a later conversion from overflowing: the callers here pass 9, and
// 999999999 fits a signed 32-bit integer.
bool decimal_digits(std::string_view text, std::size_t at_most) {
  return !text.empty() && text.size() <= at_most &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); });
}

bool object_id(std::string_view text, std::size_t hex_length) { return text.size() == hex_length && lower_hex(text); }

bool valid_ref_name(std::string_view name, bool pattern) {
  if (name.empty() || name == "@" || name.back() == '.' || name.back() == '/') return false;
  bool star_seen = false;
  std::size_t component_start = 0;
  // Runs one step past the last character so that the final component is checked like the others.
  // In "refs/a.lock" the slash at 4 closes "refs", and i == 11 closes "a.lock", which is refused.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool component_end = i == name.size() || name[i] == '/';
    if (component_end) {
      const std::string_view component = name.substr(component_start, i - component_start);
      if (component.empty() || component.front() == '.' || component.ends_with(".lock")) return false;
      component_start = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(name[i]);
    if (ref_forbidden_char(c)) return false;
    // ".." and "@{" are refused because git's revision syntax gives them a meaning, as in "a..b"
    // and "main@{1}".
    if (c == '.' && i > 0 && name[i - 1] == '.') return false;
    if (c == '{' && i > 0 && name[i - 1] == '@') return false;
    if (c == '*') {
      if (!pattern || star_seen) return false;
      star_seen = true;
    }
  }
  return true;
}

bool users_ref_name(std::string_view name) {
  return name == "refs/stash" || name.starts_with("refs/heads/") || name.starts_with("refs/tags/") ||
         name.starts_with("refs/remotes/") || name.starts_with("refs/notes/");
}

std::string_view without_line_feed(std::string_view text) {
  return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

// Just one line feed is taken off, so a second line cannot hide behind a good first one: the rest
// then has the wrong length for an id, or holds a line feed, which no ref name may.
std::optional<std::string> ref_file_fault(std::string_view text, std::size_t hex_length) {
  const std::string_view line = without_line_feed(text);
  if (line.starts_with("ref: ")) {
    const std::string_view target = line.substr(5);
    if (target.starts_with("refs/") && valid_ref_name(target)) return std::nullopt;
    return "a symbolic ref that names no ref under refs/";
  }
  if (object_id(line, hex_length)) return std::nullopt;
  return "not an object id or a symbolic ref under refs/";
}

// `at_most` of 0 means no limit. An empty line is a fault, as is an empty text, but the last line
// may lack its line feed.
std::optional<std::string> object_id_lines_fault(std::string_view text, std::size_t hex_length, std::size_t at_most) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (const auto line = next_line(text, pos)) {
    if (!object_id(line->text, hex_length)) return "a line that is not an object id";
    if (at_most != 0 && ++count > at_most) return "more object ids than git writes there";
  }
  if (text.empty()) return "no object id";
  return std::nullopt;
}

// Gives pairs of ref name and id, in the file's order, as views into `text`, which must outlive
// them. Comments, "^" lines and lines without a space are passed over and nothing is validated;
// packed_refs_fault does that.
std::vector<std::pair<std::string_view, std::string_view>> packed_refs_of(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> refs;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    if (line.starts_with('#') || line.starts_with('^') || space == std::string_view::npos) continue;
    refs.emplace_back(line.substr(space + 1), line.substr(0, space));
  }
  return refs;
}

std::optional<std::string> packed_refs_fault(std::string_view text, std::size_t hex_length) {
  std::size_t pos = 0;
  bool first = true;
  bool after_ref = false;
  while (const auto line = next_line(text, pos)) {
    if (!line->ended) return "packed-refs ends inside a line";
    const std::string_view content = line->text;
    // The header is accepted only as the first line. Any other "#" line falls through to the id
    // check below and is refused.
    if (first && content.starts_with("# pack-refs with:")) {
      first = false;
      continue;
    }
    first = false;
    if (content.starts_with('^')) {
      // A "^" line gives the object that the tag on the line before points to, so it must directly
      // follow a ref; clearing `after_ref` refuses a second one in a row.
      if (!after_ref || !object_id(content.substr(1), hex_length)) return "a packed-refs line git cannot read";
      after_ref = false;
      continue;
    }
    const std::size_t space = content.find(' ');
    if (space == std::string_view::npos || !object_id(content.substr(0, space), hex_length)) {
      return "a packed-refs line git cannot read";
    }
    const std::string_view name = content.substr(space + 1);
    if (!name.starts_with("refs/") || !valid_ref_name(name)) return "a packed ref that names no ref under refs/";
    after_ref = true;
  }
  return std::nullopt;
}

std::optional<std::string> fetch_head_fault(std::string_view text, std::size_t hex_length) {
  std::size_t pos = 0;
  while (const auto line = next_line(text, pos)) {
    const std::string_view content = line->text;
    const std::size_t tab = content.find('\t');
    if (tab == std::string_view::npos || !object_id(content.substr(0, tab), hex_length)) {
      return "a FETCH_HEAD line git cannot read";
    }
    const std::string_view rest = content.substr(tab + 1);
    // After the id and a tab comes either nothing or "not-for-merge", then another tab. The
    // description that follows is free text and is not judged.
    if (!rest.starts_with('\t') && !rest.starts_with("not-for-merge\t")) return "a FETCH_HEAD line git cannot read";
  }
  return std::nullopt;
}

std::optional<std::string> todo_fault(std::string_view text) {
  // git reads a todo list only up to a NUL byte, and what follows could be read otherwise.
  if (text.find('\0') != std::string_view::npos) return "a NUL byte in a todo list";
  std::size_t pos = 0;
  while (const auto line = next_line(text, pos)) {
    if (auto fault = todo_line_fault(line->text)) return fault;
  }
  return std::nullopt;
}

namespace {

struct HashContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Returns the raw digest, 20 bytes for SHA-1 or 32 for SHA-256, not hex. An empty string means
// that hashing failed, so callers must not take it for a hash.
std::string object_format_hash(std::string_view bytes, std::size_t hex_length) {
  const std::unique_ptr<EVP_MD_CTX, HashContextFree> digest(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  unsigned length = 0;
  if (!digest || EVP_DigestInit_ex(digest.get(), hex_length == kSha256Hex ? EVP_sha256() : EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(digest.get(), hash.data(), &length) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(hash.data()), length);
}

// Names files that git derives from its packs and objects and can build again. `path` is relative
// to the git folder.
bool git_cache_path(std::string_view path) {
  if (path == "objects/info/packs" || path == "objects/info/commit-graph" ||
      path.starts_with("objects/info/commit-graphs/")) {
    return true;
  }
  if (!path.starts_with("objects/pack/")) return false;
  const std::string_view name = path.substr(13);
  // The prefix also covers names with a suffix, such as "multi-pack-index-{hash}.rev". 13 above is
  // the length of "objects/pack/".
  return name.starts_with("multi-pack-index") || name.ends_with(".bitmap") || name.ends_with(".rev");
}

// `head` needs only the pack's first 12 bytes, while `size` is that of the whole file, so a large
// pack can be judged without reading it through.
std::optional<std::string> pack_header_fault(std::string_view head, std::uint64_t size, std::size_t hex_length) {
  if (head.size() < 12 || size < 12) return "a pack too short for its header";
  if (!head.starts_with("PACK")) return "a pack without its signature";
  const std::uint32_t version = big_endian_32(head, 4);
  if (version != 2 && version != 3) return "a pack of a version git does not read";
  // Each object takes a byte of type and size and a compressed stream of at least two more.
  const std::uint64_t objects = big_endian_32(head, 8);
  const std::uint64_t hash_bytes = hex_length / 2;
  // The first test keeps the subtraction in the second from wrapping. With SHA-1 the header and
  // trailing hash take 32 bytes, so one object needs a file of at least 35: at 34, 2 / 3 is 0,
  // which is less than 1. Dividing the size avoids multiplying a count taken from the file.
  if (size < 12 + hash_bytes || (size - 12 - hash_bytes) / 3 < objects) {
    return "a pack that counts more objects than it holds";
  }
  return std::nullopt;
}

// Returns the ids of a pack index as raw bytes run together, `hex_length` / 2 for each object, in
// the index's order. nullopt means a malformed index; an index of no objects gives an empty
// string. The two hashes at the end are allowed for in the size but not verified.
std::optional<std::string> pack_index_names(std::string_view bytes, std::size_t hex_length) {
  const std::size_t hash_bytes = hex_length / 2;
  const bool version_2 = bytes.starts_with("\377tOc");
  // Version 2 puts a signature and a version number, 8 bytes, before the table of 256 counts;
  // version 1 starts with that table.
  const std::size_t fanout = version_2 ? 8 : 0;
  if (version_2 && (bytes.size() < 8 || big_endian_32(bytes, 4) != 2)) return std::nullopt;
  if (bytes.size() < fanout + 1024) return std::nullopt;
  // The table's last entry, at 255 * 4 = 1020, counts the ids with any first byte, and so all
  // objects.
  const std::uint64_t count = big_endian_32(bytes, fanout + 1020);
  // Each object: its id, then (version 2) its checksum and offset, or (version 1) its offset first.
  const std::size_t each = hash_bytes + (version_2 ? 8 : 4);
  // For a file too short the subtraction on the left wraps to a huge number, but the test on the
  // right then refuses it. One object in a SHA-1 version 2 index needs 8 + 1024 + 28 + 40 = 1100
  // bytes. Surplus bytes pass, since version 2 may add a table of 8-byte offsets.
  if ((bytes.size() - fanout - 1024 - 2 * hash_bytes) / each < count || bytes.size() < fanout + 1024 + 2 * hash_bytes) {
    return std::nullopt;
  }
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t up_to = big_endian_32(bytes, fanout + 4 * i);
    // The entries are running totals by first byte, so a drop means a damaged table. An equal
    // value just means that no id starts with that byte.
    if (up_to < last) return std::nullopt;
    last = up_to;
  }
  const std::size_t table = fanout + 1024;
  // Version 2 keeps all ids side by side, so one slice is enough. In version 1 each id follows a
  // 4-byte offset and is picked out one by one.
  if (version_2) return std::string(bytes.substr(table, count * hash_bytes));
  std::string names;
  names.reserve(count * hash_bytes);
  for (std::uint64_t i = 0; i < count; ++i) names.append(bytes.substr(table + i * each + 4, hash_bytes));
  return names;
}

// git runs any other strategy name as a program called "git-merge-{name}", so a name added here
// must be one that git provides itself.
bool own_merge_strategy(std::string_view name) {
  return name == "ort" || name == "recursive" || name == "resolve" || name == "octopus" || name == "ours" ||
         name == "subtree";
}

// `option` is the bare word, without "-X" or leading dashes. Anything not recognised is refused.
bool own_strategy_option(std::string_view option) {
  static constexpr std::array<std::string_view, 13> kWords = {"ours",
                                                              "theirs",
                                                              "subtree",
                                                              "patience",
                                                              "histogram",
                                                              "ignore-space-change",
                                                              "ignore-all-space",
                                                              "ignore-space-at-eol",
                                                              "ignore-cr-at-eol",
                                                              "renormalize",
                                                              "no-renormalize",
                                                              "no-renames",
                                                              "find-renames"};
  if (std::find(kWords.begin(), kWords.end(), option) != kWords.end()) return true;
  // The options with a value: a folder within the tree, a diff algorithm, a similarity.
  if (option.starts_with("subtree=")) return true;
  if (option.starts_with("diff-algorithm=")) {
    const std::string_view algorithm = option.substr(15);
    return algorithm == "myers" || algorithm == "default" || algorithm == "minimal" || algorithm == "patience" ||
           algorithm == "histogram";
  }
  for (const std::string_view prefix : {std::string_view("find-renames="), std::string_view("rename-threshold=")}) {
    if (!option.starts_with(prefix)) continue;
    std::string_view number = option.substr(prefix.size());
    // The percent sign is optional, so "50" and "50%" both pass, but "%" alone leaves no digits
    // and is refused.
    if (number.ends_with('%')) number.remove_suffix(1);
    return decimal_digits(number, 9);
  }
  return false;
}

// Reads back words written in git's shell quoting, without a shell. Words are parted by spaces or
// line feeds, and anything outside quotes other than the two escapes gives nullopt. An empty text
// gives an empty list, while '' gives one empty word.
std::optional<std::vector<std::string>> single_quoted_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  const auto skip_blanks = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
  };
  skip_blanks();
  while (pos < text.size()) {
    std::string word;
    // Each turn takes one quoted piece and perhaps an escape after it. For 'it'\''s' the first
    // turn adds "it" and then the quote, and the second adds "s", giving it's. After an escape
    // another quoted piece must follow, even an empty one.
    for (;;) {
      if (pos >= text.size() || text[pos] != '\'') return std::nullopt;
      const std::size_t close = text.find('\'', pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      // A quote or "!" is written outside the quotes, after a backslash: '\'' and '\!'.
      if (pos + 1 < text.size() && text[pos] == '\\' && (text[pos + 1] == '\'' || text[pos + 1] == '!')) {
        word += text[pos + 1];
        pos += 2;
        continue;
      }
      break;
    }
    // A word must end at a blank or at the end of the text; this refuses bare characters right
    // after a closing quote, such as 'a'b.
    if (pos < text.size() && text[pos] != ' ' && text[pos] != '\n') return std::nullopt;
    words.push_back(std::move(word));
    skip_blanks();
  }
  return words;
}

// Accepts one number of up to nine digits with at most one line feed after it; spaces, signs and
// an empty text are refused.
bool decimal_line(std::string_view text) {
  const std::string_view number = without_line_feed(text);
  return decimal_digits(number, 9);
}

}  // namespace velkor::git
