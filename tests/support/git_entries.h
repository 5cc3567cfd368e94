// Entries of a git folder as the judge of contained git reads them, and indexes as git writes
// them, for the tests and the fuzz target that build change sets in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "git/change_set.h"
#include "git/formats.h"
#include "git/index_file.h"

namespace velkor::testing {

inline git::Entry file_entry(std::string bytes, std::uint32_t mode = 0644) {
  git::Entry entry;
  entry.type = git::Entry::Type::kFile;
  entry.mode = mode;
  entry.bytes = std::move(bytes);
  return entry;
}

// One entry of an index to write: its path, mode and object id (hex), stage and sparse flag.
struct IndexLine {
  std::string path;
  std::uint32_t mode = 0100644;
  std::string object_id = std::string(40, '1');
  unsigned stage = 0;
  bool skip_worktree = false;
};

inline void put_big_endian(std::string& bytes, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xff);
}

// An index's header and entries, then each extension (signature, length and body) and the checksum.
inline std::string with_extensions_and_checksum(std::string bytes,
                                                const std::vector<std::pair<std::string, std::string>>& extensions,
                                                std::size_t hex) {
  for (const auto& [signature, body] : extensions) {
    bytes += signature;
    put_big_endian(bytes, body.size(), 4);
    bytes += body;
  }
  return bytes + git::object_format_hash(bytes, hex);
}

// An index of version 2 (3 when an entry has extended flags) as git writes one: the entries in
// the order given, then `extensions` (each signature and body), then its checksum.
inline std::string index_bytes(const std::vector<IndexLine>& lines,
                               const std::vector<std::pair<std::string, std::string>>& extensions = {}) {
  bool extended = false;
  for (const IndexLine& line : lines) extended = extended || line.skip_worktree;
  const std::size_t hex = lines.empty() ? git::kSha1Hex : lines.front().object_id.size();
  std::string bytes = "DIRC";
  put_big_endian(bytes, extended ? 3 : 2, 4);
  put_big_endian(bytes, lines.size(), 4);
  for (const IndexLine& line : lines) {
    const std::size_t start = bytes.size();
    bytes.append(24, '\0');  // times, device and inode
    put_big_endian(bytes, line.mode, 4);
    bytes.append(12, '\0');  // user, group and size
    for (std::size_t i = 0; i + 1 < line.object_id.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(line.object_id.substr(i, 2), nullptr, 16));
    }
    put_big_endian(
        bytes, (line.skip_worktree ? 0x4000 : 0) | (line.stage << 12) | std::min<std::size_t>(line.path.size(), 0xFFF),
        2);
    if (line.skip_worktree) put_big_endian(bytes, 0x4000, 2);
    bytes += line.path;
    const std::size_t length = bytes.size() - start;
    bytes.append((length + 8) / 8 * 8 - length, '\0');
  }
  return with_extensions_and_checksum(std::move(bytes), extensions, hex);
}

// git's own varint of an index's version 4 names (varint.c's encode_varint).
inline std::string git_varint(std::uint64_t value) {
  std::string reversed(1, static_cast<char>(value & 127));
  while ((value >>= 7) != 0) reversed += static_cast<char>(128 | (--value & 127));
  return std::string(reversed.rbegin(), reversed.rend());
}

