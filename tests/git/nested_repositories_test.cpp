// The repositories git goes into from a work tree (git/nested_repositories.h) and the index reader
// beneath it (index_gitlinks in git/formats.h): every form of index real git writes is read to the
// same submodule entries git lists, in windows of any size; a file git would not read gives a
// fault, never a crash or a read past it; and only checked-out submodules are gone into, with the
// whole tree searched where the index cannot tell.
#include "git/nested_repositories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git/formats.h"
#include "git/index_file.h"
#include "os/unique_fd.h"
#include "support/chunked_reads.h"
#include "support/files.h"
#include "worker/git_process_fixture.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

IndexGitlinksRead read_index(const std::string& bytes, std::size_t hex_length, std::size_t chunk = 1 << 20) {
  return index_gitlinks(bytes.size(), hex_length, testing::chunked_reads(bytes, chunk));
}

class SubmoduleRepositories : public worker::WorkerOnDisk {
 public:  // the index forms below shape the repository through these
  using WorkerOnDisk::git;
  using WorkerOnDisk::tmp;
  fs::path repo = tmp / "repo";

  void SetUp() override {
    WorkerOnDisk::SetUp();
    // Submodules are added from folders of this machine.
    testing::put(tmp / "home" / ".gitconfig", "[protocol \"file\"]\n\tallow = always\n");
  }

  // A repository with one commit, at `dir`.
  void commit_repo(const fs::path& dir, const std::vector<std::string>& init_options = {}) {
    init_repo(dir, {{"f.txt", "one\n"}}, init_options);
  }

