// The one git-folder test (git/git_folder.h) against real git: each layout is built on disk and
// judged both by is_git_folder and by git's own discovery in that folder.
#include "git/git_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "os/process.h"
#include "os/unique_fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// Builds small folder layouts in temporary directories and holds the answers of is_git_folder and
// dot_git_file against the installed git. A table pairs each build step with the expected verdict,
// and the first test puts every row to git and to both forms of is_git_folder. The second test
// covers .git files. The last covers commondir files on which the form given a workspace must
// answer yes although git finds no git folder there.
constexpr const char* kHead = "ref: refs/heads/main\n";

// What git's discovery says of the folder `dir` with nothing above it searched: its git folder
// as rev-parse prints it ("." when `dir` is one), or empty when it finds none.
std::string git_dir_of(const fs::path& dir) {
  // The unset variables would override discovery with a repository from the caller's environment.
  // The ceiling is the parent, so for /t/g git does not go on to search /t.
  const auto run = os::run_captured({"env", "-u", "GIT_DIR", "-u", "GIT_COMMON_DIR", "-u", "GIT_OBJECT_DIRECTORY",
                                     "GIT_CEILING_DIRECTORIES=" + dir.parent_path().string(), "git", "-C", dir.string(),
                                     "rev-parse", "--git-dir"});
  EXPECT_TRUE(run.ok()) << run.error();
  // A non-zero exit is an ordinary answer here, since rev-parse exits that way when it finds no
  // git folder. Only a command that could not be run fails the test.
  if (!run.ok() || run->exit_code != 0) return {};
  std::string out = run->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Makes the folder itself too, and leaves HEAD out so that each case can supply its own.
void shape(const fs::path& dir) {
  fs::create_directories(dir / "objects");
  fs::create_directories(dir / "refs");
}

struct Layout {
  const char* name;
  // Also passed as the folder's path within the tree in FolderInTree, so it has to stay relative
  // to the root.
  const char* judged;  // the folder judged, beneath the case's root
  std::function<void(const fs::path& root)> build;
  bool git_folder;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> kLayouts = {
      {"HEAD file naming a branch", "g",
       [](const fs::path& r) {
         shape(r / "g");
         testing::put(r / "g" / "HEAD", kHead);
       },
       true},
      {"HEAD file with no blank after ref:", "g",
       [](const fs::path& r) {
         shape(r / "g");
         testing::put(r / "g" / "HEAD", "ref:refs/heads/x");
       },
       true},
      {"detached HEAD with more after the id", "g",
       [](const fs::path& r) {
         shape(r / "g");
         // The id is 40 hex digits in mixed case, and the text after it must not spoil the match.
         testing::put(r / "g" / "HEAD", "0123456789abcdef0123456789ABCDEF01234567 more");
       },
       true},
      {"HEAD link into refs", "g",
       [](const fs::path& r) {
         shape(r / "g");
         // The target is never created, so the verdict has to come from the link's own text
         // beginning with refs/.
         fs::create_symlink("refs/heads/main", r / "g" / "HEAD");
       },
       true},
      {"HEAD link elsewhere", "g",
       [](const fs::path& r) {
         shape(r / "g");
         testing::put(r / "HEAD", kHead);
         // The link leads to a valid HEAD text, yet the expected answer is no: what counts is
         // where the link points, not what is read through it.
         fs::create_symlink("../HEAD", r / "g" / "HEAD");
       },
       false},
      {"HEAD of other text", "g",
       [](const fs::path& r) {
         shape(r / "g");
         testing::put(r / "g" / "HEAD", "ref: heads/main\n");
       },
       false},
      {"HEAD a folder", "g",
       [](const fs::path& r) {
         shape(r / "g");
         fs::create_directories(r / "g" / "HEAD");
       },
       false},
      {"refs missing", "g",
       [](const fs::path& r) {
         fs::create_directories(r / "g" / "objects");
         testing::put(r / "g" / "HEAD", kHead);
         testing::put(r / "g" / "config", "[core]\n");
       },
       false},
      {"objects missing", "g",
       [](const fs::path& r) {
         fs::create_directories(r / "g" / "refs");
         testing::put(r / "g" / "HEAD", kHead);
       },
       false},
      {"objects an executable file", "g",
       [](const fs::path& r) {
         fs::create_directories(r / "g" / "refs");
         testing::put(r / "g" / "objects", "");
         // This case and the next differ only in their mode bits. With 0755 a plain file passes as
         // objects and with 0644 it does not, so the rule is about execute permission, not about
         // being a folder.
         fs::permissions(r / "g" / "objects", fs::perms(0755));
         testing::put(r / "g" / "HEAD", kHead);
       },
       true},
      {"objects a plain file", "g",
       [](const fs::path& r) {
         fs::create_directories(r / "g" / "refs");
         testing::put(r / "g" / "objects", "");
         fs::permissions(r / "g" / "objects", fs::perms(0644));
         testing::put(r / "g" / "HEAD", kHead);
       },
       false},
      {"commondir naming a plain folder with config, objects and refs", "w",
       [](const fs::path& r) {
         shape(r / "p");
         testing::put(r / "p" / "config", "[core]\n\tfsmonitor = touch x\n");
         // w gets no objects or refs of its own, so a yes can only come from those in p.
         testing::put(r / "w" / "HEAD", kHead);
         testing::put(r / "w" / "commondir", "../p\n");
       },
       true},
      {"commondir naming a folder by its absolute path", "w",
       [](const fs::path& r) {
         shape(r / "p");
         testing::put(r / "w" / "HEAD", kHead);
         testing::put(r / "w" / "commondir", (r / "p").string() + "\n");
       },
       true},
      {"commondir through a plain folder and back", "w",
       [](const fs::path& r) {
         shape(r / "p");
         fs::create_directories(r / "w" / "x");
         testing::put(r / "w" / "HEAD", kHead);
         // From w this enters x, returns to w, climbs to the root and ends at p. The folder x must
         // exist, because the kernel looks up each step of the path.
         testing::put(r / "w" / "commondir", "x/../../p");
       },
       true},
      {"commondir naming a folder without refs", "w",
       [](const fs::path& r) {
         fs::create_directories(r / "p" / "objects");
         // w is complete by itself while p lacks refs. The expected no shows that a commondir
         // replaces the folder's own objects and refs rather than adding to them.
         shape(r / "w");
         testing::put(r / "w" / "HEAD", kHead);
         testing::put(r / "w" / "commondir", "../p\n");
       },
       false},
      {"commondir naming nothing", "w",
       [](const fs::path& r) {
         shape(r / "w");
         testing::put(r / "w" / "HEAD", kHead);
         testing::put(r / "w" / "commondir", "../nowhere\n");
       },
       false},
      {"commondir empty", "w",
       [](const fs::path& r) {
         shape(r / "w");
         testing::put(r / "w" / "HEAD", kHead);
         // An empty commondir still counts as present, so w is refused despite its own objects and
         // refs.
         testing::put(r / "w" / "commondir", "");
       },
       false},
  };
  return kLayouts;
}

os::UniqueFd open_folder(const fs::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

TEST(GitFolder, EachLayoutIsJudgedAsGitJudgesIt) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    layout.build(root);
    const fs::path judged = root / layout.judged;
    // The table says what git says, and git still says it.
    EXPECT_EQ(git_dir_of(judged) == ".", layout.git_folder) << git_dir_of(judged);
    const os::UniqueFd tree = open_folder(root);
    const os::UniqueFd folder = open_folder(judged);
    EXPECT_EQ(is_git_folder(folder.get()), layout.git_folder);
    // Each commondir in the table stays inside the root and passes through no link, so knowing the
    // tree must not change the verdict.
    EXPECT_EQ(is_git_folder(folder.get(), FolderInTree{tree.get(), root, layout.judged}), layout.git_folder);
  }
}

