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
  return c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '[' || c == '\\';
}

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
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

std::optional<std::string> todo_line_fault(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos == line.size() || line[pos] == '\r' || line[pos] == '#') return std::nullopt;
  const std::string_view word = todo_word(line, pos);
  if (word == "exec" || word == "x") return "a todo line that runs a program (" + std::string(word) + ")";
  const auto* command = std::find_if(kTodoCommands.begin(), kTodoCommands.end(), [&](const TodoCommand& known) {
    return word == known.word || (!known.letter.empty() && word == known.letter);
  });
  if (command == kTodoCommands.end()) return "a todo command git does not know";
  // The names a label and an update-ref give become refs: refs/rewritten/{label}, and the ref.
  if (command->word == "label") {
    const std::string_view label = todo_word(line, pos);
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

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

bool decimal_digits(std::string_view text, std::size_t at_most) {
  return !text.empty() && text.size() <= at_most &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); });
}

bool object_id(std::string_view text, std::size_t hex_length) { return text.size() == hex_length && lower_hex(text); }

bool valid_ref_name(std::string_view name, bool pattern) {
  if (name.empty() || name == "@" || name.back() == '.' || name.back() == '/') return false;
  bool star_seen = false;
  std::size_t component_start = 0;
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

std::optional<std::string> packed_refs_fault(std::string_view text, std::size_t hex_length) {
  std::size_t pos = 0;
  bool first = true;
  bool after_ref = false;
  while (const auto line = next_line(text, pos)) {
    if (!line->ended) return "packed-refs ends inside a line";
    const std::string_view content = line->text;
    if (first && content.starts_with("# pack-refs with:")) {
      first = false;
      continue;
    }
    first = false;
    if (content.starts_with('^')) {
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

std::optional<std::string> index_fault(std::string_view head, std::uint64_t size, std::size_t hex_length) {
  if (head.size() < 12 || size < 12) return "an index too short for its header";
  if (!head.starts_with("DIRC")) return "an index without its signature";
  const std::uint32_t version = big_endian_32(head, 4);
  if (version < 2 || version > 4) return "an index of a version git does not read";
  const std::uint64_t entries = big_endian_32(head, 8);
  const std::uint64_t hash_bytes = hex_length / 2;
  // The least an entry takes: its stat data (40 bytes), object id and flags, one byte of name and
  // its NUL; before version 4, padded to a multiple of 8.
  std::uint64_t least = 40 + hash_bytes + 2 + 1 + 1;
  if (version < 4) least = (40 + hash_bytes + 2 + 1 + 7) / 8 * 8;
  if (size < 12 + hash_bytes || (size - 12 - hash_bytes) / least < entries) {
    return "an index that counts more entries than it holds";
  }
  return std::nullopt;
}

namespace {

// A window of a file read through a ReadAt, so that a file of any size is read in bounded memory.
class FileWindow {
 public:
  FileWindow(std::uint64_t size, const ReadAt& read_at) : size_(size), read_at_(read_at) {}

  // The `n` bytes from `offset`, or nullopt when the file ends before them (or a read falls short).
  std::optional<std::string_view> bytes(std::uint64_t offset, std::size_t n) {
    if (offset > size_ || n > size_ - offset) return std::nullopt;
    if (offset < start_ || offset + n > start_ + held_.size()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kWindow), size_ - offset));
      held_.resize(want);
      std::size_t got = 0;
      while (got < want) {
        const std::size_t read = read_at_(offset + got, held_.data() + got, want - got);
        if (read == 0) break;
        got += read;
      }
      held_.resize(got);
      start_ = offset;
      if (got < n) return std::nullopt;
    }
    return std::string_view(held_).substr(static_cast<std::size_t>(offset - start_), n);
  }

  // The bytes from `offset` up to the next NUL (not included), at most `at_most` of them.
  std::optional<std::string_view> up_to_nul(std::uint64_t offset, std::size_t at_most) {
    if (offset >= size_) return std::nullopt;
    const auto text = bytes(offset, static_cast<std::size_t>(std::min<std::uint64_t>(at_most + 1, size_ - offset)));
    if (!text) return std::nullopt;
    const std::size_t nul = text->find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return text->substr(0, nul);
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  std::uint64_t size_;
  const ReadAt& read_at_;
  std::string held_;
  std::uint64_t start_ = 0;
};

std::uint16_t big_endian_16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// git's own variable-length number (varint.c), from the start of `bytes`: its value and length.
std::optional<std::pair<std::uint64_t, std::size_t>> git_varint(std::string_view bytes) {
  std::size_t at = 0;
  if (bytes.empty()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(bytes[at++]);
  std::uint64_t value = c & 127;
  while ((c & 128) != 0) {
    value += 1;
    if (value == 0 || (value >> 57) != 0 || at >= bytes.size()) return std::nullopt;
    c = static_cast<unsigned char>(bytes[at++]);
    value = (value << 7) + (c & 127);
  }
  return std::pair{value, at};
}

// The longest path an index entry may name here; git's paths are the system's, far shorter.
constexpr std::size_t kMaxIndexName = 64 * 1024;

}  // namespace

IndexRead read_index(std::uint64_t size, std::size_t hex_length, const ReadAt& read_at, const IndexEntryVisit& visit) {
  const auto fault = [](std::string why) { return IndexRead{std::nullopt, std::move(why)}; };
  FileWindow file(size, read_at);
  const auto header = file.bytes(0, 12);
  if (!header) return fault("an index too short for its header");
  if (auto wrong = index_fault(*header, size, hex_length)) return fault(std::move(*wrong));
  IndexLayout layout;
  layout.version = big_endian_32(*header, 4);
  layout.count = big_endian_32(*header, 8);
  const std::size_t hash_bytes = hex_length / 2;
  const std::uint64_t end = size - hash_bytes;    // the index's own checksum follows its last extension
  const std::size_t fixed = 40 + hash_bytes + 2;  // stat data, object id, flags
  IndexEntry entry;
  std::string previous;
  std::uint64_t at = 12;
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    const auto fixed_part = file.bytes(at, fixed);
    if (!fixed_part || at + fixed > end) return fault("an index entry that runs past the entries");
    entry.mode = big_endian_32(*fixed_part, 24);
    entry.object_id.assign(fixed_part->substr(40, hash_bytes));
    const std::uint16_t flags = big_endian_16(*fixed_part, 40 + hash_bytes);
    entry.stage = (flags >> 12) & 3;
    entry.skip_worktree = false;
    entry.intent_to_add = false;
    std::size_t head = fixed;
    if ((flags & 0x4000) != 0) {
      if (layout.version < 3) return fault("an index entry with extended flags before version 3");
      const auto extended = file.bytes(at + fixed, 2);
      if (!extended) return fault("an index entry that runs past the entries");
      const std::uint16_t more = big_endian_16(*extended, 0);
      // git stops at an extended flag it does not know.
      if ((more & ~0x6000) != 0) return fault("an index entry with flags git does not know");
      entry.skip_worktree = (more & 0x4000) != 0;
      entry.intent_to_add = (more & 0x2000) != 0;
      head += 2;
    }
    if (layout.version == 4) {
      // The name is the previous one less its last `strip` bytes, then what follows up to a NUL.
      const auto number =
          file.bytes(at + head, static_cast<std::size_t>(std::min<std::uint64_t>(16, size - at - head)));
      const auto strip = number ? git_varint(*number) : std::nullopt;
      if (!strip || strip->first > previous.size()) return fault("an index entry with a malformed name");
      const auto rest = file.up_to_nul(at + head + strip->second, kMaxIndexName);
      if (!rest) return fault("an index entry whose name does not end");
      entry.path = previous.substr(0, previous.size() - static_cast<std::size_t>(strip->first));
      entry.path += *rest;
      at += head + strip->second + rest->size() + 1;
    } else {
      std::size_t length = flags & 0x0FFF;
      std::optional<std::string_view> text;
      if (length == 0x0FFF) {
        text = file.up_to_nul(at + head, kMaxIndexName);
        if (text) length = text->size();
      } else {
        text = file.bytes(at + head, length);
      }
      if (!text) return fault("an index entry whose name does not end");
      entry.path.assign(*text);
      at += (head + length + 8) & ~std::uint64_t{7};
    }
    if (at > end || entry.path.size() > kMaxIndexName) return fault("an index entry that runs past the entries");
    if (visit) {
      if (auto wrong = visit(entry)) return fault(std::move(*wrong));
    }
    previous = entry.path;
  }
  layout.entries_end = at;
  while (end - at >= 8) {
    const auto extension = file.bytes(at, 8);
    if (!extension) return fault("an index extension that runs past the file");
    const std::uint32_t length = big_endian_32(*extension, 4);
    if (length > end - at - 8) return fault("an index extension that runs past the file");
    layout.extensions.push_back({std::string(extension->substr(0, 4)), at, length});
    at += 8 + length;
  }
  return {std::move(layout), {}};
}

IndexGitlinksRead index_gitlinks(std::uint64_t size, std::size_t hex_length, const ReadAt& read_at) {
  IndexGitlinks found;
  const IndexRead read =
      read_index(size, hex_length, read_at, [&](const IndexEntry& entry) -> std::optional<std::string> {
        if (entry.path == ".gitmodules") found.gitmodules = true;
        if ((entry.mode & 0170000) == 0160000 && (found.paths.empty() || found.paths.back() != entry.path)) {
          found.paths.push_back(entry.path);
        }
        return std::nullopt;
      });
  if (!read.layout) return {std::nullopt, read.fault};
  for (const IndexExtension& extension : read.layout->extensions) {
    if (extension.signature == "link") found.split = true;
  }
  return {std::move(found), {}};
}

namespace {

// One code point of UTF-8 from `pos` (moved past it), or nullopt where the bytes are not UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char first = byte(pos);
  std::size_t length = 1;
  char32_t point = first;
  if (first >= 0xF0 && first < 0xF5) {
    length = 4;
    point = first & 0x07;
  } else if (first >= 0xE0) {
    length = first < 0xF0 ? 3 : 0;
    point = first & 0x0F;
  } else if (first >= 0xC2) {
    length = 2;
    point = first & 0x1F;
  } else if (first >= 0x80) {
    length = 0;
  }
  if (length == 0 || pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(pos + i) & 0x3F);
  }
  pos += length;
  return point;
}

// The code points HFS+ ignores in a name, so that ".g\u200cit" opens ".git" there.
bool hfs_ignored(char32_t point) {
  return (point >= 0x200C && point <= 0x200F) || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x206A && point <= 0x206F) || point == 0xFEFF;
}

