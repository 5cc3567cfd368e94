#include "git/formats.h"

#include <algorithm>
#include <array>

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
    if (!ref.starts_with("refs/") || !valid_ref_name(ref)) return "a todo update-ref that names no ref under refs/";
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

IndexGitlinksRead index_gitlinks(std::uint64_t size, std::size_t hex_length, const ReadAt& read_at) {
  const auto fault = [](std::string why) { return IndexGitlinksRead{std::nullopt, std::move(why)}; };
  FileWindow file(size, read_at);
  const auto header = file.bytes(0, 12);
  if (!header) return fault("an index too short for its header");
  if (auto wrong = index_fault(*header, size, hex_length)) return fault(std::move(*wrong));
  const std::uint32_t version = big_endian_32(*header, 4);
  const std::uint32_t count = big_endian_32(*header, 8);
  const std::size_t hash_bytes = hex_length / 2;
  const std::uint64_t end = size - hash_bytes;    // the index's own checksum follows its last extension
  const std::size_t fixed = 40 + hash_bytes + 2;  // stat data, object id, flags
  IndexGitlinks found;
  std::string previous;
  std::uint64_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = file.bytes(at, fixed);
    if (!entry || at + fixed > end) return fault("an index entry that runs past the entries");
    const std::uint32_t mode = big_endian_32(*entry, 24);
    const std::uint16_t flags = big_endian_16(*entry, 40 + hash_bytes);
    const std::size_t head = fixed + (version >= 3 && (flags & 0x4000) != 0 ? 2 : 0);
    std::string name;
    if (version == 4) {
      // The name is the previous one less its last `strip` bytes, then what follows up to a NUL.
      const auto number =
          file.bytes(at + head, static_cast<std::size_t>(std::min<std::uint64_t>(16, size - at - head)));
      const auto strip = number ? git_varint(*number) : std::nullopt;
      if (!strip || strip->first > previous.size()) return fault("an index entry with a malformed name");
      const auto rest = file.up_to_nul(at + head + strip->second, kMaxIndexName);
      if (!rest) return fault("an index entry whose name does not end");
      name = previous.substr(0, previous.size() - static_cast<std::size_t>(strip->first));
      name += *rest;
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
      name = std::string(*text);
      at += (head + length + 8) & ~std::uint64_t{7};
    }
    if (at > end || name.size() > kMaxIndexName) return fault("an index entry that runs past the entries");
    if (name == ".gitmodules") found.gitmodules = true;
    if ((mode & 0170000) == 0160000 && (found.paths.empty() || found.paths.back() != name)) {
      found.paths.push_back(name);
    }
    previous = std::move(name);
  }
  while (end - at >= 8) {
    const auto extension = file.bytes(at, 8);
    if (!extension) return fault("an index extension that runs past the file");
    if (extension->starts_with("link")) found.split = true;
    const std::uint32_t length = big_endian_32(*extension, 4);
    if (length > end - at - 8) return fault("an index extension that runs past the file");
    at += 8 + length;
  }
  return {std::move(found), {}};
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
