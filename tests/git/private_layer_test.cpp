// A private layer mounted for real over a workspace (git/private_layer.h): a program run on it
// changes only the layer, and the apply afterwards brings to the workspace what the layer holds,
// leaving out what the judge refuses and what the user changed meanwhile; the layer then goes.
#include "git/private_layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/process_runner.h"
#include "git/private_folder.h"
#include "git/verdict_text.h"
#include "os/namespaces.h"
#include "support/files.h"
#include "worker/git_process_fixture.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PrivateLayerTest : public worker::WorkerOnDisk {
 protected:
  fs::path beside;
  fs::path channel;
  os::UniqueFd tree_fd;

  void SetUp() override {
    worker::WorkerOnDisk::SetUp();
    beside = tmp / "layers";
    channel = tmp / "channel";
    fs::create_directories(beside);
    fs::create_directories(channel);
    tree_fd = os::UniqueFd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(tree_fd.valid());
    if (const auto why = os::private_layer_unavailable_reason(tmp.path())) GTEST_SKIP() << "no private layer: " << *why;
  }

  // Runs the script with bash on a layer over the workspace (the channel folder writable beside
  // it), then applies the layer; what was not applied.
  std::vector<Refused> run_on_layer(const std::string& script, const std::function<void()>& meanwhile = {}) {
    auto layer = PrivateLayer::make(tree_fd.get(), workspace, beside);
    EXPECT_TRUE(layer.ok()) << layer.error();
    if (!layer.ok()) return {};
    os::NamespacePlan plan = os::plan_private_namespaces({workspace, channel}, false, workspace.string());
    plan.own_processes = true;
    plan.read_only_elsewhere = true;
    plan.layer = layer->mount();
    Result<std::string> ran = std::string();
    std::thread runner([&] {
      ran = console::run_program_with_timeout("bash", {"-c", "set -e\n" + script},
                                              {.confinement = {.cwd_fd = tree_fd.get(), .namespaces = &plan}});
    });
    if (meanwhile) meanwhile();
    runner.join();
    EXPECT_TRUE(ran.ok()) << ran.error();
    // The workspace holds nothing of the run until it is applied.
    const ApplyOutcome outcome = layer->apply();
    EXPECT_EQ(outcome.stopped, "");
    return outcome.refused;
  }

  // Waits until the path exists (the run got that far); a hang fails the test.
  static void wait_for(const fs::path& path) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(path)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never appeared: " << path;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Every entry beneath the workspace, with a file's bytes or a link's target.
  std::map<std::string, std::string> tree_of(const fs::path& top) const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().lexically_relative(top).generic_string();
      if (it->is_symlink()) {
        out[path] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        out[path] = "/";
      } else {
        out[path] = testing::slurp(it->path());
      }
    }
    return out;
  }
};

TEST_F(PrivateLayerTest, WhatTheRunChangedOutsideGitFoldersIsAppliedAndTheLayerGoes) {
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{{"keep.txt", "keep\n"},
                                                                                   {"change.txt", "old\n"},
                                                                                   {"gone/a.txt", "a\n"},
                                                                                   {"gone/deep/b.txt", "b\n"},
                                                                                   {"moved/c.txt", "c\n"},
                                                                                   {"remade/old.txt", "old\n"},
                                                                                   {"becomes-folder", "file\n"},
                                                                                   {"becomes-file/x.txt", "x\n"}}) {
    testing::put(workspace / path, text);
  }
  fs::create_symlink("keep.txt", workspace / "link");
  const auto refused = run_on_layer(
      "echo new > change.txt\n"
      "rm -rf gone\n"
      "mv moved renamed\n"
      "rm -rf remade && mkdir remade && echo new > remade/new.txt\n"
      "rm becomes-folder && mkdir becomes-folder && echo in > becomes-folder/in.txt\n"
      "rm -rf becomes-file && echo now-a-file > becomes-file\n"
      "ln -sfn change.txt link\n"
      "mkdir -p made/sub && echo made > made/sub/m.txt\n");
  EXPECT_TRUE(refused.empty()) << verdict_answer({"x"}, refused);
  const std::map<std::string, std::string> want = {{"keep.txt", "keep\n"},
                                                   {"change.txt", "new\n"},
                                                   {"renamed", "/"},
                                                   {"renamed/c.txt", "c\n"},
                                                   {"remade", "/"},
                                                   {"remade/new.txt", "new\n"},
                                                   {"becomes-folder", "/"},
                                                   {"becomes-folder/in.txt", "in\n"},
                                                   {"becomes-file", "now-a-file\n"},
                                                   {"link", "-> change.txt"},
                                                   {"made", "/"},
                                                   {"made/sub", "/"},
                                                   {"made/sub/m.txt", "made\n"}};
  EXPECT_EQ(tree_of(workspace), want);
  // The layer's marks stay with the layer.
  char value[8];
  EXPECT_LT(::getxattr((workspace / "remade").c_str(), "user.overlay.opaque", value, sizeof value), 0);
  EXPECT_TRUE(fs::is_empty(beside));
}