// A name as HFS+ compares it with git's own names: its ignored code points left out, ASCII in
// lower case, up to a byte that is not UTF-8 (where git stops comparing, as at the name's end).
std::string hfs_folded(std::string_view name) {
  std::string folded;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto point = next_code_point(name, pos);
    if (!point) break;
    if (hfs_ignored(*point)) continue;
    // Any other code point stands as one byte no name of git's holds.
    folded += *point > 127 ? '\x80' : ascii_lower(static_cast<char>(*point));
  }
  return folded;
}

// Whether HFS+ opens the name as `own` (".git", ".gitmodules"): git's is_hfs_dot_generic.
bool hfs_names(std::string_view name, std::string_view own) { return hfs_folded(name) == own; }

// Whether NTFS opens `name` (up to a "\" or ":") as ".git": ".git" or its short name "git~1" in
// any case, then only dots and spaces, which NTFS drops.
bool ntfs_dot_git(std::string_view name) {
  std::size_t at = 0;
  if (name.size() >= 4 && name[0] == '.' && ascii_iequals(name.substr(1, 3), "git")) {
    at = 4;
  } else if (name.size() >= 5 && ascii_iequals(name.substr(0, 3), "git") && name.substr(3, 2) == "~1") {
    at = 5;
  } else {
    return false;
  }
  for (; at < name.size(); ++at) {
    if (name[at] == '\\' || name[at] == ':') return true;
    if (name[at] != '.' && name[at] != ' ') return false;
  }
  return true;
}

