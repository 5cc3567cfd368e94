// Entries of a git folder as the judge of contained git reads them, and indexes as git writes
// them, for the tests and the fuzz target that build change sets in memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "git/change_set.h"
#include "git/formats.h"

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
  for (const auto& [signature, body] : extensions) {
    bytes += signature;
    put_big_endian(bytes, body.size(), 4);
    bytes += body;
  }
  return bytes + git::object_format_hash(bytes, hex);
}

}  // namespace velkor::testing