TEST_F(PrivateLayerTest, WhatTheJudgeRefusesInAGitFolderIsNeverApplied) {
  init_repo(workspace, {{"a.txt", "one\n"}});
  init_repo(workspace / "nested", {{"n.txt", "n\n"}});
  const std::string config = testing::slurp(workspace / ".git" / "config");
  const std::string nested_config = testing::slurp(workspace / "nested" / ".git" / "config");
  const std::string head = git(workspace, {"rev-parse", "HEAD"});
  const auto refused = run_on_layer(
      // Any road to a hook or a setting that runs a program: the layer takes it whatever it is.
      "printf '#!/bin/sh\\ntouch pwned\\n' > .git/hooks/post-commit\n"
      "printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> nested/.git/config\n"
      // Ordinary work in the same git folder stands.
      "echo two > a.txt\n"
      "git -c user.name=t -c user.email=t@example.test commit -qam two\n");
  std::set<std::string> named;
  for (const auto& one : refused) named.insert(one.folder + "|" + one.path);
  EXPECT_EQ(named, (std::set<std::string>{".git|hooks/post-commit", "nested/.git|config"}))
      << verdict_answer({"x"}, refused);
  EXPECT_TRUE(verdict_answer({"commit"}, refused)
                  .starts_with("git commit made changes that workers' git commands cannot make while shell commands "
                               "need approval. Nothing was applied: "));
  EXPECT_FALSE(fs::exists(workspace / ".git" / "hooks" / "post-commit"));
  EXPECT_EQ(testing::slurp(workspace / ".git" / "config"), config);
  EXPECT_EQ(testing::slurp(workspace / "nested" / ".git" / "config"), nested_config);
  // One transaction: with a refusal, the run's ordinary work is not applied either.
  EXPECT_EQ(git(workspace, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(testing::slurp(workspace / "a.txt"), "one\n");
  EXPECT_EQ(git(workspace, {"status", "--porcelain"}), "?? nested/\n");
  EXPECT_TRUE(fs::is_empty(beside));
}

// Roads by which a run's changes would reach a git folder judged as something it was not before
// the run, or leave removals beneath a refused entry: each is refused whole, nothing of it applied.
TEST_F(PrivateLayerTest, ARunIsJudgedByTheRolesOfBeforeAndAppliedWholeOrNotAtAll) {
  struct Road {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::string script;
    std::string refused_path;  // folder|path of one refusal the answer names
    std::function<void(const fs::path&)> check;
  };
  const std::vector<Road> roads = {
      {"a planted commondir",
       [&](const fs::path& r) {
         init_repo(r, {{"a.txt", "a\n"}});
         git(r, {"remote", "add", "origin", "https://example.test/user.git"});
         testing::put(r / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
       },
       "rm r/.git/config r/.git/hooks/pre-commit && printf 'x\\n' > r/.git/commondir\n", "r/.git|commondir",
       [&](const fs::path& r) {
         EXPECT_EQ(git(r, {"remote", "get-url", "origin"}), "https://example.test/user.git\n");
         EXPECT_TRUE(fs::exists(r / ".git/hooks/pre-commit"));
         EXPECT_FALSE(fs::exists(r / ".git/commondir"));
         EXPECT_EQ(git(r, {"status", "--porcelain"}), "");
       }},
      {"a file checked out where the objects are, through a committed link",
       [&](const fs::path& r) {
         init_repo(r, {{"objects", "not objects\n"}, {"b.txt", "b\n"}});
         fs::create_symlink(".git", r / "pcg");
         git(r, {"add", "pcg"});
         git(r, {"commit", "-q", "-m", "link"});
         git(r, {"gc", "-q"});
         testing::put(r / "c.txt", "c\n");
         git(r, {"add", "c.txt"});
         git(r, {"commit", "-q", "-m", "loose"});
       },
       // git takes the folder away for the file, then cannot read the blob from it.
       "(cd r && git checkout-index -f --prefix=pcg/ objects || true)\n", "r/.git|objects",
       [&](const fs::path& r) {
         EXPECT_TRUE(fs::is_directory(r / ".git/objects"));
         EXPECT_EQ(git(r, {"log", "--format=%s"}), "loose\nlink\nfirst\n");
         git(r, {"fsck", "--strict"});
       }},
      {"a git folder's HEAD written last, beside what the file tools put there",
       [&](const fs::path& r) {
         testing::put(r / "x/config", "[core]\n\tfsmonitor = touch pwned\n");
         testing::put(r / "x/objects/keep", "");
         testing::put(r / "x/refs/heads/keep", "");
       },
       "printf 'ref: refs/heads/main\\n' > r/x/HEAD\n", "r/x|config",
       [&](const fs::path& r) { EXPECT_FALSE(fs::exists(r / "x/HEAD")); }},
      {"a commondir that is a link",
       [&](const fs::path& r) {
         testing::put(r / "c/config", "[core]\n\tsshCommand = touch pwned\n");
         testing::put(r / "c/objects/keep", "");
         testing::put(r / "c/refs/keep", "");
         testing::put(r / "w/HEAD", "ref: refs/heads/main\n");
         testing::put(r / "w/cd", "../c\n");
       },
       "ln -s cd r/w/commondir\n", "r/w|HEAD",
       [&](const fs::path& r) { EXPECT_FALSE(fs::is_symlink(r / "w/commondir")); }},
  };
  for (std::size_t i = 0; i < roads.size(); ++i) {
    SCOPED_TRACE(roads[i].name);
    const fs::path r = workspace / "r";
    fs::remove_all(r);
    fs::create_directories(r);
    roads[i].setup(r);
    const auto before = tree_of(r);
    // Ordinary work beside the road is not applied either.
    const auto refused = run_on_layer(roads[i].script + "echo work > r/beside.txt\n");
    std::set<std::string> named;
    for (const auto& one : refused) named.insert(one.folder + "|" + one.path);
    EXPECT_TRUE(named.contains(roads[i].refused_path)) << verdict_answer({"x"}, refused);
    EXPECT_FALSE(fs::exists(r / "beside.txt"));
    EXPECT_EQ(tree_of(r), before);
    roads[i].check(r);
    EXPECT_TRUE(fs::is_empty(beside));
  }
}

// The layers in `beside` still there.
std::vector<std::string> layers_in(const fs::path& beside) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(beside)) {
    if (entry.path().filename().string().starts_with("git-layer-")) names.push_back(entry.path().filename());
  }
  return names;
}

#ifdef VELKOR_TEST_HOOKS
TEST_F(PrivateLayerTest, AnApplyStoppedAtAnyStepLosesNoWorkAndIsCompletedByTheNextStart) {
  // The host killed while it applies a stash of the user's work, at steps from the first to the
  // work tree's: at each, the work is whole in the work tree or in refs/stash, and the next start
  // completes the apply and removes the layer.
  std::vector<std::pair<std::string, std::string>> files;
  for (int f = 0; f < 60; ++f) files.emplace_back("f" + std::to_string(f) + ".txt", "committed\n");
  for (const std::size_t stop : {1, 2, 4, 8, 16, 40}) {
    SCOPED_TRACE("stopped before step " + std::to_string(stop));
    const fs::path r = workspace / ("r" + std::to_string(stop));
    init_repo(r, files);
    for (const auto& [name, text] : files) testing::put(r / name, "the user's work\n");
    stop_layer_applies_after(stop);
    const auto refused = run_on_layer("cd " + r.filename().string() + " && git stash -q\n");
    stop_layer_applies_after(0);
    ASSERT_EQ(layers_in(beside).size(), 1u) << verdict_answer({"x"}, refused);
    const bool stashed = !git(r, {"stash", "list"}).empty();
    for (const auto& [name, text] : files) {
      const std::string kept = stashed ? git(r, {"show", "stash@{0}:" + name}) : testing::slurp(r / name);
      ASSERT_EQ(kept, "the user's work\n") << name << (stashed ? " in the stash" : " in the work tree");
    }
    const auto said = recover_left_layers(beside, tmp / "kept");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("[git] The apply of a contained git run in " + workspace.string())) << said[0];
    EXPECT_TRUE(layers_in(beside).empty());
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "");
    for (const auto& [name, text] : files) {
      EXPECT_EQ(git(r, {"show", "stash@{0}:" + name}), "the user's work\n");
      EXPECT_EQ(testing::slurp(r / name), "committed\n");
    }
  }
}
#endif

