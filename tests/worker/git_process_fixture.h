// A worker with a real workspace on disk, for the tools that run git, ps, kill and shells: its own
// HOME, TMPDIR, data folder and git configuration, a session document, and git helpers to lay out
// repositories.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/async_runtime.h"
#include "os/process.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/executor.h"

namespace velkor::worker {

class WorkerOnDisk : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::EnvGuard env;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path runtime = tmp / "runtime";
  // The real path, as the tools report working folders.
  std::filesystem::path workspace;

  void SetUp() override {
    namespace fs = std::filesystem;
    for (const char* dir : {"home", "tmp", "data", "ws"}) fs::create_directories(tmp / dir);
    env.set("HOME", (tmp / "home").string());
    env.set("TMPDIR", (tmp / "tmp").string());
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("GIT_CONFIG_GLOBAL", (tmp / "home" / ".gitconfig").string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    workspace = fs::canonical(tmp / "ws");
    store_session(session());
  }

  Json session(const Json& extra = Json::object()) const {
    Json doc = {{"workerId", "w1"},
                {"managerId", "m1"},
                {"boardId", "b1"},
                {"status", "active"},
                {"workspaceRoot", workspace.string()}};
    for (const auto& [k, v] : extra.items()) doc[k] = v;
    return doc;
  }
  void store_session(const Json& doc) { testing::put(runtime / "worker-sessions" / "w1.json", doc.dump()); }

  Result<Json> call(const std::string& tool, const Json& args = Json::object()) {
    return execute_worker_tool_safely(app, "w1", tool, args);
  }
  // The error text of a call that must fail.
  std::string error_of(const std::string& tool, const Json& args = Json::object()) {
    const auto r = call(tool, args);
    return r.ok() ? "(answered " + r->dump() + ")" : r.error();
  }
  // The whole result of a call that must succeed; null (and a test failure) otherwise.
  Json result_of(const std::string& tool, const Json& args = Json::object()) {
    const auto r = call(tool, args);
    EXPECT_TRUE(r.ok()) << tool << " " << args.dump() << ": " << r.error();
    return r.ok() ? *r : Json();
  }

  // Runs git in the folder for the test's own set-up; its standard output.
  std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = os::run_captured(argv);
    EXPECT_TRUE(run.ok() && run->exit_code == 0) << args.front() << ": " << (run.ok() ? run->err : run.error());
    return run.ok() ? run->out : std::string();
  }
  // A repository with one commit of the given files; `init_options` are given to git init.
  void init_repo(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::string>& init_options = {}) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> init = {"init", "-q", "-b", "main"};
    init.insert(init.end(), init_options.begin(), init_options.end());
    git(dir, init);
    git(dir, {"config", "user.name", "Test Worker"});
    git(dir, {"config", "user.email", "worker@example.test"});
    git(dir, {"config", "commit.gpgsign", "false"});
    for (const auto& [name, text] : files) testing::put(dir / name, text);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "first"});
  }
  // The branch "side" and main each one commit ahead of where they parted, with "a.txt" changed on
  // both, so a merge, rebase or cherry-pick needs a file merge (and a merge a strategy).
  void diverge_on_a(const std::filesystem::path& repo) {
    git(repo, {"checkout", "-q", "-b", "side"});
    testing::put(repo / "a.txt", "side\n");
    git(repo, {"commit", "-q", "-am", "side"});
    git(repo, {"checkout", "-q", "main"});
    testing::put(repo / "a.txt", "main\n");
    git(repo, {"commit", "-q", "-am", "main"});
  }
};

}  // namespace velkor::worker
