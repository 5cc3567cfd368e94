#include "git/index_file.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/text.h"

namespace velkor::git {
namespace {

std::uint32_t index_be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<std::string> index_fault(std::string_view head, std::uint64_t size, std::size_t hex_length) {
  if (head.size() < 12 || size < 12) return "an index too short for its header";
  if (!head.starts_with("DIRC")) return "an index without its signature";
  const std::uint32_t version = index_be32(head, 4);
  if (version < 2 || version > 4) return "an index of a version git does not read";
  const std::uint64_t entries = index_be32(head, 8);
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

  std::uint64_t size() const { return size_; }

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

namespace {

// The bits of an entry's flags (a 16-bit word), and of its extended flags (a second word, from
// version 3 on), as git reads them.
constexpr std::uint16_t kAssumeValid = 0x8000;
constexpr std::uint16_t kExtendedFlags = 0x4000;
constexpr std::uint16_t kNameLength = 0x0FFF;
constexpr std::uint16_t kSkipWorktree = 0x4000;
constexpr std::uint16_t kIntentToAdd = 0x2000;

// Where the entry read ends (the next begins), or why it is not one git reads.
struct EntryEnd {
  std::uint64_t next = 0;
  std::string fault;
};

EntryEnd entry_fault(std::string why) { return {0, std::move(why)}; }

// The `length` bytes of a name from `at`, which git copies with the byte after them: that byte must
// be the name's NUL, and no NUL may come before it (git would hold a name that ends early).
std::optional<std::string> name_of_length(FileWindow& file, std::uint64_t at, std::size_t length,
                                          std::string_view& name) {
  const auto text = file.bytes(at, length + 1);
  if (!text) return "an index entry whose name does not end";
  if (text->back() != '\0') return "an index entry whose name does not end where its flags say";
  if (text->find('\0') != length) return "an index entry whose name holds a NUL";
  name = text->substr(0, length);
  return std::nullopt;
}

// The name of a version 2 or 3 entry from `at`, and where the entry ends: names are padded with
// NULs to a multiple of 8 bytes from the entry's start (`head` bytes before the name).
EntryEnd read_plain_name(FileWindow& file, std::uint64_t start, std::size_t head, std::size_t length,
                         IndexEntry& entry) {
  std::string_view name;
  if (length == kNameLength) {
    // A name of 0xFFF bytes or more: git takes it up to its NUL.
    const auto text = file.up_to_nul(start + head, kMaxIndexName);
    if (!text) return entry_fault("an index entry whose name does not end");
    name = *text;
  } else if (auto wrong = name_of_length(file, start + head, length, name)) {
    return entry_fault(std::move(*wrong));
  }
  entry.path.assign(name);
  entry.shared = 0;
  return {start + ((head + name.size() + 8) & ~std::uint64_t{7}), {}};
}

// The name of a version 4 entry: the previous entry's name less the bytes a varint strips, then
// the entry's own bytes and a NUL. The whole name is as long as the flags say (0xFFF: up to the
// NUL); the first entry takes nothing from before, whatever its number says, as in git.
EntryEnd read_prefixed_name(FileWindow& file, std::uint64_t at, std::size_t length, const std::string* previous,
                            IndexEntry& entry) {
  const auto number = file.bytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(16, file.size() - at)));
  const auto strip = number ? git_varint(*number) : std::nullopt;
  if (!strip) return entry_fault("an index entry with a malformed name");
  std::size_t shared = 0;
  if (previous != nullptr) {
    if (strip->first > previous->size()) return entry_fault("an index entry with a malformed name");
    shared = previous->size() - static_cast<std::size_t>(strip->first);
  }
  const std::uint64_t own_at = at + strip->second;
  std::string_view own;
  if (length == kNameLength) {
    const auto text = file.up_to_nul(own_at, kMaxIndexName);
    if (!text) return entry_fault("an index entry whose name does not end");
    own = *text;
  } else if (length < shared) {
    return entry_fault("an index entry whose name is shorter than what it takes from the one before");
  } else if (auto wrong = name_of_length(file, own_at, length - shared, own)) {
    return entry_fault(std::move(*wrong));
  }
  entry.path.assign(previous != nullptr ? previous->substr(0, shared) : std::string());
  entry.path += own;
  entry.shared = shared;
  return {own_at + own.size() + 1, {}};
}

// The entry from `at`: its stat data, mode, object id and flags, then its name.
EntryEnd read_one_entry(FileWindow& file, std::uint32_t version, std::size_t hash_bytes, std::uint64_t at,
                        const std::string* previous, IndexEntry& entry) {
  const std::size_t fixed = 40 + hash_bytes + 2;  // stat data, object id, flags
  const auto part = file.bytes(at, fixed);
  if (!part) return entry_fault("an index entry that runs past the entries");
  constexpr std::array<std::size_t, 9> kStatAt = {0, 4, 8, 12, 16, 20, 28, 32, 36};
  for (std::size_t i = 0; i < kStatAt.size(); ++i) entry.stat[i] = index_be32(*part, kStatAt[i]);
  entry.mode = index_be32(*part, 24);
  entry.object_id.assign(part->substr(40, hash_bytes));
  const std::uint16_t flags = big_endian_16(*part, 40 + hash_bytes);
  entry.offset = at;
  entry.stage = (flags >> 12) & 3;
  entry.assume_unchanged = (flags & kAssumeValid) != 0;
  entry.skip_worktree = false;
  entry.intent_to_add = false;
  std::size_t head = fixed;
  if ((flags & kExtendedFlags) != 0) {
    if (version < 3) return entry_fault("an index entry with extended flags before version 3");
    const auto extended = file.bytes(at + fixed, 2);
    if (!extended) return entry_fault("an index entry that runs past the entries");
    const std::uint16_t more = big_endian_16(*extended, 0);
    // git stops at an extended flag it does not know.
    if ((more & ~(kSkipWorktree | kIntentToAdd)) != 0)
      return entry_fault("an index entry with flags git does not know");
    entry.skip_worktree = (more & kSkipWorktree) != 0;
    entry.intent_to_add = (more & kIntentToAdd) != 0;
    head += 2;
  }
  const std::size_t length = flags & kNameLength;
  if (version == 4) return read_prefixed_name(file, at + head, length, previous, entry);
  return read_plain_name(file, at, head, length, entry);
}

}  // namespace

IndexRead read_index(std::uint64_t size, std::size_t hex_length, const ReadAt& read_at, const IndexEntryVisit& visit) {
  const auto fault = [](std::string why) { return IndexRead{std::nullopt, std::move(why)}; };
  FileWindow file(size, read_at);
  const auto header = file.bytes(0, 12);
  if (!header) return fault("an index too short for its header");
  if (auto wrong = index_fault(*header, size, hex_length)) return fault(std::move(*wrong));
  IndexLayout layout;
  layout.version = index_be32(*header, 4);
  layout.count = index_be32(*header, 8);
  const std::uint64_t end = size - hex_length / 2;  // the index's own checksum follows its last extension
  IndexEntry entry;
  std::string previous;
  std::uint64_t at = 12;
  for (std::uint32_t i = 0; i < layout.count; ++i) {
    const EntryEnd read = read_one_entry(file, layout.version, hex_length / 2, at, i == 0 ? nullptr : &previous, entry);
    if (!read.fault.empty()) return fault(read.fault);
    at = read.next;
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
    const std::uint32_t length = index_be32(*extension, 4);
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

void put_big_endian(std::string& out, std::uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The resolve-undo extension as git reads it: for each path git resolved, the path and three modes
// in octal text, each NUL-ended, then the raw object id of each side whose mode is not 0. git
// reads a record only when something follows each of its texts, and keeps its paths sorted, each
// once; a mode here is one an entry may have.
std::optional<std::string> read_resolve_undo(std::string_view body, std::size_t hash_bytes,
                                             std::vector<ResolveUndo>& records) {
  std::size_t at = 0;
  const auto text = [&]() -> std::optional<std::string_view> {
    const std::size_t nul = body.find('\0', at);
    if (nul == std::string_view::npos || nul + 1 >= body.size()) return std::nullopt;
    const std::string_view found = body.substr(at, nul - at);
    at = nul + 1;
    return found;
  };
  while (at < body.size()) {
    const auto path = text();
    if (!path) return "a resolve-undo record that does not end";
    ResolveUndo record{std::string(*path), {}, {}};
    std::uint32_t kept_mode = 0;
    for (std::uint32_t& mode : record.modes) {
      const auto digits = text();
      if (!digits || digits->empty() || digits->size() > 7 ||
          !std::all_of(digits->begin(), digits->end(), [](char c) { return c >= '0' && c <= '7'; })) {
        return "a resolve-undo record git cannot read";
      }
      for (const char c : *digits) mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
      if (mode != 0) kept_mode = mode;
    }
    for (std::size_t side = 0; side < 3; ++side) {
      if (record.modes[side] == 0) continue;
      if (body.size() - at < hash_bytes) return "a resolve-undo record that does not end";
      record.ids[side].assign(body.substr(at, hash_bytes));
      at += hash_bytes;
      const std::uint32_t mode = record.modes[side];
      if (mode != 0100644 && mode != 0100755 && mode != kLinkMode && mode != 0160000) {
        return "a resolve-undo record with a mode git does not write";
      }
    }
    if (auto fault = index_path_fault(record.path, kept_mode)) return "a resolve-undo record with " + *fault;
    if (!records.empty() && records.back().path >= record.path) return "resolve-undo records out of git's order";
    records.push_back(std::move(record));
  }
  return std::nullopt;
}

// The end-of-entries extension ("EOIE"), which git finds by its place just before the checksum
// and, where it reads the index on several threads, takes the extensions from the offset it
// names: that offset must be where the entries end as read one after another, and the extension
// the last one.
std::optional<std::string> end_of_entries_fault(std::string_view bytes, const IndexLayout& layout,
                                                std::size_t hash_bytes) {
  constexpr std::size_t kEoieWhole = 8 + 4 + 20;  // head, offset, a sha1 of the extensions' heads
  const bool last = !layout.extensions.empty() && layout.extensions.back().signature == "EOIE";
  if (bytes.size() >= 12 + kEoieWhole + hash_bytes) {
    const std::string_view place = bytes.substr(bytes.size() - hash_bytes - kEoieWhole, kEoieWhole);
    const bool spelled = place.starts_with("EOIE") && index_be32(place, 4) == kEoieWhole - 8;
    if (spelled && (!last || layout.extensions.back().offset != bytes.size() - hash_bytes - kEoieWhole)) {
      return "an end-of-entries extension inside another";
    }
  }
  for (std::size_t i = 0; i < layout.extensions.size(); ++i) {
    const IndexExtension& extension = layout.extensions[i];
    if (extension.signature != "EOIE") continue;
    if (i + 1 != layout.extensions.size() || extension.length != kEoieWhole - 8 ||
        index_be32(bytes, extension.offset + 8) != layout.entries_end) {
      return "an end-of-entries extension that does not name where the entries end";
    }
  }
  return std::nullopt;
}

// The entry offset table ("IEOT"): blocks of entries, each by its offset and count, which git
// reads on threads of their own, each block's first name in version 4 taking nothing from the
// entry before. Each block must begin where an entry begins as read one after another, the
// blocks in order and covering every entry once.
std::optional<std::string> offset_table_fault(std::string_view body, const JudgedIndex& judged) {
  const std::string fault = "an entry offset table that does not match the entries";
  if (body.size() < 4 || index_be32(body, 0) != 1 || (body.size() - 4) % 8 != 0) return fault;
  std::uint64_t first = 0;
  for (std::size_t at = 4; at < body.size(); at += 8) {
    const std::uint32_t offset = index_be32(body, at);
    const std::uint64_t count = index_be32(body, at + 4);
    if (first >= judged.entries.size() || count > judged.entries.size() - first) return fault;
    const IndexEntry& begins = judged.entries[first];
    if (begins.offset != offset || begins.shared != 0) return fault;
    first += count;
  }
  if (first != judged.entries.size()) return fault;
  return std::nullopt;
}

constexpr std::string_view kSplitIndexFault = "a split index, whose entries live in another file";

// Each extension of a judged index: those with meaning read, the offset tables checked, the caches
// git rebuilds passed over, the split index and one git must read but does not know refused.
std::optional<std::string> extensions_fault(std::string_view bytes, std::size_t hash_bytes, JudgedIndex& judged) {
  const IndexLayout& layout = *judged.layout;
  if (auto wrong = end_of_entries_fault(bytes, layout, hash_bytes)) return wrong;
  for (const IndexExtension& extension : layout.extensions) {
    const std::string_view signature = extension.signature;
    const std::string_view body = bytes.substr(extension.offset + 8, extension.length);
    if (signature == "link") return std::string(kSplitIndexFault);
    if (signature == "sdir") {
      judged.sparse = true;
    } else if (signature == "REUC") {
      if (auto wrong = read_resolve_undo(body, hash_bytes, judged.resolve_undo)) return wrong;
    } else if (signature == "IEOT") {
      if (auto wrong = offset_table_fault(body, judged)) return wrong;
    } else if (signature.empty() || signature[0] < 'A' || signature[0] > 'Z') {
      // git passes over an extension whose signature starts with a capital (the cached trees
      // "TREE", the untracked cache "UNTR", the monitor's "FSMN" among them); any other it must read.
      return "an index extension git does not know";
    }
  }
  return std::nullopt;
}

}  // namespace

JudgedIndex judged_index(std::string_view bytes, std::size_t hex_length) {
  const std::size_t hash_bytes = hex_length / 2;
  JudgedIndex judged;
  bool folders = false;
  const ReadAt read_at = [&](std::uint64_t offset, char* into, std::size_t n) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(n, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, count, into);
    return count;
  };
  // An entry git would not write is refused, but only once the whole file is read: a split index
  // names the entries it replaces with empty names, and is refused for being split.
  std::string entry_wrong;
  IndexRead read =
      read_index(bytes.size(), hex_length, read_at, [&](const IndexEntry& entry) -> std::optional<std::string> {
        if (entry_wrong.empty()) {
          if (auto wrong = index_entry_fault(entry, judged.entries.empty() ? nullptr : &judged.entries.back())) {
            entry_wrong = *wrong + " (" + entry.path.substr(0, 200) + ")";
          }
        }
        folders = folders || entry.mode == kFolderMode;
        judged.entries.push_back(entry);
        return std::nullopt;
      });
  const auto refused = [&](std::string why) {
    judged.layout.reset();
    judged.fault = std::move(why);
    judged.entries.clear();
    judged.resolve_undo.clear();
    return std::move(judged);
  };
  if (!read.layout) return refused(std::move(read.fault));
  const auto split = std::ranges::find(read.layout->extensions, "link", &IndexExtension::signature);
  if (split != read.layout->extensions.end()) return refused(std::string(kSplitIndexFault));
  if (!entry_wrong.empty()) return refused(std::move(entry_wrong));
  judged.layout = std::move(read.layout);
  if (auto wrong = extensions_fault(bytes, hash_bytes, judged)) return refused(std::move(*wrong));
  if (folders && !judged.sparse) return refused("a sparse folder entry in an index that is not sparse");
  const std::string_view stored = bytes.substr(bytes.size() - hash_bytes);
  if (stored != std::string(hash_bytes, '\0') &&
      stored != object_format_hash(bytes.substr(0, bytes.size() - hash_bytes), hex_length)) {
    return refused("an index whose checksum does not match it");
  }
  return judged;
}

namespace {

void write_entry(std::string& out, const IndexEntry& entry, bool extended) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < 6; ++i) put_big_endian(out, entry.stat[i], 4);
  put_big_endian(out, entry.mode, 4);
  for (std::size_t i = 6; i < entry.stat.size(); ++i) put_big_endian(out, entry.stat[i], 4);
  out += entry.object_id;
  const bool more = entry.skip_worktree || entry.intent_to_add;
  const std::size_t length = std::min<std::size_t>(entry.path.size(), kNameLength);
  put_big_endian(out,
                 (entry.assume_unchanged ? kAssumeValid : 0u) | (more ? kExtendedFlags : 0u) | (entry.stage << 12) |
                     static_cast<std::uint32_t>(length),
                 2);
  if (extended && more) {
    put_big_endian(out, (entry.skip_worktree ? kSkipWorktree : 0u) | (entry.intent_to_add ? kIntentToAdd : 0u), 2);
  }
  out += entry.path;
  const std::size_t written = out.size() - start;
  out.append((written + 8) / 8 * 8 - written, '\0');
}

void write_extension(std::string& out, std::string_view signature, std::string_view body) {
  out += signature;
  put_big_endian(out, static_cast<std::uint32_t>(body.size()), 4);
  out += body;
}

}  // namespace