// An index of `version` (2, 3 or 4) holding `entries` as git writes them, every field as given:
// before version 4 each name padded with NULs to a multiple of 8 bytes, in version 4 each name
// the bytes it does not share with the one before, after the number of bytes to strip from that
// one. Then `extensions` and the checksum.
inline std::string encoded_index(const std::vector<git::IndexEntry>& entries, unsigned version,
                                 const std::vector<std::pair<std::string, std::string>>& extensions = {},
                                 std::size_t hex = git::kSha1Hex) {
  std::string bytes = "DIRC";
  put_big_endian(bytes, version, 4);
  put_big_endian(bytes, entries.size(), 4);
  std::string previous;
  for (const git::IndexEntry& entry : entries) {
    const std::size_t start = bytes.size();
    for (std::size_t i = 0; i < 6; ++i) put_big_endian(bytes, entry.stat[i], 4);
    put_big_endian(bytes, entry.mode, 4);
    for (std::size_t i = 6; i < 9; ++i) put_big_endian(bytes, entry.stat[i], 4);
    bytes += entry.object_id;
    const bool extended = entry.skip_worktree || entry.intent_to_add;
    put_big_endian(bytes,
                   (entry.assume_unchanged ? 0x8000 : 0) | (extended ? 0x4000 : 0) | (entry.stage << 12) |
                       std::min<std::size_t>(entry.path.size(), 0xFFF),
                   2);
    if (extended) put_big_endian(bytes, (entry.skip_worktree ? 0x4000 : 0) | (entry.intent_to_add ? 0x2000 : 0), 2);
    if (version == 4) {
      std::size_t common = 0;
      while (common < previous.size() && common < entry.path.size() && previous[common] == entry.path[common]) ++common;
      bytes += git_varint(previous.size() - common) + entry.path.substr(common) + '\0';
      previous = entry.path;
      continue;
    }
    bytes += entry.path;
    const std::size_t length = bytes.size() - start;
    bytes.append((length + 8) / 8 * 8 - length, '\0');
  }
  return with_extensions_and_checksum(std::move(bytes), extensions, hex);
}

// Whether two entries read from indexes are the same entry: every field git keeps of it.
inline bool same_index_entry(const git::IndexEntry& a, const git::IndexEntry& b) {
  return a.path == b.path && a.mode == b.mode && a.object_id == b.object_id && a.stage == b.stage &&
         a.skip_worktree == b.skip_worktree && a.intent_to_add == b.intent_to_add &&
         a.assume_unchanged == b.assume_unchanged && a.stat == b.stat;
}

inline bool same_index_entries(const std::vector<git::IndexEntry>& a, const std::vector<git::IndexEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_index_entry);
}

// A version 4 index of two entries that a reader taking each name up to its NUL reads as
// `shown` and "b.txt" (both of the object `id`), and git, which takes the length in the flags,
// as `shown` (its name running past its NUL) and `hidden` (of `hidden_mode` and `hidden_id`):
// git's second entry lies where the other reader sees an optional extension ("Zhid"). Its
// checksum is index.skipHash's zeros.
inline std::string hiding_index(const std::string& shown, const std::string& id, const std::string& hidden,
                                std::uint32_t hidden_mode, const std::string& hidden_id) {
  const auto fixed = [](std::uint32_t ctime, std::uint32_t ctime_ns, std::uint32_t mode, const std::string& hex,
                        std::size_t flags) {
    std::string bytes;
    put_big_endian(bytes, ctime, 4);
    put_big_endian(bytes, ctime_ns, 4);
    bytes.append(16, '\0');
    put_big_endian(bytes, mode, 4);
    bytes.append(12, '\0');
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    put_big_endian(bytes, flags, 2);
    return bytes;
  };
  const std::string second = fixed(0, 0, 0100644, id, 5) + git_varint(shown.size()) + "b.txt" + '\0';
  const std::string own = shown + '\0' + second;
  const std::size_t length = own.size() - 1;  // up to the second entry's NUL, which git takes for this one's
  std::string bytes = "DIRC";
  put_big_endian(bytes, 4, 4);
  put_big_endian(bytes, 2, 4);
  bytes += fixed(0, 0, 0100644, id, length) + git_varint(0) + own;
  const std::string tail = git_varint(length) + hidden + '\0';
  bytes +=
      fixed(0x5a686964, static_cast<std::uint32_t>(62 + tail.size() - 8), hidden_mode, hidden_id, hidden.size()) + tail;
  return bytes + std::string(20, '\0');
}

}  // namespace velkor::testing
