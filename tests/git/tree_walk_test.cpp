// The one walk of a workspace (git/tree_walk.h): every folder once, never through a link, within
// its bounds, failing closed with its texts; and a chain far deeper than any path, refused at the
// depth bound in bounded memory.
#include "git/tree_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "os/unique_fd.h"
#include "support/deep_tree.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

os::UniqueFd open_tree(const fs::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class TreeWalk : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path top = tmp / "top";

  void SetUp() override {
    for (const char* dir : {"a/b/c", "a/d", "e", "g"}) fs::create_directories(top / dir);
    testing::put(top / "a" / "file", "x");
    fs::create_directories(tmp / "elsewhere" / "inside");
    fs::create_directory_symlink("../elsewhere", top / "link");
  }

  std::map<std::string, std::size_t> walked(const std::function<WalkNext(const WalkedFolder&)>& then,
                                            Result<void>* result = nullptr, std::size_t max_depth = kMaxWalkDepth,
                                            std::size_t max_folders = kMaxWalkFolders) {
    std::map<std::string, std::size_t> out;
    const os::UniqueFd fd = open_tree(top);
    const auto done = walk_tree(
        fd.get(),
        [&](const WalkedFolder& folder) {
          EXPECT_TRUE(out.emplace(folder.path, folder.depth).second) << "twice: " << folder.path;
          struct stat st {};
          EXPECT_EQ(::fstat(folder.fd, &st), 0);
          EXPECT_EQ(st.st_ino, folder.inode) << folder.path;
          return then(folder);
        },
        max_depth, max_folders);
    if (result != nullptr) *result = done;
    return out;
  }
};

TEST_F(TreeWalk, VisitsEveryFolderOnceWithItsDepthAndNeverALink) {
  Result<void> result;
  const auto seen = walked([](const WalkedFolder&) { return WalkNext::kDescend; }, &result);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::map<std::string, std::size_t> want = {{"", 0},    {"a", 1}, {"a/b", 2}, {"a/b/c", 3},
                                                   {"a/d", 2}, {"e", 1}, {"g", 1}};
  EXPECT_EQ(seen, want);
}

TEST_F(TreeWalk, ASkippedFolderIsNotEnteredAndAStopEndsTheWalk) {
  Result<void> result;
  auto seen =
      walked([](const WalkedFolder& f) { return f.path == "a" ? WalkNext::kSkip : WalkNext::kDescend; }, &result);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(seen.count("a"), 1U);
  EXPECT_EQ(seen.count("a/b"), 0U);
  EXPECT_EQ(seen.count("e"), 1U);

  seen = walked([](const WalkedFolder& f) { return f.path == "a/b" ? WalkNext::kStop : WalkNext::kDescend; }, &result);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "stopped");
  EXPECT_EQ(seen.count("e"), 0U);
}

TEST_F(TreeWalk, FailsClosedPastItsBoundsWithTheirTexts) {
  Result<void> result;
  walked([](const WalkedFolder&) { return WalkNext::kDescend; }, &result, 2);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "folders nest deeper than 2 levels at a/b/c");

  walked([](const WalkedFolder&) { return WalkNext::kDescend; }, &result, kMaxWalkDepth, 4);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "the tree holds more than 4 folders");

  // Exactly at the bounds is no failure.
  walked([](const WalkedFolder&) { return WalkNext::kDescend; }, &result, 3, 7);
  EXPECT_TRUE(result.ok()) << result.error();
}

// Levels far above the walk are closed and found again by identity on the way back: a tree
// deeper than the levels kept open is walked whole, with its siblings at every level, and the
// walk holds few descriptors.
TEST_F(TreeWalk, ADeepTreeWithSiblingsIsWalkedWholeWithFewDescriptors) {
  fs::remove_all(top);
  fs::create_directories(top);
  constexpr std::size_t kDepth = 300;
  {
    const os::UniqueFd fd = open_tree(top);
    ASSERT_TRUE(testing::make_folder_chain(fd.get(), "d", kDepth));
  }
  // A sibling at every level, visited after the level's chain (names in order: "d" < "s").
  fs::path at = top;
  for (std::size_t level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(open_tree(at).get(), "s", 0755), 0) << level;
    at /= "d";
    if (at.native().size() > 3000) break;  // within PATH_MAX; the rest of the chain has none
  }
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  Result<void> result;
  const auto seen = walked(
      [&](const WalkedFolder&) {
        most = std::max(most, open_descriptors());
        return WalkNext::kDescend;
      },
      &result);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(seen.size(), 1 + kDepth + std::min<std::size_t>(kDepth, 1500));
  EXPECT_LT(most, before + 100);
  EXPECT_EQ(open_descriptors(), before);
}

class TreeWalkDeep : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path top = tmp / "top";
  void TearDown() override {
    if (fs::exists(top)) {
      EXPECT_TRUE(testing::remove_tree_iteratively(top));
    }
  }
};

// A chain 60,000 folders deep (its paths far past PATH_MAX) is refused at the depth bound, quickly
// and in little memory, and removed again by the iterative removal.
TEST_F(TreeWalkDeep, AChainSixtyThousandDeepIsRefusedAtTheDepthBound) {
  fs::create_directories(top);
  {
    const os::UniqueFd fd = open_tree(top);
    ASSERT_TRUE(testing::make_folder_chain(fd.get(), "d", 60000));
  }
  const long rss_before = testing::resident_memory_kb();
  const auto started = std::chrono::steady_clock::now();
  std::size_t visited = 0;
  const os::UniqueFd fd = open_tree(top);
  const auto result = walk_tree(fd.get(), [&](const WalkedFolder&) {
    ++visited;
    return WalkNext::kDescend;
  });
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("folders nest deeper than 1000 levels at d/d/")) << result.error();
  EXPECT_LT(result.error().size(), 600U);
  EXPECT_EQ(visited, kMaxWalkDepth + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_LT(testing::resident_memory_kb() - rss_before, 64 * 1024);
}

}  // namespace
}  // namespace velkor::git