std::string written_index(const JudgedIndex& judged, std::size_t hex_length) {
  const bool extended = std::any_of(judged.entries.begin(), judged.entries.end(),
                                    [](const IndexEntry& entry) { return entry.skip_worktree || entry.intent_to_add; });
  std::string out = "DIRC";
  put_big_endian(out, extended ? 3 : 2, 4);
  put_big_endian(out, static_cast<std::uint32_t>(judged.entries.size()), 4);
  for (const IndexEntry& entry : judged.entries) write_entry(out, entry, extended);
  if (!judged.resolve_undo.empty()) {
    std::string body;
    for (const ResolveUndo& record : judged.resolve_undo) {
      body += record.path;
      body += '\0';
      for (const std::uint32_t mode : record.modes) {
        std::array<char, 16> octal{};
        std::snprintf(octal.data(), octal.size(), "%o", mode);
        body += octal.data();
        body += '\0';
      }
      for (std::size_t side = 0; side < 3; ++side) {
        if (record.modes[side] != 0) body += record.ids[side];
      }
    }
    write_extension(out, "REUC", body);
  }
  if (judged.sparse) write_extension(out, "sdir", "");
  return out + object_format_hash(out, hex_length);
}

namespace {

// The flags git keeps on disk, as "ls-files --debug" shows them: assume-valid, extended, the
// stage, intent-to-add and skip-worktree; the others live only in git's memory.
constexpr std::uint32_t kFlagsOnDisk = 0xF000u | (1u << 29) | (1u << 30);

std::string hex_text(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : raw) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

std::string debug_lines(const std::array<std::uint32_t, 9>& s, std::uint32_t flags) {
  std::array<char, 256> text{};
  std::snprintf(text.data(), text.size(),
                "  ctime: %u:%u\n  mtime: %u:%u\n  dev: %u\tino: %u\n  uid: %u\tgid: %u\n  size: %u\tflags: %x\n", s[0],
                s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], flags);
  return text.data();
}

