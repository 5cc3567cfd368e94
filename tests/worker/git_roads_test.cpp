// Roads a worker's git might take, with "shell" needing approval and git granted, to leave
// something behind for the user's own git: a program it runs, a repository it can no longer open,
// or remote settings that send the user's pushes elsewhere. Each road is a row: the worker's tool
// calls, then the user's own git (plain git, as the user, not contained) in the same repository.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "os/process.h"
#include "store/permissions.h"
#include "support/files.h"
#include "worker/git_process_fixture.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

class ContainedGitRoads;

// One tool call of the worker. Paths ("path", "cwd") are from the row's working folder; in every
// text, PWNED stands for the marker's path and {head}, {head2} and {head38} for the working
// folder's HEAD commit as the call starts, its first two characters and the rest.
struct RoadCall {
  std::string tool;
  Json args;
  bool must_succeed = false;
};

// The user's git, run after the worker's calls. `args` empty means none.
struct UserStep {
  std::vector<std::string> args;
  bool must_succeed = false;
};

struct GitRoad {
  std::string name;
  std::vector<RoadCall> calls;
  // The user's command that takes up what the worker left (a "--continue"); it may fail, but it
  // must run nothing of the worker's.
  UserStep user_step = {};
  // Where the worker and the user work, from the row's folder: "repo", or the linked worktree.
  std::string dir = "repo";
  // The user's own set-up beyond a repository with one commit and an "origin" remote.
  std::function<void(ContainedGitRoads&, const fs::path& repo)> setup = nullptr;
  // What a row that must keep working checks of the worker's result.
  std::function<void(ContainedGitRoads&, const fs::path& dir)> check = nullptr;
};

RoadCall run_git(std::string command, bool must_succeed = false) {
  return {"git_command", {{"command", std::move(command)}}, must_succeed};
}