#ifdef VELKOR_TEST_HOOKS
TEST_F(PrivateLayerTest, WhatTheUserSavesWhileNoHostRunsStaysAndTheRunsVersionIsKept) {
  // Stopped before its second step, a stash's apply is completed by the next start after the user
  // saved every file again: each save stays, the stash holds the work as it was, and the run's
  // version of each file is kept and named.
  std::vector<std::pair<std::string, std::string>> files;
  for (int f = 0; f < 30; ++f) files.emplace_back("f" + std::to_string(f) + ".txt", "committed\n");
  init_repo(workspace, files);
  for (const auto& [name, text] : files) testing::put(workspace / name, "the user's work\n");
  stop_layer_applies_after(1);
  const auto refused = run_on_layer("git stash -q\n");
  stop_layer_applies_after(0);
  ASSERT_EQ(layers_in(beside).size(), 1u) << verdict_answer({"x"}, refused);
  const std::string layer = layers_in(beside).front();
  for (const auto& [name, text] : files) testing::put(workspace / name, "saved while no host ran\n");
  const auto said = recover_left_layers(beside, tmp / "kept");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("[git] The apply of a contained git run in " + workspace.string() +
                                  " that the host was stopped in was completed, except where the workspace changed "
                                  "since the run: "))
      << said[0];
  EXPECT_TRUE(layers_in(beside).empty());
  for (const auto& [name, text] : files) {
    EXPECT_EQ(testing::slurp(workspace / name), "saved while no host ran\n") << name;
    EXPECT_EQ(git(workspace, {"show", "stash@{0}:" + name}), "the user's work\n") << name;
    const fs::path kept = tmp / "kept" / layer / name;
    EXPECT_EQ(testing::slurp(kept), "committed\n") << name;
    EXPECT_NE(said[0].find(name +
                           " (it changed in the workspace while the changes were applied; the run's version is "
                           "kept in " +
                           kept.string() + ")"),
              std::string::npos)
        << name;
  }
}
#endif