// One entry as "ls-files --stage --debug -z" prints it, with the flags git keeps on disk.
std::string listed_entry(const IndexEntry& entry) {
  std::array<char, 32> head{};
  std::snprintf(head.data(), head.size(), "%06o ", entry.mode);
  const std::uint32_t flags = (entry.assume_unchanged ? kAssumeValid : 0u) | (entry.stage << 12) |
                              (entry.skip_worktree || entry.intent_to_add ? kExtendedFlags : 0u) |
                              (entry.intent_to_add ? 1u << 29 : 0u) | (entry.skip_worktree ? 1u << 30 : 0u);
  return head.data() + hex_text(entry.object_id) + " " + std::to_string(entry.stage) + "\t" + entry.path + '\0' +
         debug_lines(entry.stat, flags);
}

// The next entry git listed from `pos`: its line and path to the NUL, then five lines of debug.
std::optional<std::string_view> next_listed(std::string_view listing, std::size_t& pos) {
  std::size_t end = listing.find('\0', pos);
  for (int line = 0; line < 5 && end != std::string_view::npos; ++line) end = listing.find('\n', end + 1);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view record = listing.substr(pos, end + 1 - pos);
  pos = end + 1;
  return record;
}

// git's record with only the flags it keeps on disk.
std::optional<std::string> on_disk_flags(std::string_view record) {
  const std::size_t at = record.rfind("flags: ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = record.substr(at + 7, record.size() - at - 8);
  std::uint32_t flags = 0;
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  for (const char c : digits) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (digit < 0) return std::nullopt;
    flags = (flags << 4) | static_cast<std::uint32_t>(digit);
  }
  std::array<char, 16> masked{};
  std::snprintf(masked.data(), masked.size(), "%x\n", flags & kFlagsOnDisk);
  return std::string(record.substr(0, at + 7)) + masked.data();
}

}  // namespace

std::optional<std::string> listing_difference(const std::vector<IndexEntry>& entries, std::string_view listing) {
  std::size_t pos = 0;
  for (const IndexEntry& entry : entries) {
    const std::string shown = entry.path.substr(0, 200);
    const auto record = next_listed(listing, pos);
    if (!record) return "git lists no entry for " + shown;
    const auto theirs = on_disk_flags(*record);
    if (!theirs || *theirs != listed_entry(entry)) return "git reads the entry " + shown + " otherwise";
  }
  if (pos != listing.size()) return "git reads entries the host does not";
  return std::nullopt;
}

}  // namespace velkor::git
