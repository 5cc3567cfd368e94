#include "git/entry_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "os/process.h"
#include "os/unique_fd.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

std::string git_out(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.string()});
  auto run = os::run_captured(args, {});
  EXPECT_TRUE(run.ok() && run->exit_code == 0) << (run.ok() ? run->err : run.error());
  std::string out = run.ok() ? run->out : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// git's own loose objects, in both object formats, hash to their names; a file that is not one
// (garbage, a stream with bytes after its end, a header whose size lies) has no id.
TEST(GitEntryReader, LooseObjectsHashToGitsOwnNames) {
  for (const char* format : {"sha1", "sha256"}) {
    velkor::testing::TempDir dir;
    const fs::path repo = dir.path() / "r";
    git_out(dir.path(), {"init", "-q", std::string("--object-format=") + format, "r"});
    { std::ofstream(repo / "big") << std::string(300000, 'x') << "end"; }
    const std::string id = git_out(repo, {"hash-object", "-w", "big"});
    const fs::path object = repo / ".git" / "objects" / id.substr(0, 2);
    const os::UniqueFd folder(::open(object.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    auto entry = read_entry(folder.get(), id.substr(2), true, std::string(format) == "sha256");
    ASSERT_TRUE(entry.ok() && entry->has_value());
    EXPECT_EQ((*entry)->object_id, id) << format;
    EXPECT_EQ((*entry)->type, Entry::Type::kFile);
  }
  velkor::testing::TempDir dir;
  const auto id_of = [&](const std::string& bytes) {
    std::ofstream(dir.path() / "f", std::ios::binary | std::ios::trunc) << bytes;
    const os::UniqueFd file(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    return loose_object_id(file.get(), false);
  };
  EXPECT_EQ(id_of("not a zlib stream"), std::nullopt);
  EXPECT_EQ(id_of(""), std::nullopt);
}

// A link is read as its target, never followed; a missing name is no entry; a file past the
// bound is cut there and said to be.
TEST(GitEntryReader, LinksAreReadNotFollowedAndFilesAreBounded) {
  velkor::testing::TempDir dir;
  fs::create_symlink("/etc/passwd", dir.path() / "HEAD");
  std::ofstream(dir.path() / "large") << std::string(kJudgedBytes + 10, 'a');
  const os::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto link = read_entry(folder.get(), "HEAD");
  ASSERT_TRUE(link.ok() && link->has_value());
  EXPECT_EQ((*link)->type, Entry::Type::kLink);
  EXPECT_EQ((*link)->bytes, "/etc/passwd");
  auto none = read_entry(folder.get(), "missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto large = read_entry(folder.get(), "large");
  ASSERT_TRUE(large.ok() && large->has_value());
  EXPECT_FALSE((*large)->whole);
  EXPECT_EQ((*large)->bytes.size(), kJudgedBytes);
}

}  // namespace
}  // namespace velkor::git