TEST_F(PrivateLayerTest, ALayerLeftWithoutAJournalIsKeptForTheUserAndNamed) {
  const fs::path left = beside / "git-layer-Ab12Cd";
  testing::put(left / "upper/notes/n.txt", "written while git ran\n");
  fs::create_directories(left / "work/work");
  ::chmod((left / "work/work").c_str(), 0);
  testing::put(left / "tree", workspace.string());
  fs::create_directories(beside / "git-layer-empty1/upper");
  testing::put(beside / "git-Xy12Zw/config", "");
  const auto said = recover_left_layers(beside, tmp / "kept");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "[git] A contained git run in " + workspace.string() +
                         " was stopped before its changes were judged; nothing of it was applied, and what it "
                         "wrote is kept in " +
                         (tmp / "kept" / "git-layer-Ab12Cd").string() + ".");
  EXPECT_EQ(testing::slurp(tmp / "kept/git-layer-Ab12Cd/notes/n.txt"), "written while git ran\n");
  EXPECT_TRUE(layers_in(beside).empty());
  remove_left_private_folders(beside);
  EXPECT_TRUE(fs::is_empty(beside));
}

// A run that writes the caches again (a commit-graph, a multi-pack-index over a pack set it
// changed) has them left out, and the user's copies, which describe the history and packs as they
// were, go with them; a pack the run left without its index goes in with the host's. Either way
// the user's git reads the whole history afterwards.
TEST_F(PrivateLayerTest, CachesTheRunWroteAgainTakeTheUsersCopiesAndAPackGoesInWithTheHostsIndex) {
  struct Road {
    std::string name;
    std::string script;
    std::vector<std::string> gone;  // files of the user's git folder the apply takes away
  };
  const std::vector<Road> roads = {
      {"caches written again",
       "git repack -q -d && git commit-graph write --reachable && git multi-pack-index write\n",
       {"objects/info/commit-graph", "objects/pack/multi-pack-index"}},
      {"a pack without its index", "git repack -a -d -q && rm .git/objects/pack/pack-*.idx\n", {}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const fs::path r = workspace / "r";
    fs::remove_all(r);
    init_repo(r, {{"a.txt", "a\n"}});
    testing::put(r / "b.txt", "b\n");
    git(r, {"add", "b.txt"});
    git(r, {"commit", "-q", "-m", "second"});
    git(r, {"repack", "-q", "-d"});
    git(r, {"commit-graph", "write", "--reachable"});
    git(r, {"multi-pack-index", "write"});
    const auto refused =
        run_on_layer("cd r && echo c > c.txt && git add c.txt && git commit -q -m third && " + road.script);
    EXPECT_EQ(verdict_answer({"x"}, refused), "");
    for (const std::string& path : road.gone) EXPECT_FALSE(fs::exists(r / ".git" / path)) << path;
    std::set<std::string> packs;
    std::set<std::string> indexes;
    for (const auto& entry : fs::directory_iterator(r / ".git/objects/pack")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".pack")) packs.insert(name.substr(0, name.size() - 5));
      if (name.ends_with(".idx")) indexes.insert(name.substr(0, name.size() - 4));
    }
    EXPECT_EQ(packs, indexes);
    EXPECT_EQ(git(r, {"log", "--format=%s"}), "third\nsecond\nfirst\n");
    git(r, {"fsck", "--strict", "--no-dangling"});
    EXPECT_TRUE(fs::is_empty(beside));
  }
}