  // A submodule entry at `path` of `repo`'s index, for the commit of HEAD in `of`, with nothing
  // checked out there.
  void gitlink_entry(const fs::path& of, const std::string& path) {
    std::string head = git(of, {"rev-parse", "HEAD"});
    head.pop_back();
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + head + "," + path});
  }

  // The submodule entries git itself lists of `repo`'s index, each once, in its order.
  std::vector<std::string> git_gitlinks(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"ls-files", "-s", "-z"};
    args.insert(args.end(), options.begin(), options.end());
    const std::string listing = git(repo, args);
    std::vector<std::string> found;
    for (std::size_t at = 0; at < listing.size();) {
      const std::size_t end = listing.find('\0', at);
      const std::string line = listing.substr(at, end - at);
      at = end + 1;
      const std::string path = line.substr(line.find('\t') + 1);
      if (line.starts_with("160000 ") && (found.empty() || found.back() != path)) found.push_back(path);
    }
    return found;
  }

  std::vector<std::string> submodules_of(const fs::path& top) {
    const os::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto found = submodule_repositories(fd.get());
    EXPECT_TRUE(found.ok()) << found.error();
    std::vector<std::string> paths;
    if (found.ok()) {
      for (const auto& path : *found) paths.push_back(path.string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

struct IndexForm {
  const char* name;
  std::vector<std::string> init_options;
  std::function<void(SubmoduleRepositories&, const fs::path& repo)> shape;
  std::vector<std::string> list_options;
  std::size_t hex_length;
};

TEST_F(SubmoduleRepositories, EveryIndexFormGitWritesGivesGitsOwnSubmoduleEntries) {
  const std::string long_name = [] {
    std::string name;
    for (int i = 0; i < 25; ++i) name += std::string(200, static_cast<char>('a' + i)) + "/";
    return name + "sub";  // past the 4,095 bytes an entry's length field holds
  }();
  const std::vector<IndexForm> forms = {
      {"version 2", {}, [](SubmoduleRepositories&, const fs::path&) {}, {}, kSha1Hex},
      {"version 3, with extended flags",
       {},
       [](SubmoduleRepositories& t, const fs::path& r) {
         testing::put(r / "later.txt", "x\n");
         t.git(r, {"add", "-N", "later.txt"});
         t.git(r, {"update-index", "--skip-worktree", "f.txt"});
       },
       {},
       kSha1Hex},
      {"version 4, names sharing prefixes",
       {},
       [](SubmoduleRepositories& t, const fs::path& r) {
         t.git(r, {"update-index", "--index-version", "4"});
       },
       {},
       kSha1Hex},
      {"SHA-256 objects", {"--object-format=sha256"}, [](SubmoduleRepositories&, const fs::path&) {}, {}, kSha256Hex},
      {"SHA-256 objects, version 4",
       {"--object-format=sha256"},
       [](SubmoduleRepositories& t, const fs::path& r) {
         t.git(r, {"update-index", "--index-version", "4"});
       },
       {},
       kSha256Hex},
      {"a name longer than its length field",
       {},
       [&long_name](SubmoduleRepositories& t, const fs::path&) {
         t.commit_repo(t.tmp / "for-long");
         t.gitlink_entry(t.tmp / "for-long", long_name);
       },
       {},
       kSha1Hex},
      {"a sparse index",
       {},
       [](SubmoduleRepositories& t, const fs::path& r) {
         testing::put(r / "kept" / "k.txt", "k\n");
         testing::put(r / "away" / "a.txt", "a\n");
         t.git(r, {"add", "kept", "away"});
         t.git(r, {"commit", "-q", "-m", "more"});
         t.git(r, {"sparse-checkout", "set", "--cone", "--sparse-index", "kept"});
       },
       {"--sparse"},
       kSha1Hex},
  };
  for (const IndexForm& form : forms) {
    SCOPED_TRACE(form.name);
    fs::remove_all(repo);
    fs::remove_all(tmp / "sub");
    commit_repo(repo, form.init_options);
    commit_repo(tmp / "sub", form.init_options);
    for (const char* path : {"a/inner", "b", "z/deep/er"}) gitlink_entry(tmp / "sub", path);
    form.shape(*this, repo);
    gitlink_entry(tmp / "sub", "m/later");
    const std::string bytes = testing::slurp(repo / ".git" / "index");
    const std::vector<std::string> expected = git_gitlinks(form.list_options);
    ASSERT_GE(expected.size(), 2u);
    for (const std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      const IndexGitlinksRead read = read_index(bytes, form.hex_length, chunk);
      ASSERT_TRUE(read.links) << read.fault << " (windows of " << chunk << ")";
      EXPECT_EQ(read.links->paths, expected) << "windows of " << chunk;
      EXPECT_FALSE(read.links->split);
    }
  }
}

TEST_F(SubmoduleRepositories, ASplitIndexSaysSo) {
  commit_repo(repo);
  commit_repo(tmp / "sub");
  gitlink_entry(tmp / "sub", "s");
  git(repo, {"update-index", "--split-index"});
  gitlink_entry(tmp / "sub", "t");
  const IndexGitlinksRead read = read_index(testing::slurp(repo / ".git" / "index"), kSha1Hex);
  ASSERT_TRUE(read.links) << read.fault;
  EXPECT_TRUE(read.links->split);
}

// Each damage of a real index, read whole and in small windows: a fault in its own words.
TEST_F(SubmoduleRepositories, AnIndexGitWouldNotReadGivesAFault) {
  commit_repo(repo);
  commit_repo(tmp / "sub");
  gitlink_entry(tmp / "sub", "s");
  const std::string whole = testing::slurp(repo / ".git" / "index");
  git(repo, {"update-index", "--index-version", "4"});
  const std::string v4 = testing::slurp(repo / ".git" / "index");
  const auto with_byte = [](std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  struct Damage {
    const char* name;
    std::string bytes;
    const char* fault;
  };
  // The first entry's flags sit after its 40 bytes of stat data and 20 of object id; its name follows.
  // In version 4 a name opens with how much it strips from the name before (git ignores that number
  // in the first entry): the second entry follows the first's number (0, one byte), name and NUL.
  const std::size_t second_v4_entry =
      12 + 62 + 1 + ((static_cast<unsigned char>(v4[12 + 60]) & 0x0f) << 8 | static_cast<unsigned char>(v4[12 + 61])) +
      1;
  const std::vector<Damage> damages = {
      {"cut inside the header", whole.substr(0, 10), "an index too short for its header"},
      {"cut inside the entries", whole.substr(0, 40), "an index that counts more entries than it holds"},
      {"a count past the entries", with_byte(whole, 11, 9), "an index that counts more entries than it holds"},
      {"a name running past the entries", with_byte(with_byte(whole, 12 + 60, 0x0f), 12 + 61, '\xfe'),
       "an index entry whose name does not end"},
      {"version 4 stripping more than the name before", with_byte(v4, second_v4_entry + 62, 0x7f),
       "an index entry with a malformed name"},
      {"an extension running past the file",
       whole.substr(0, whole.size() - 20) + "TREE" + std::string("\x7f\0\0\0", 4) + std::string(20, '\0'),
       "an index extension that runs past the file"},
  };
  for (const Damage& damage : damages) {
    for (const std::size_t chunk : {std::size_t{3}, std::size_t{1} << 20}) {
      const IndexGitlinksRead read = read_index(damage.bytes, kSha1Hex, chunk);
      EXPECT_FALSE(read.links) << damage.name;
      EXPECT_EQ(read.fault, damage.fault) << damage.name << " (windows of " << chunk << ")";
    }
  }
}

// git goes into a submodule only where one is checked out: those are answered, wherever they lie
// (an ignored folder too), and no other repository in the tree is.
TEST_F(SubmoduleRepositories, OnlyCheckedOutSubmodulesAreGoneInto) {
  commit_repo(repo);
  commit_repo(tmp / "upstream");
  git(repo, {"submodule", "add", "-q", (tmp / "upstream").string(), "mods/added"});  // a ".git" file
  commit_repo(repo / "nested");                                                      // a ".git" folder
  git(repo, {"add", "nested"});
  testing::put(repo / ".gitignore", "build/\n");
  commit_repo(repo / "build" / "kept");
  git(repo, {"add", "-f", "build/kept"});
  gitlink_entry(tmp / "upstream", "never/checked/out");
  fs::create_directories(repo / "empty");
  gitlink_entry(tmp / "upstream", "empty");
  commit_repo(repo / "untracked");
  commit_repo(repo / "build" / "ignored");
  // A path ".gitmodules" gives is gone into too (a recursing fetch or checkout finds it there); one
  // that is not plain never matches an index path, so git never goes there.
  commit_repo(repo / "named");
  commit_repo(tmp / "outside");
  testing::put(repo / ".gitmodules", testing::slurp(repo / ".gitmodules") +
                                         "[submodule \"n\"]\n\tpath = named\n[submodule \"o\"]\n\tpath = ../outside\n");
  EXPECT_EQ(submodules_of(repo), (std::vector<std::string>{"build/kept", "mods/added", "named", "nested"}));
  // From the submodule, through its ".git" file, its own index is read.
  EXPECT_EQ(submodules_of(repo / "mods" / "added"), std::vector<std::string>{});
  // Without an index, only what ".gitmodules" names.
  fs::remove(repo / ".git" / "index");
  EXPECT_EQ(submodules_of(repo), (std::vector<std::string>{"mods/added", "named"}));
  fs::remove(repo / ".gitmodules");
  EXPECT_EQ(submodules_of(repo), std::vector<std::string>{});
}

// Where the index and ".gitmodules" cannot tell every submodule (a split index, one git would not
// read, a ".gitmodules" git reads from the index alone or that is a link): the whole tree is
// searched instead, untracked and ignored repositories included.
TEST_F(SubmoduleRepositories, WhereTheIndexCannotTellTheWholeTreeIsSearched) {
  commit_repo(repo);
  commit_repo(repo / "nested");
  git(repo, {"add", "nested"});
  commit_repo(repo / "build" / "ignored");
  const std::vector<std::string> all = {"", "build/ignored", "nested"};
  git(repo, {"update-index", "--split-index"});
  EXPECT_EQ(submodules_of(repo), all);
  git(repo, {"update-index", "--no-split-index"});
  EXPECT_EQ(submodules_of(repo), std::vector<std::string>{"nested"});
  testing::put(repo / ".gitmodules", "[submodule \"n\"]\n\tpath = nested\n");
  git(repo, {"add", ".gitmodules"});
  EXPECT_EQ(submodules_of(repo), std::vector<std::string>{"nested"});
  fs::remove(repo / ".gitmodules");
  EXPECT_EQ(submodules_of(repo), all);
  fs::create_symlink("nested/f.txt", repo / ".gitmodules");
  EXPECT_EQ(submodules_of(repo), all);
  fs::remove(repo / ".gitmodules");
  git(repo, {"rm", "-q", "--cached", ".gitmodules"});
  std::string damaged = testing::slurp(repo / ".git" / "index");
  damaged[11] = 9;
  testing::put(repo / ".git" / "index", damaged);
  EXPECT_EQ(submodules_of(repo), all);
}

}  // namespace
}  // namespace velkor::git