// Whether a link's name is one of the files git reads from the work tree for its own settings
// (".gitmodules", ".gitattributes", ".gitignore", ".mailmap"), spelled as HFS+ or NTFS open it.
bool git_settings_file(std::string_view name) {
  std::string folded = hfs_folded(name);
  if (const std::size_t colon = folded.find(':'); colon != std::string::npos) folded.resize(colon);
  while (!folded.empty() && (folded.back() == '.' || folded.back() == ' ')) folded.pop_back();
  for (const std::string_view own : {".gitmodules", ".gitattributes", ".gitignore", ".mailmap"}) {
    if (folded == own) return true;
  }
  // NTFS's short names of those files, as git's is_ntfs_dot_generic knows them.
  for (const std::string_view shortname :
       {"gitmod~", "gi7eba~", "gitatt~", "gi7d29~", "gitign~", "gi250a~", "mailma~", "maba30~"}) {
    if (folded.size() > shortname.size() && folded.starts_with(shortname) &&
        is_ascii_digit(static_cast<unsigned char>(folded[shortname.size()]))) {
      return true;
    }
  }
  return false;
}

constexpr std::uint32_t kFolderMode = 0040000;
constexpr std::uint32_t kLinkMode = 0120000;

}  // namespace

std::optional<std::string> index_path_fault(std::string_view path, std::uint32_t mode) {
  if (path.empty()) return "an empty path";
  if (path.starts_with('/')) return "an absolute path";
  std::string_view rest = path;
  if (rest.ends_with('/')) {
    if (mode != kFolderMode) return "a path that ends in \"/\"";
    rest.remove_suffix(1);
  }
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty()) return "a path with an empty name";
    if (name == "." || name == "..") return "a path with a \"" + std::string(name) + "\" name";
    bool dot_git = hfs_names(name, ".git") || ntfs_dot_git(name);
    for (std::size_t back = name.find('\\'); !dot_git && back != std::string_view::npos;
         back = name.find('\\', back + 1)) {
      dot_git = ntfs_dot_git(name.substr(back + 1));
    }
    if (dot_git) return "a path through \".git\", which git never checks out";
    if (mode == kLinkMode && git_settings_file(name))
      return "a link in place of a file git reads its own settings from";
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> index_entry_fault(const IndexEntry& entry, const IndexEntry* previous) {
  if (auto fault = index_path_fault(entry.path, entry.mode)) return "an index entry with " + *fault;
  switch (entry.mode) {
    case 0100644:
    case 0100755:
    case kLinkMode:
    case 0160000:
      break;
    case kFolderMode:
      if (entry.skip_worktree && entry.path.ends_with('/') && entry.stage == 0) break;
      return "an index entry for a folder that is not a sparse folder entry";
    default:
      return "an index entry with a mode git does not write";
  }
  if (previous != nullptr) {
    const int order = previous->path.compare(entry.path);
    if (order > 0) return "index entries out of git's order";
    if (order == 0 && (previous->stage == 0 || previous->stage >= entry.stage)) {
      return "an index with the same path twice";
    }
  }
  return std::nullopt;
}

