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
    return layer->apply();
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
  EXPECT_TRUE(refused.empty()) << verdict_answer({"x"}, refused, std::nullopt);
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
      << verdict_answer({"x"}, refused, std::nullopt);
  EXPECT_TRUE(verdict_answer({"commit"}, refused, std::nullopt)
                  .starts_with("git commit made changes that workers' git commands cannot make while shell commands "
                               "need approval. Not applied: "));
  EXPECT_FALSE(fs::exists(workspace / ".git" / "hooks" / "post-commit"));
  EXPECT_EQ(testing::slurp(workspace / ".git" / "config"), config);
  EXPECT_EQ(testing::slurp(workspace / "nested" / ".git" / "config"), nested_config);
  EXPECT_NE(git(workspace, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(workspace, {"status", "--porcelain"}), "?? nested/\n");
  EXPECT_TRUE(fs::is_empty(beside));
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
  EXPECT_NE(std::find(named.begin(), named.end(), "|a.txt|it changed in the workspace while git ran"), named.end())
      << ::testing::PrintToString(named);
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