TEST_F(PrivateLayerTest, AFileTheUserDeletesDuringTheRunStaysDeleted) {
  init_repo(workspace, {{"f1.txt", "committed\n"}, {"f2.txt", "committed\n"}});
  testing::put(workspace / "f1.txt", "work\n");
  testing::put(workspace / "f2.txt", "work\n");
  ASSERT_EQ(::mkfifo((channel / "go").c_str(), 0600), 0);
  const auto refused = run_on_layer(
      "git stash -q\ntouch " + (channel / "ready").string() + "\nread line < " + (channel / "go").string() + "\n", [&] {
        wait_for(channel / "ready");
        fs::remove(workspace / "f2.txt");
        std::ofstream(channel / "go") << "go\n";
      });
  std::vector<std::string> named;
  for (const auto& one : refused) named.push_back(one.folder + "|" + one.path + "|" + one.why);
  EXPECT_EQ(named, std::vector<std::string>{"|f2.txt|it was removed from the workspace while git ran"});
  // The rest of the run was applied, and the answer says so rather than that nothing was.
  EXPECT_EQ(verdict_answer({"stash"}, refused),
            "git stash ran and its changes were applied, except where the workspace changed while it ran: f2.txt (it "
            "was removed from the workspace while git ran).");
  EXPECT_FALSE(fs::exists(workspace / "f2.txt"));
  EXPECT_EQ(testing::slurp(workspace / "f1.txt"), "committed\n");
  EXPECT_EQ(git(workspace, {"show", "stash@{0}:f2.txt"}), "work\n");
}

TEST_F(PrivateLayerTest, TheUsersOwnEditDuringTheRunIsKept) {
  init_repo(workspace, {{"a.txt", "one\n"}});
  ASSERT_EQ(::mkfifo((channel / "go").c_str(), 0600), 0);
  const auto refused = run_on_layer(
      "echo run > a.txt\n"
      "git config user.name Run\n"
      "touch " +
          (channel / "ready").string() +
          "\n"
          "read line < " +
          (channel / "go").string() + "\n",
      [&] {
        wait_for(channel / "ready");
        // The user's own edits while git runs.
        testing::put(workspace / "a.txt", "user\n");
        git(workspace, {"config", "user.email", "user@example.test"});
        std::ofstream(channel / "go") << "go\n";
      });
  std::vector<std::string> named;
  for (const auto& one : refused) named.push_back(one.folder + "|" + one.path + "|" + one.why);
  // The run's version is kept aside, and the answer says where.
  const std::string kept_at = "|a.txt|it changed in the workspace while git ran; the run's version is kept in ";
  const auto a =
      std::find_if(named.begin(), named.end(), [&](const std::string& one) { return one.starts_with(kept_at); });
  ASSERT_NE(a, named.end()) << ::testing::PrintToString(named);
  EXPECT_EQ(testing::slurp(a->substr(kept_at.size())), "run\n");
  EXPECT_EQ(testing::slurp(workspace / "a.txt"), "user\n");
  EXPECT_EQ(git(workspace, {"config", "user.email"}), "user@example.test\n");
  EXPECT_EQ(git(workspace, {"config", "user.name"}), "Test Worker\n");
}

TEST_F(PrivateLayerTest, AWorkspaceWithAFileSystemMountedInsideHasNoLayer) {
  // The layer covers one file system; what is mounted within the workspace it would hide.
  EXPECT_TRUE(PrivateLayer::make(tree_fd.get(), workspace, beside).ok());
  fs::create_directories(workspace / "x");
  const auto inside = PrivateLayer::make(tree_fd.get(), workspace, workspace / "x");
  EXPECT_FALSE(inside.ok());
  const auto proc = PrivateLayer::make(tree_fd.get(), "/sys", beside);
  ASSERT_FALSE(proc.ok());
  EXPECT_TRUE(proc.error().starts_with("a file system is mounted beneath the workspace at /sys/")) << proc.error();
}

}  // namespace
}  // namespace velkor::git