namespace {

struct HashContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The resolve-undo extension: for each path git resolved, NUL-ended, three modes in octal text,
// each NUL-ended, then the raw object id of each stage whose mode is not 0.
std::optional<std::string> resolve_undo_fault(std::string_view body, std::size_t hash_bytes) {
  std::size_t at = 0;
  const auto text = [&]() -> std::optional<std::string_view> {
    const std::size_t nul = body.find('\0', at);
    if (nul == std::string_view::npos) return std::nullopt;
    const std::string_view found = body.substr(at, nul - at);
    at = nul + 1;
    return found;
  };
  while (at < body.size()) {
    const auto path = text();
    if (!path) return "a resolve-undo record that does not end";
    std::size_t ids = 0;
    std::uint32_t kept_mode = 0;
    for (int stage = 0; stage < 3; ++stage) {
      const auto mode = text();
      if (!mode || mode->empty() || mode->size() > 7 ||
          !std::all_of(mode->begin(), mode->end(), [](char c) { return c >= '0' && c <= '7'; })) {
        return "a resolve-undo record git cannot read";
      }
      std::uint32_t value = 0;
      for (const char c : *mode) value = value * 8 + static_cast<std::uint32_t>(c - '0');
      if (value != 0) {
        ++ids;
        kept_mode = value;
      }
    }
    if (auto fault = index_path_fault(*path, kept_mode)) return "a resolve-undo record with " + *fault;
    if (body.size() - at < ids * hash_bytes) return "a resolve-undo record that does not end";
    at += ids * hash_bytes;
  }
  return std::nullopt;
}

}  // namespace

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

IndexRead judged_index(std::string_view bytes, std::size_t hex_length) {
  const auto fault = [](std::string why) { return IndexRead{std::nullopt, std::move(why)}; };
  const std::size_t hash_bytes = hex_length / 2;
  IndexEntry previous;
  bool first = true;
  bool folders = false;
  const ReadAt read_at = [&](std::uint64_t offset, char* into, std::size_t n) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(n, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, count, into);
    return count;
  };
  IndexRead read = read_index(bytes.size(), hex_length, read_at, [&](const IndexEntry& entry) {
    auto wrong = index_entry_fault(entry, first ? nullptr : &previous);
    if (wrong) wrong = *wrong + " (" + entry.path.substr(0, 200) + ")";
    folders = folders || entry.mode == kFolderMode;
    previous = entry;
    first = false;
    return wrong;
  });
  if (!read.layout) return read;
  bool sparse = false;
  for (const IndexExtension& extension : read.layout->extensions) {
    const std::string_view signature = extension.signature;
    if (signature == "link") return fault("a split index, whose entries live in another file");
    if (signature == "sdir") {
      sparse = true;
    } else if (signature == "REUC") {
      if (auto wrong = resolve_undo_fault(bytes.substr(extension.offset + 8, extension.length), hash_bytes)) {
        return fault(std::move(*wrong));
      }
    } else if (signature.empty() || signature[0] < 'A' || signature[0] > 'Z') {
      // git skips an extension whose signature starts with a capital; any other it must read.
      return fault("an index extension git does not know");
    }
  }
  if (folders && !sparse) return fault("a sparse folder entry in an index that is not sparse");
  const std::string_view stored = bytes.substr(bytes.size() - hash_bytes);
  if (stored != std::string(hash_bytes, '\0') &&
      stored != object_format_hash(bytes.substr(0, bytes.size() - hash_bytes), hex_length)) {
    return fault("an index whose checksum does not match it");
  }
  return read;
}

