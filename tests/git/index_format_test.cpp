// The index read entry by entry as git reads it, in each version, and judged as git judges a path
// it checks out; the index the host writes from the judged entries (git/index_file.h); the caches
// git rebuilds itself, and the heads of packs and pack indexes (git/formats.h): pure readers,
// tested without a disk.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/formats.h"
#include "git/index_file.h"
#include "support/chunked_reads.h"
#include "support/git_entries.h"

namespace velkor::git {
namespace {

using testing::IndexLine;

TEST(GitIndexFormat, JudgesEachPathAsGitChecksItOut) {
  const struct {
    std::string path;
    std::uint32_t mode;
    bool kept;
  } cases[] = {
      {"a/b.txt", 0100644, true},
      {".gitignore", 0100644, true},
      {".github/workflows/ci.yml", 0100644, true},
      {"a/.gitx", 0100644, true},
      {"a/git~2", 0100644, true},
      {"a/.gitmodules", 0100644, true},
      {"link", 0120000, true},
      {"sparse/", 0040000, true},
      // ".git" in every spelling git takes for it.
      {".git/hooks/post-commit", 0100755, false},
      {".git", 0100644, false},
      {"a/.GIT/config", 0100644, false},
      {"a/.GiT", 0120000, false},
      {"git~1/config", 0100644, false},
      {"GIT~1/config", 0100644, false},
      {".git. . /config", 0100644, false},
      {".git::$INDEX_ALLOCATION/config", 0100644, false},
      {"a\\.git/config", 0100644, false},
      {".g\u200cit/config", 0100644, false},
      {"\ufeff.git/config", 0100644, false},
      {".git\u200d/config", 0100644, false},
      // Names that are no names, and a path that starts at the root.
      {"../outside", 0100644, false},
      {"a/../../outside", 0100644, false},
      {"a/./b", 0100644, false},
      {"a//b", 0100644, false},
      {"/etc/passwd", 0100644, false},
      {"", 0100644, false},
      {"a/", 0100644, false},
      // A link in place of a file git reads its own settings from.
      {".gitmodules", 0120000, false},
      {"sub/.GITATTRIBUTES", 0120000, false},
      {".gitignore .", 0120000, false},
      {".mailmap", 0120000, false},
      {"gitmod~1", 0120000, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.path);
    EXPECT_EQ(!index_path_fault(entry.path, entry.mode).has_value(), entry.kept);
  }
}

TEST(GitIndexFormat, KeepsTheModesAndOrderGitWrites) {
  const std::string id(40, 'a');
  const auto fault = [&](const IndexEntry& entry, const IndexEntry* previous = nullptr) {
    return index_entry_fault(entry, previous).value_or("");
  };
  for (const std::uint32_t mode : {0100644u, 0100755u, 0120000u, 0160000u}) {
    EXPECT_EQ(fault({"a", mode, id}), "") << mode;
  }
  EXPECT_EQ(fault({"a", 0100664, id}), "an index entry with a mode git does not write");
  EXPECT_EQ(fault({"a", 0, id}), "an index entry with a mode git does not write");
  EXPECT_EQ(fault({"d/", 0040000, id, 0, false}), "an index entry for a folder that is not a sparse folder entry");
  EXPECT_EQ(fault({"d/", 0040000, id, 0, true}), "");
  const IndexEntry b{"b", 0100644, id};
  EXPECT_EQ(fault({"a", 0100644, id}, &b), "index entries out of git's order");
  EXPECT_EQ(fault({"b", 0100644, id}, &b), "an index with the same path twice");
  const IndexEntry ours{"b", 0100644, id, 2};
  EXPECT_EQ(fault({"b", 0100644, id, 3}, &ours), "");
  EXPECT_EQ(fault({"b", 0100644, id, 1}, &ours), "an index with the same path twice");
}

// Entries with every field git keeps: stat data, flags of each kind, conflict stages, names that
// share their start and a name longer than the flags can count.
std::vector<IndexEntry> entries_of_every_kind() {
  const std::string id(20, '\x11');
  std::vector<IndexEntry> entries = {
      {"a", 0100644, id},
      {"a-long/" + std::string(5000, 'n'), 0100755, id},
      {"ab/c", 0120000, id, 0, false, false, true},
      {"ab/d", 0100644, id, 0, true},
      {"ab/e", 0100644, std::string(20, '\0'), 0, false, true},
      {"conflict", 0100644, id, 1},
      {"conflict", 0100644, id, 2},
      {"conflict", 0100644, id, 3},
      {"sub", 0160000, id},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t field = 0; field < 9; ++field)
      entries[i].stat[field] = static_cast<std::uint32_t>(i * 100 + field);
  }
  entries[0].stat[8] = 0xFFFFFFFF;
  return entries;
}

TEST(GitIndexFormat, ReadsEachVersionAsTheSameEntries) {
  const std::vector<IndexEntry> entries = entries_of_every_kind();
  for (const unsigned version : {3u, 4u}) {
    SCOPED_TRACE(version);
    const std::string bytes = testing::encoded_index(entries, version);
    const JudgedIndex judged = judged_index(bytes, kSha1Hex);
    ASSERT_TRUE(judged.layout) << judged.fault;
    EXPECT_EQ(judged.layout->version, version);
    EXPECT_TRUE(testing::same_index_entries(judged.entries, entries));
    // The one reader, in windows of a few bytes, reads the same.
    std::vector<IndexEntry> windowed;
    const IndexRead read = read_index(bytes.size(), kSha1Hex, testing::chunked_reads(bytes, 7),
                                      [&](const IndexEntry& entry) -> std::optional<std::string> {
                                        windowed.push_back(entry);
                                        return std::nullopt;
                                      });
    ASSERT_TRUE(read.layout) << read.fault;
    EXPECT_TRUE(testing::same_index_entries(windowed, entries));
  }
  // Version 4's first entry takes nothing from before, whatever its number says (git ignores it).
  std::string first_strips = testing::encoded_index({{"x", 0100644, std::string(20, '\x01')}}, 4);
  first_strips[12 + 62] = '\x03';
  first_strips.replace(first_strips.size() - 20, 20, std::string(20, '\0'));
  EXPECT_EQ(judged_index(first_strips, kSha1Hex).entries.at(0).path, "x");
}

TEST(GitIndexFormat, RefusesANameWhoseLengthAndNulDisagree) {
  const std::string id(40, 'a');
  const std::string blob(20, '\x22');
  // The hidden entry: git's second entry, where a reader up to the NUL sees an extension.
  for (const std::string hidden : {".git/hooks/pre-commit", ".git"}) {
    SCOPED_TRACE(hidden);
    const std::string bytes = testing::hiding_index("a.txt", id, hidden, 0100755, id);
    EXPECT_EQ(judged_index(bytes, kSha1Hex).fault, "an index entry whose name holds a NUL");
  }
  // A name whose NUL comes after the length the flags give, in each version.
  const std::vector<IndexEntry> two = {{"abc", 0100644, blob}, {"abd", 0100644, blob}};
  for (const unsigned version : {2u, 4u}) {
    SCOPED_TRACE(version);
    std::string bytes = testing::encoded_index(two, version);
    bytes[12 + 61] = 2;  // the first entry's flags: a name of 2 bytes
    EXPECT_EQ(judged_index(bytes, kSha1Hex).fault, "an index entry whose name does not end where its flags say");
    bytes[12 + 61] = 5;  // of 5, through its NUL
    EXPECT_EQ(judged_index(bytes, kSha1Hex).fault, "an index entry whose name holds a NUL");
  }
  // In version 4, a name shorter than what it keeps of the one before.
  std::string shorter = testing::encoded_index(two, 4);
  const std::size_t second = 12 + 62 + 1 + 4;
  shorter[second + 61] = 1;
  EXPECT_EQ(judged_index(shorter, kSha1Hex).fault,
            "an index entry whose name is shorter than what it takes from the one before");
}

TEST(GitIndexFormat, WritesItsOwnIndexFromTheJudgedEntries) {
  const std::vector<IndexEntry> entries = entries_of_every_kind();
  const std::string resolve_undo = std::string("a") + '\0' + "100644" + '\0' + "0" + '\0' + "100755" + '\0' +
                                   std::string(20, 'x') + std::string(20, 'y');
  // The offset tables as git writes them: the entries begin at 12, in one block of all of them.
  std::string table;
  testing::put_big_endian(table, 1, 4);
  testing::put_big_endian(table, 12, 4);
  testing::put_big_endian(table, entries.size(), 4);
  const std::string plain = testing::encoded_index(entries, 4);
  std::string end_of_entries;
  testing::put_big_endian(end_of_entries, plain.size() - 20, 4);
  end_of_entries += std::string(20, 'e');
  const std::string bytes = testing::encoded_index(entries, 4,
                                                   {{"TREE", std::string(40, 't')},
                                                    {"REUC", resolve_undo},
                                                    {"UNTR", std::string(30, 'u')},
                                                    {"FSMN", std::string(12, 'f')},
                                                    {"Zzzz", "optional"},
                                                    {"IEOT", table},
                                                    {"EOIE", end_of_entries}});
  const JudgedIndex judged = judged_index(bytes, kSha1Hex);
  ASSERT_TRUE(judged.layout) << judged.fault;
  ASSERT_EQ(judged.resolve_undo.size(), 1u);
  const std::string written = written_index(judged, kSha1Hex);
  // Version 3 (an entry has extended flags), no cache, the resolve-undo records as git writes them.
  EXPECT_EQ(written, testing::encoded_index(entries, 3, {{"REUC", resolve_undo}}));
  const JudgedIndex again = judged_index(written, kSha1Hex);
  ASSERT_TRUE(again.layout) << again.fault;
  EXPECT_TRUE(testing::same_index_entries(again.entries, entries));

  // Without extended flags, version 2; a sparse index keeps its mark.
  const std::vector<IndexEntry> plain_entries = {{"a", 0100644, std::string(20, '\x01')}};
  EXPECT_EQ(written_index(judged_index(testing::encoded_index(plain_entries, 4), kSha1Hex), kSha1Hex),
            testing::encoded_index(plain_entries, 2));
  const std::vector<IndexEntry> sparse = {{"d/", 0040000, std::string(20, '\x01'), 0, true}};
  const JudgedIndex sparse_read = judged_index(testing::encoded_index(sparse, 3, {{"sdir", ""}}), kSha1Hex);
  ASSERT_TRUE(sparse_read.layout) << sparse_read.fault;
  EXPECT_EQ(written_index(sparse_read, kSha1Hex), testing::encoded_index(sparse, 3, {{"sdir", ""}}));

  // index.skipHash's zeros in place of a checksum, on an index of no entries: read, and written
  // with its checksum.
  const std::string empty = std::string("DIRC") + std::string("\0\0\0\2\0\0\0\0", 8) + std::string(20, '\0');
  const JudgedIndex nothing = judged_index(empty, kSha1Hex);
  ASSERT_TRUE(nothing.layout) << nothing.fault;
  EXPECT_EQ(written_index(nothing, kSha1Hex), testing::encoded_index({}, 2));
}

TEST(GitIndexFormat, RefusesWhatGitWouldReadOtherwiseOrNotAtAll) {
  const std::string id(20, '\x01');
  const std::vector<IndexEntry> two = {{"a", 0100644, id}, {"b", 0100644, id}};
  const auto fault = [&](const std::vector<std::pair<std::string, std::string>>& extensions, unsigned version = 2) {
    return judged_index(testing::encoded_index(two, version, extensions), kSha1Hex).fault;
  };
  const auto be32 = [](std::uint32_t value) {
    std::string bytes;
    testing::put_big_endian(bytes, value, 4);
    return bytes;
  };
  const std::string entries_end = be32(12 + 64 + 64);
  EXPECT_EQ(fault({{"zzzz", ""}}), "an index extension git does not know");
  EXPECT_EQ(fault({{"link", std::string(20, 's')}}), "a split index, whose entries live in another file");
  // The end-of-entries extension names another place, or is not the last.
  EXPECT_EQ(fault({{"EOIE", be32(12) + std::string(20, 'e')}}),
            "an end-of-entries extension that does not name where the entries end");
  EXPECT_EQ(fault({{"EOIE", entries_end + std::string(20, 'e')}, {"TREE", ""}}),
            "an end-of-entries extension that does not name where the entries end");
  EXPECT_EQ(fault({{"UNTR", "EOIE" + be32(24) + entries_end + std::string(20, 'e')}}),
            "an end-of-entries extension inside another");
  // The offset table: blocks that begin elsewhere, miss an entry, or (version 4) begin with a name
  // that takes from the entry before, which git's threads read from nothing.
  const std::string table = "IEOT";
  EXPECT_EQ(fault({{table, be32(1) + be32(12) + be32(1) + be32(12 + 64) + be32(1)}}), "");
  EXPECT_EQ(fault({{table, be32(1) + be32(12) + be32(1) + be32(12 + 60) + be32(1)}}),
            "an entry offset table that does not match the entries");
  EXPECT_EQ(fault({{table, be32(1) + be32(12) + be32(1)}}), "an entry offset table that does not match the entries");
  EXPECT_EQ(fault({{table, be32(2) + be32(12) + be32(2)}}), "an entry offset table that does not match the entries");
  const std::vector<IndexEntry> shared = {{"ab", 0100644, id}, {"ac", 0100644, id}};
  const std::string fresh =
      testing::encoded_index(shared, 4, {{table, be32(1) + be32(12) + be32(1) + be32(12 + 66) + be32(1)}});
  EXPECT_EQ(judged_index(fresh, kSha1Hex).fault, "an entry offset table that does not match the entries");
  // Resolve-undo records git cannot read, or reads otherwise.
  const std::string record = std::string("a") + '\0' + "100644" + '\0' + "0" + '\0' + "0" + '\0' + std::string(20, 'x');
  EXPECT_EQ(fault({{"REUC", record + record}}), "resolve-undo records out of git's order");
  EXPECT_EQ(fault({{"REUC", record.substr(0, record.size() - 1)}}), "a resolve-undo record that does not end");
  EXPECT_EQ(fault({{"REUC", std::string("a") + '\0' + "0" + '\0' + "0" + '\0' + "0" + '\0'}}),
            "a resolve-undo record git cannot read");
  EXPECT_EQ(
      fault({{"REUC", std::string("a") + '\0' + "100664" + '\0' + "0" + '\0' + "0" + '\0' + std::string(20, 'x')}}),
      "a resolve-undo record with a mode git does not write");
  const std::string planted =
      std::string(".git/hooks/x") + '\0' + "100755" + '\0' + "0" + '\0' + "0" + '\0' + std::string(20, 'x');
  EXPECT_TRUE(fault({{"REUC", planted}}).starts_with("a resolve-undo record with a path through \".git\""));
  // A checksum that is neither the index's hash nor zeros; folder entries in an index not sparse.
  std::string broken = testing::encoded_index(two, 2);
  broken.back() ^= 1;
  EXPECT_EQ(judged_index(broken, kSha1Hex).fault, "an index whose checksum does not match it");
  EXPECT_EQ(judged_index(testing::index_bytes({{"d/", 0040000, std::string(40, 'a'), 0, true}}), kSha1Hex).fault,
            "a sparse folder entry in an index that is not sparse");
}

TEST(GitIndexFormat, KnowsTheCachesGitRebuildsItself) {
  const std::string pack = "objects/pack/pack-" + std::string(40, 'c');
  for (const std::string& path :
       {std::string("objects/info/commit-graph"), std::string("objects/info/commit-graphs/commit-graph-chain"),
        std::string("objects/info/commit-graphs/graph-") + std::string(40, 'd') + ".graph",
        std::string("objects/info/packs"), std::string("objects/pack/multi-pack-index"),
        std::string("objects/pack/multi-pack-index-") + std::string(40, 'd') + ".bitmap", pack + ".bitmap",
        pack + ".rev"}) {
    EXPECT_TRUE(git_cache_path(path)) << path;
  }
  for (const std::string& path :
       {pack + ".pack", pack + ".idx", pack + ".keep", pack + ".mtimes", std::string("objects/info/alternates"),
        std::string("index"), std::string("objects/ab/") + std::string(38, 'e')}) {
    EXPECT_FALSE(git_cache_path(path)) << path;
  }
}

TEST(GitIndexFormat, ReadsPackHeadsAndPackIndexes) {
  const auto head = [](std::uint32_t version, std::uint32_t count) {
    std::string bytes = "PACK";
    testing::put_big_endian(bytes, version, 4);
    testing::put_big_endian(bytes, count, 4);
    return bytes;
  };
  EXPECT_FALSE(pack_header_fault(head(2, 3), 12 + 20 + 9, kSha1Hex));
  EXPECT_FALSE(pack_header_fault(head(3, 0), 12 + 20, kSha1Hex));
  EXPECT_EQ(pack_header_fault(head(4, 1), 100, kSha1Hex), "a pack of a version git does not read");
  EXPECT_EQ(pack_header_fault(head(2, 100), 100, kSha1Hex), "a pack that counts more objects than it holds");
  EXPECT_EQ(pack_header_fault("PACX" + head(2, 0).substr(4), 100, kSha1Hex), "a pack without its signature");
  EXPECT_EQ(pack_header_fault("PACK", 4, kSha1Hex), "a pack too short for its header");

  // A version 2 index of two objects: its fan-out, names, checksums, offsets and trailer.
  const std::string first(20, '\x01');
  const std::string second(20, '\x80');
  std::string index = "\377tOc";
  testing::put_big_endian(index, 2, 4);
  for (int i = 0; i < 256; ++i) testing::put_big_endian(index, i < 1 ? 0 : (i < 0x80 ? 1 : 2), 4);
  index += first + second + std::string(8, '\0') + std::string(8, '\0') + std::string(40, '\0');
  EXPECT_EQ(pack_index_names(index, kSha1Hex), first + second);
  EXPECT_FALSE(pack_index_names(index.substr(0, 1000), kSha1Hex));
  std::string unsorted = index;
  unsorted[8 + 4 * 0x90 + 3] = '\0';  // a fan-out that goes down
  EXPECT_FALSE(pack_index_names(unsorted, kSha1Hex));
}

}  // namespace
}  // namespace velkor::git