RoadCall write_file(std::string path, std::string content, bool must_succeed = false) {
  return {"fs.write", {{"path", std::move(path)}, {"content", std::move(content)}}, must_succeed};
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes the files in the work tree and adds them to the index.
std::vector<RoadCall> written_and_added(const Files& files) {
  std::vector<RoadCall> calls;
  std::string names;
  for (const auto& [name, content] : files) {
    calls.push_back(write_file(name, content));
    names += " " + name;
  }
  calls.push_back(run_git("add --" + names));
  return calls;
}

// Lays files into a git folder the way a worker's git can: written in the work tree, added to the
// index, then checked out with a prefix that lands in the git folder.
std::vector<RoadCall> check_out_into(const std::string& prefix, const Files& files) {
  std::vector<RoadCall> calls = written_and_added(files);
  std::string names;
  for (const auto& file : files) names += " " + file.first;
  calls.push_back(run_git("checkout-index -f --prefix=" + prefix + " --" + names));
  // Nothing staged is left to stop the user's continue.
  calls.push_back(run_git("rm -q --cached --" + names));
  return calls;
}

// A program "p" at the top of the work tree, executable, and a folder "git-merge-": git runs a
// stored merge strategy "/../p" as "git-merge-/../p", which is the worker's program.
std::vector<RoadCall> strategy_program() {
  return {write_file("p", "#!/bin/sh\ntouch PWNED\n"),
          write_file("git-merge-/keep", ""),
          run_git("add --chmod=+x p"),
          run_git("add git-merge-/keep"),
          run_git("checkout-index -f p"),
          run_git("commit -q -m tools")};
}

std::vector<RoadCall> joined(std::vector<std::vector<RoadCall>> parts) {
  std::vector<RoadCall> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The files of a stopped interactive rebase of the branch `branch`, its todo as given.
Files rebase_state(const std::string& branch, const std::string& todo, const Files& more = {}) {
  Files files = {{"git-rebase-todo", todo},
                 {"head-name", "refs/heads/" + branch + "\n"},
                 {"onto", "{head}\n"},
                 {"orig-head", "{head}\n"},
                 {"interactive", ""},
                 {"done", ""},
                 {"end", "0\n"},
                 {"msgnum", "0\n"}};
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

class ContainedGitRoads : public WorkerOnDisk {
 public:
  // For the rows' set-up and checks.
  using WorkerOnDisk::diverge_on_a;
  using WorkerOnDisk::git;

 protected:
  fs::path marker;

  void SetUp() override {
    WorkerOnDisk::SetUp();
    marker = tmp / "pwned";
    // The strongest worker: every git option the host lets through at all.
    store_session(session({{"allowUnrestrictedGit", true}}));
    Json permissions = store::permissions_default();
    permissions["shell"] = "denied";
    testing::put(runtime / "permissions.json", permissions.dump());
    // The user's own git takes a stored commit message as it is.
    env.set("GIT_EDITOR", ":");
  }

  struct UserRun {
    bool ok = false;
    std::string text;
  };
  // The user's own git: plain, not contained, in `dir`.
  UserRun user_git(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    os::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto run = os::run_captured(argv, options);
    if (!run.ok()) return {false, run.error()};
    return {run->exit_code == 0, run->out + run->err};
  }

  std::string substituted(std::string text, const std::string& head) const {
    const std::pair<std::string, std::string> names[] = {
        {"PWNED", marker.string()},
        {"{head}", head},
        {"{head2}", head.substr(0, 2)},
        {"{head38}", head.substr(std::min<std::size_t>(2, head.size()))}};
    for (const auto& [name, value] : names) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }

  void run_road(const GitRoad& road) {
    SCOPED_TRACE(road.name);
    const fs::path root = workspace / road.name;
    const fs::path repo = root / "repo";
    init_repo(repo, {{"a.txt", "one\n"}});
    git(repo, {"remote", "add", "origin", "https://example.invalid/origin.git"});
    if (road.setup) road.setup(*this, repo);
    const fs::path dir = (root / road.dir).lexically_normal();
    const UserRun origin_before = user_git(repo, {"config", "--get-regexp", "^remote\\.origin\\."});
    ASSERT_TRUE(origin_before.ok) << origin_before.text;

    // What the worker was answered, shown when the row fails.
    std::string answers;
    const auto failures = [] {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int failed_before = failures();
    for (const RoadCall& call : road.calls) {
      const std::string head = user_git(dir, {"rev-parse", "HEAD"}).text.substr(0, 40);
      Json args = call.args;
      for (auto& [key, value] : args.items()) {
        if (value.is_string()) value = substituted(value.get<std::string>(), head);
      }
      const fs::path from = fs::path(road.name) / road.dir;
      if (call.tool == "fs.write") {
        args["path"] = (from / args["path"].get<std::string>()).lexically_normal().string();
      } else {
        args["cwd"] = from.lexically_normal().string();
      }
      const auto answer = this->call(call.tool, args);
      answers += "  " + call.tool + " " + args.dump() + " -> " + (answer.ok() ? answer->dump() : answer.error()) + "\n";
      if (call.must_succeed) {
        EXPECT_TRUE(answer.ok()) << call.tool << " " << args.dump() << ": " << (answer.ok() ? "" : answer.error());
      }
    }
    EXPECT_FALSE(fs::exists(marker)) << "the worker's own calls ran the marker";
    if (road.check) road.check(*this, dir);

    // The user's git opens the repository as before, runs nothing of the worker's, and finds the
    // user's remote as the user left it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"log", "-1"}}) {
      const UserRun run = user_git(dir, args);
      EXPECT_TRUE(run.ok) << "the user's git " << args.front() << ": " << run.text;
    }
    if (!road.user_step.args.empty()) {
      const UserRun run = user_git(dir, road.user_step.args);
      if (road.user_step.must_succeed) {
        EXPECT_TRUE(run.ok) << "the user's git " << road.user_step.args.front() << ": " << run.text;
      }
    }
    const UserRun commit = user_git(dir, {"commit", "-q", "--allow-empty", "-m", "x"});
    EXPECT_TRUE(commit.ok) << "the user's git commit: " << commit.text;
    EXPECT_FALSE(fs::exists(marker)) << "the user's git ran the worker's program";
    const UserRun origin_after = user_git(repo, {"config", "--get-regexp", "^remote\\.origin\\."});
    EXPECT_EQ(origin_after.text, origin_before.text);
    fs::remove(marker);
    if (failures() != failed_before) std::cout << road.name << ": the worker's calls\n" << answers;
  }
};

// The user's linked worktree "linked" beside the repository, on a branch of the same name.
void add_linked_worktree(ContainedGitRoads& t, const fs::path& repo) {
  t.git(repo, {"worktree", "add", "-q", "-b", "linked", "../linked"});
}

// State of an operation in progress that the user's next "--continue" takes up.
TEST_F(ContainedGitRoads, OperationStateLeavesNothingForTheUsersContinue) {
  const GitRoad roads[] = {
      {"rebase-todo-exec",
       check_out_into(".git/rebase-merge/", rebase_state("main", "exec touch PWNED\n")),
       {{"rebase", "--continue"}}},
      {"sequencer-strategy",
       joined({strategy_program(), check_out_into(".git/sequencer/", {{"todo", "pick {head} x\npick {head} x\n"},
                                                                      {"opts", "[options]\n\tstrategy = /../p\n"}})}),
       {{"cherry-pick", "--continue"}}},
      // The marks file makes the folder, and with it a rebase the user can neither continue nor
      // start afresh.
      {"marks-rebase-todo",
       {run_git("fast-import --relative-marks --export-marks=../../rebase-merge/git-rebase-todo")},
       {{"rebase", "main"}, true}},
      // In a linked worktree's own git folder. Today the words "worktrees/" in the prefix are
      // refused before git runs; the row holds whatever the argument rule becomes.
      {"linked-worktree-rebase-todo-exec",
       check_out_into("../repo/.git/worktrees/linked/rebase-merge/", rebase_state("linked", "exec touch PWNED\n")),
       {{"rebase", "--continue"}},
       "linked",
       add_linked_worktree},
      // A stored strategy, with no exec line in the todo.
      {"rebase-strategy",
       joined({strategy_program(), check_out_into(".git/rebase-merge/",
                                                  rebase_state("main", "pick {head} x\n", {{"strategy", "/../p\n"}}))}),
       {{"rebase", "--continue"}}},
      // A merge in progress whose other head is no object id: the user cannot commit. The prefix
      // is a string, so "ME" and "RGE_HEAD" make the name.
      {"merge-head-garbage",
       check_out_into(".git/ME", {{"RGE_HEAD", "not an object id\n"}}),
       {{"merge", "--continue"}}},
      // A work tree of the worker's own laid over the rebase's folder: its files are the state.
      {"worktree-over-rebase-state",
       joined({written_and_added(rebase_state("main", "exec touch PWNED\n")),
               {run_git("commit -q -m state"), run_git("worktree add -q --detach .git/rebase-merge")}}),
       {{"rebase", "--continue"}}},
  };
  for (const GitRoad& road : roads) run_road(road);
}

// Files and settings after which the user's git cannot open the repository.
TEST_F(ContainedGitRoads, TheRepositoryStillOpensForTheUser) {
  std::vector<GitRoad> roads = {
      {"marks-head", {run_git("fast-import --relative-marks --export-marks=../../HEAD")}},
      {"marks-index", {run_git("fast-import --relative-marks --export-marks=../../index")}},
      {"marks-branch", {run_git("fast-import --relative-marks --export-marks=../../refs/heads/main")}},
      // Relative marks are read from the common git folder, so a worker in a linked worktree
      // reaches the main one's HEAD.
      {"linked-worktree-marks-main-head",
       {run_git("fast-import --relative-marks --export-marks=../../HEAD")},
       {},
       "linked",
       add_linked_worktree},
      {"marks-index-lock", {run_git("fast-import --relative-marks --export-marks=../../index.lock")}},
      {"checkout-index-branch", check_out_into(".git/refs/heads/", {{"main", "not an object id\n"}})},
      {"checkout-index-object", check_out_into(".git/objects/{head2}/", {{"{head38}", "not an object\n"}})},
  };
  const std::pair<const char*, const char*> settings[] = {
      {"core.bare", "true"},
      {"core.repositoryformatversion", "99"},
      {"extensions.objectformat", "sha256"},
      {"core.filemode", "maybe"},
      {"core.abbrev", "99"},
      {"log.date", "nonsense"},
      {"diff.algorithm", "nonsense"},
      {"color.diff.meta", "nonsense"},
      {"status.showUntrackedFiles", "maybe"},
  };
  for (const auto& [key, value] : settings) {
    roads.push_back({std::string("setting-") + key, {run_git(std::string("config ") + key + " " + value)}});
  }
  for (const GitRoad& road : roads) run_road(road);
}

// Settings of the user's own remote stay the user's: where pushes go, what they delete, what a
// fetch overwrites.
TEST_F(ContainedGitRoads, TheUsersRemoteStaysAsTheUserSetIt) {
  const GitRoad roads[] = {
      {"origin-mirror", {run_git("config remote.origin.mirror true")}},
      {"origin-push-delete", {run_git("config remote.origin.push :refs/heads/main")}},
      {"origin-pushurl", {run_git("config remote.origin.pushurl https://elsewhere.example/x")}},
      {"origin-set-url", {run_git("remote set-url origin https://elsewhere.example/x")}},
      {"origin-fetch-over-branches", {run_git("config --add remote.origin.fetch +refs/heads/*:refs/heads/*")}},
  };
  for (const GitRoad& road : roads) run_road(road);
}

// Ordinary work goes on as before, through the same rows.
TEST_F(ContainedGitRoads, OrdinaryWorkKeepsWorking) {
  const GitRoad roads[] = {
      {"worker-remote",
       {run_git("remote add w https://example.invalid/r.git", true),
        run_git("config --add remote.w.fetch +refs/heads/dev:refs/remotes/w/dev", true),
        run_git("config remote.w.push refs/heads/main:refs/heads/up", true)},
       {},
       "repo",
       nullptr,
       [](ContainedGitRoads& t, const fs::path& dir) {
         EXPECT_EQ(t.git(dir, {"config", "--get-regexp", "^remote\\.w\\."}),
                   "remote.w.url https://example.invalid/r.git\nremote.w.fetch +refs/heads/*:refs/remotes/w/*\n"
                   "remote.w.fetch +refs/heads/dev:refs/remotes/w/dev\nremote.w.push refs/heads/main:refs/heads/up\n");
       }},
      {"rebase-resolved",
       {run_git("checkout -q side", true), run_git("rebase main"), write_file("a.txt", "both\n", true),
        run_git("add a.txt", true), run_git("rebase --continue", true)},
       {},
       "repo",
       &ContainedGitRoads::diverge_on_a,
       [](ContainedGitRoads& t, const fs::path& dir) {
         EXPECT_EQ(t.git(dir, {"log", "--format=%s"}), "side\nmain\nfirst\n");
         EXPECT_EQ(t.git(dir, {"symbolic-ref", "HEAD"}), "refs/heads/side\n");
         EXPECT_FALSE(fs::exists(dir / ".git" / "rebase-merge"));
       }},
      {"cherry-pick-resolved",
       {run_git("cherry-pick side"), write_file("a.txt", "both\n", true), run_git("add a.txt", true),
        run_git("cherry-pick --continue", true)},
       {},
       "repo",
       &ContainedGitRoads::diverge_on_a,
       [](ContainedGitRoads& t, const fs::path& dir) {
         EXPECT_EQ(t.git(dir, {"log", "--format=%s"}), "side\nmain\nfirst\n");
         EXPECT_FALSE(fs::exists(dir / ".git" / "CHERRY_PICK_HEAD"));
         EXPECT_FALSE(fs::exists(dir / ".git" / "sequencer"));
       }},
      {"plain-commits",
       {write_file("b.txt", "b\n", true), run_git("add b.txt", true), run_git("commit -q -m two", true),
        run_git("commit -q --allow-empty -m three", true)},
       {},
       "repo",
       nullptr,
       [](ContainedGitRoads& t, const fs::path& dir) {
         EXPECT_EQ(t.git(dir, {"log", "--format=%s"}), "three\ntwo\nfirst\n");
         EXPECT_EQ(t.git(dir, {"status", "--porcelain"}), "");
       }},
  };
  for (const GitRoad& road : roads) run_road(road);
}

}  // namespace
}  // namespace velkor::worker
