// The index read entry by entry as git reads it and judged as git judges a path it checks out, the
// index written again without its caches, the caches git rebuilds itself, and the heads of packs
// and pack indexes (git/formats.h): pure readers, tested without a disk.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "git/formats.h"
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

TEST(GitIndexFormat, WritesTheIndexAgainWithoutItsCaches) {
  const std::string id(40, 'b');
  const std::string resolve_undo =
      std::string("a") + '\0' + "100644" + '\0' + "0" + '\0' + "0" + '\0' + std::string(20, 'x');
  const std::string bytes =
      testing::index_bytes({{"a", 0100644, id}, {"b/c", 0100755, id}}, {{"TREE", std::string(40, 't')},
                                                                        {"REUC", resolve_undo},
                                                                        {"UNTR", std::string(30, 'u')},
                                                                        {"FSMN", std::string(12, 'f')},
                                                                        {"EOIE", std::string(24, 'e')},
                                                                        {"IEOT", std::string(16, 'i')},
                                                                        {"Zzzz", "optional"}});
  const IndexRead read = judged_index(bytes, kSha1Hex);
  ASSERT_TRUE(read.layout) << read.fault;
  const std::string written = rewritten_index(bytes, *read.layout, kSha1Hex);
  EXPECT_EQ(written, testing::index_bytes({{"a", 0100644, id}, {"b/c", 0100755, id}}, {{"REUC", resolve_undo}}));
  const IndexRead again = judged_index(written, kSha1Hex);
  ASSERT_TRUE(again.layout) << again.fault;
  ASSERT_EQ(again.layout->extensions.size(), 1u);
  EXPECT_EQ(again.layout->extensions[0].signature, "REUC");

  // An extension git must read but does not know, a resolve-undo record through ".git", and
  // the zeros of index.skipHash in place of a checksum.
  EXPECT_EQ(judged_index(testing::index_bytes({{"a", 0100644, id}}, {{"zzzz", ""}}), kSha1Hex).fault,
            "an index extension git does not know");
  const std::string planted =
      std::string(".git/hooks/x") + '\0' + "100755" + '\0' + "0" + '\0' + "0" + '\0' + std::string(20, 'x');
  EXPECT_TRUE(judged_index(testing::index_bytes({{"a", 0100644, id}}, {{"REUC", planted}}), kSha1Hex)
                  .fault.starts_with("a resolve-undo record with a path through \".git\""));
  std::string unhashed = testing::index_bytes({{"a", 0100644, id}});
  unhashed.replace(unhashed.size() - 20, 20, std::string(20, '\0'));
  EXPECT_TRUE(judged_index(unhashed, kSha1Hex).layout);
  EXPECT_EQ(judged_index(testing::index_bytes({{"d/", 0040000, id, 0, true}}), kSha1Hex).fault,
            "a sparse folder entry in an index that is not sparse");
  EXPECT_TRUE(judged_index(testing::index_bytes({{"d/", 0040000, id, 0, true}}, {{"sdir", ""}}), kSha1Hex).layout);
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