std::string rewritten_index(std::string_view bytes, const IndexLayout& layout, std::size_t hex_length) {
  std::string written(bytes.substr(0, layout.entries_end));
  for (const IndexExtension& extension : layout.extensions) {
    if (extension.signature == "REUC" || extension.signature == "sdir") {
      written.append(bytes.substr(extension.offset, 8 + std::size_t{extension.length}));
    }
  }
  written += object_format_hash(written, hex_length);
  return written;
}

bool git_cache_path(std::string_view path) {
  if (path == "objects/info/packs" || path == "objects/info/commit-graph" ||
      path.starts_with("objects/info/commit-graphs/")) {
    return true;
  }
  if (!path.starts_with("objects/pack/")) return false;
  const std::string_view name = path.substr(13);
  return name.starts_with("multi-pack-index") || name.ends_with(".bitmap") || name.ends_with(".rev");
}

std::optional<std::string> pack_header_fault(std::string_view head, std::uint64_t size, std::size_t hex_length) {
  if (head.size() < 12 || size < 12) return "a pack too short for its header";
  if (!head.starts_with("PACK")) return "a pack without its signature";
  const std::uint32_t version = big_endian_32(head, 4);
  if (version != 2 && version != 3) return "a pack of a version git does not read";
  // Each object takes a byte of type and size and a compressed stream of at least two more.
  const std::uint64_t objects = big_endian_32(head, 8);
  const std::uint64_t hash_bytes = hex_length / 2;
  if (size < 12 + hash_bytes || (size - 12 - hash_bytes) / 3 < objects) {
    return "a pack that counts more objects than it holds";
  }
  return std::nullopt;
}

std::optional<std::string> pack_index_names(std::string_view bytes, std::size_t hex_length) {
  const std::size_t hash_bytes = hex_length / 2;
  const bool version_2 = bytes.starts_with("\377tOc");
  const std::size_t fanout = version_2 ? 8 : 0;
  if (version_2 && (bytes.size() < 8 || big_endian_32(bytes, 4) != 2)) return std::nullopt;
  if (bytes.size() < fanout + 1024) return std::nullopt;
  const std::uint64_t count = big_endian_32(bytes, fanout + 1020);
  // Each object: its id, then (version 2) its checksum and offset, or (version 1) its offset first.
  const std::size_t each = hash_bytes + (version_2 ? 8 : 4);
  if ((bytes.size() - fanout - 1024 - 2 * hash_bytes) / each < count || bytes.size() < fanout + 1024 + 2 * hash_bytes) {
    return std::nullopt;
  }
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t up_to = big_endian_32(bytes, fanout + 4 * i);
    if (up_to < last) return std::nullopt;
    last = up_to;
  }
  const std::size_t table = fanout + 1024;
  if (version_2) return std::string(bytes.substr(table, count * hash_bytes));
  std::string names;
  names.reserve(count * hash_bytes);
  for (std::uint64_t i = 0; i < count; ++i) names.append(bytes.substr(table + i * each + 4, hash_bytes));
  return names;
}

bool own_merge_strategy(std::string_view name) {
  return name == "ort" || name == "recursive" || name == "resolve" || name == "octopus" || name == "ours" ||
         name == "subtree";
}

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
    if (number.ends_with('%')) number.remove_suffix(1);
    return decimal_digits(number, 9);
  }
  return false;
}

std::optional<std::vector<std::string>> single_quoted_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  const auto skip_blanks = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
  };
  skip_blanks();
  while (pos < text.size()) {
    std::string word;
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
    if (pos < text.size() && text[pos] != ' ' && text[pos] != '\n') return std::nullopt;
    words.push_back(std::move(word));
    skip_blanks();
  }
  return words;
}

bool decimal_line(std::string_view text) {
  const std::string_view number = without_line_feed(text);
  return decimal_digits(number, 9);
}

}  // namespace velkor::git