TEST(GitFolder, ADotGitFileNamesTheGitFolderGitFinds) {
  testing::TempDir tmp;
  // git prints the resolved path of a folder named by a .git file, so the root must be free of
  // links for the string comparison below to hold.
  const fs::path root = fs::canonical(tmp.path());
  shape(root / "real");
  testing::put(root / "real" / "HEAD", kHead);
  testing::put(root / "wt" / ".git", "gitdir: ../real\n");
  fs::create_directories(root / "plain");
  testing::put(root / "plain" / ".git", "no gitdir line\n");
  fs::create_directories(root / "linked");
  // The link reaches a .git file with a good gitdir line, so an empty answer can only come from
  // refusing the link.
  fs::create_symlink("../wt/.git", root / "linked" / ".git");

  EXPECT_EQ(git_dir_of(root / "wt"), (root / "real").string());
  const os::UniqueFd wt = open_folder(root / "wt");
  // The path comes back as written, without its newline and not joined to wt, so a caller has to
  // resolve it from that folder.
  EXPECT_EQ(dot_git_file(wt.get()), std::optional<std::string>("../real"));
  // Pointing to a git folder does not make wt one, as it has no HEAD itself.
  EXPECT_FALSE(is_git_folder(wt.get()));
  EXPECT_TRUE(is_git_folder(open_folder(root / "real").get()));
  EXPECT_EQ(dot_git_file(open_folder(root / "plain").get()), std::nullopt);
  // Never read through a link.
  EXPECT_EQ(dot_git_file(open_folder(root / "linked").get()), std::nullopt);
}

// A commondir the workspace cannot answer for (it leaves the workspace, or reaches its folder
// through a link, or is a link itself) is taken for a git folder within a workspace, whatever
// lies there; without a workspace it is followed as git follows it.
TEST(GitFolder, ACommondirTheWorkspaceCannotAnswerForFailsClosed) {
  testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path tree = root / "ws";
  fs::create_directories(root / "outside");  // no objects, no refs: git finds no git folder
  fs::create_directories(tree / "plain");
  fs::create_symlink("../outside", tree / "away");
  struct Case {
    const char* name;
    std::function<void(const fs::path& w)> commondir;
  };
  // In the third case the text ../away/../plain seems to mean ws/plain. The kernel instead follows
  // away to outside, whose parent is the root, and looks for a plain there that does not exist.
  const std::vector<Case> cases = {
      {"relative, leaving the workspace", [](const fs::path& w) { testing::put(w / "commondir", "../../outside"); }},
      {"absolute, outside the workspace",
       [&](const fs::path& w) { testing::put(w / "commondir", (root / "outside").string()); }},
      {"through a link", [](const fs::path& w) { testing::put(w / "commondir", "../away/../plain"); }},
      {"a link itself",
       [&](const fs::path& w) {
         // Both the target file and the folder it names lie inside the workspace, so the link
         // alone is what makes this case unanswerable.
         testing::put(tree / "target", "../plain\n");
         fs::create_symlink("../target", w / "commondir");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = tree / "w";
    // All cases share ws/w, so a commondir left by the case before must go before the next is
    // written.
    fs::remove_all(w);
    fs::remove(tree / "target");
    testing::put(w / "HEAD", kHead);
    c.commondir(w);
    EXPECT_NE(git_dir_of(w), ".");
    const os::UniqueFd tree_fd = open_folder(tree);
    const os::UniqueFd folder = open_folder(w);
    // Without a workspace the answer agrees with git, and with one the same folder must be taken
    // for a git folder.
    EXPECT_FALSE(is_git_folder(folder.get()));
    EXPECT_TRUE(is_git_folder(folder.get(), FolderInTree{tree_fd.get(), tree, "w"}));
  }
}

}  // namespace
}  // namespace velkor::git
