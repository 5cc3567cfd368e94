#include "worker/git_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/private_layer.h"
#include "git/worker_git.h"
#include "os/landlock.h"
#include "os/namespaces.h"
#include "store/permissions.h"
#include "support/deep_tree.h"
#include "support/files.h"
#include "support/local_http_server.h"
#include "support/needs.h"
#include "worker/git_process_fixture.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

const char* const kRefusedSuffix = " is not allowed for workers; enable unrestricted git to use it.";

class GitTools : public WorkerOnDisk {
 protected:
  void SetUp() override {
    WorkerOnDisk::SetUp();
    init_repo(workspace, {{"a.txt", "one\n"}, {"src/b.txt", "bee\n"}});
  }
  static Json ok_output(const std::string& text) { return Json{{"ok", true}, {"output", text}}; }
};

TEST_F(GitTools, StatusAnswersGitsShortStatus) {
  testing::put(workspace / "a.txt", "one\ntwo\n");
  testing::put(workspace / "new.txt", "n\n");
  // The runner trims the text, so the leading blank of " M" goes.
  EXPECT_EQ(result_of("git_status"), ok_output("M a.txt\n?? new.txt"));
  // "cwd" picks the folder git runs in, which changes how git names the paths.
  EXPECT_EQ(result_of("git_status", {{"cwd", "src"}}), ok_output("M ../a.txt\n?? ../new.txt"));
}

TEST_F(GitTools, StatusOutsideARepositoryFailsWithGitsText) {
  const fs::path plain = tmp / "home" / "plain";
  fs::create_directories(plain);
  env.set("GIT_CEILING_DIRECTORIES", (tmp / "home").string());
  EXPECT_EQ(error_of("git_status", {{"cwd", plain.string()}}),
            "STDERR: fatal: not a git repository (or any of the parent directories): .git");
}

TEST_F(GitTools, DiffComparesWithHeadUnlessATargetIsGiven) {
  testing::put(workspace / "a.txt", "one\ntwo\n");
  git(workspace, {"commit", "-q", "-am", "second"});
  testing::put(workspace / "a.txt", "one\ntwo\nthree\n");

  const std::string head = result_of("git_diff").value("output", "");
  EXPECT_NE(head.find("+three"), std::string::npos) << head;
  EXPECT_EQ(head.find("+two"), std::string::npos) << head;

  const std::string older = result_of("git_diff", {{"target", "main~1"}}).value("output", "");
  EXPECT_NE(older.find("+two"), std::string::npos) << older;
  EXPECT_NE(older.find("+three"), std::string::npos) << older;

  // A target that is not a string counts as absent.
  EXPECT_EQ(result_of("git_diff", {{"target", 5}}).value("output", ""), head);
}

TEST_F(GitTools, DiffTargetIsOneArgumentAndNeverAnOption) {
  testing::put(workspace / "a.txt", "changed\n");
  // Blanks do not split the target: git is asked about one revision named "HEAD a.txt".
  const std::string blank = error_of("git_diff", {{"target", "HEAD a.txt"}});
  EXPECT_TRUE(blank.starts_with("STDERR: fatal: ambiguous argument 'HEAD a.txt'")) << blank;
  // An option-looking target stays a revision or path: nothing is written.
  const std::string option = error_of("git_diff", {{"target", "--output=leak.txt"}});
  EXPECT_TRUE(option.starts_with("STDERR: fatal: ")) << option;
  EXPECT_FALSE(fs::exists(workspace / "leak.txt"));
  EXPECT_FALSE(fs::exists(workspace / "src" / "leak.txt"));
}

TEST_F(GitTools, CommandRunsTheWordsAsGitsArguments) {
  git(workspace, {"commit", "-q", "--allow-empty", "-m", "two words"});
  EXPECT_EQ(result_of("git_command", {{"command", "log --format=%s -n 5"}}), ok_output("two words\nfirst"));
  // Quotes group a word; an empty result of a successful run is an empty output.
  EXPECT_EQ(result_of("git_command", {{"command", "log --format=%s \"--grep=two words\""}}), ok_output("two words"));
  EXPECT_EQ(result_of("git_command", {{"command", "status --short"}}), ok_output(""));
  // A leading "git" is an argument too, so git is asked for a subcommand called "git".
  const std::string doubled = error_of("git_command", {{"command", "git status"}});
  EXPECT_TRUE(doubled.starts_with("STDERR: git: 'git' is not a git command.")) << doubled;
}

TEST_F(GitTools, CommandArgumentErrors) {
  EXPECT_EQ(error_of("git_command"), "Missing command");
  EXPECT_EQ(error_of("git_command", {{"command", 7}}), "Missing command");
  EXPECT_EQ(error_of("git_command", {{"command", " \t\n"}}), "Missing git command");
  EXPECT_EQ(error_of("git_command", {{"command", ""}}), "Missing git command");
  // A failing subcommand answers git's own text.
  EXPECT_EQ(error_of("git_command", {{"command", "rev-parse --verify no-such-branch"}}),
            "STDERR: fatal: Needed a single revision");
}

TEST_F(GitTools, CommandRefusesOptionsThatEscapeTheWorkspace) {
  struct Case {
    const char* command;
    const char* option;
  };
  const Case cases[] = {
      {"-c alias.x=!touch\\ pwned x", "-c"},
      {"-ccore.pager=touch\\ pwned log", "-c"},
      {"-C /etc status", "-C"},
      {"--git-dir=/tmp/other.git log", "--git-dir"},
      {"--git-dir /tmp/other.git log", "--git-dir"},
      {"--work-tree=/ status", "--work-tree"},
      {"--exec-path=/tmp/bin status", "--exec-path"},
      {"--exec-path", "--exec-path"},
      {"--config-env=core.pager=EVIL log", "--config-env"},
      {"--namespace=other log", "--namespace"},
      {"--no-pager -c core.pager=x log", "-c"},
      {"--unknown-global status", "--unknown-global"},
      {"fetch --upload-pack=touch\\ pwned origin", "--upload-pack"},
      {"fetch --upload-p touch origin", "--upload-pack"},
      {"ls-remote --upload-pack touch .", "--upload-pack"},
      {"push --receive-pack=x origin", "--receive-pack"},
      {"push --exec=x origin", "--exec"},
      {"archive --remote=. --exec=x HEAD", "--exec"},
      {"diff --output=/tmp/leak", "--output"},
      {"log -p --outp=leak", "--output"},
      {"clone -u touch . copy", "--upload-pack"},
      {"clone -qu touch . copy", "--upload-pack"},
      {"archive -o /tmp/leak.tar HEAD", "--output"},
      {"archive -vo/tmp/leak.tar HEAD", "--output"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("git_command", {{"command", c.command}}), std::string("git option ") + c.option + kRefusedSuffix)
        << c.command;
  }
  EXPECT_FALSE(fs::exists(workspace / "pwned"));
  EXPECT_FALSE(fs::exists(workspace / "copy"));
}

TEST_F(GitTools, HarmlessOptionsStayAllowed) {
  // Global options that change nothing of where git works, and subcommand options that only share
  // a letter with refused ones.
  const char* const commands[] = {
      "--no-pager log --format=%s",   "--literal-pathspecs -P log --format=%s", "log -C --format=%s", "grep -c one",
      "log --oneline --format=%s --",
  };
  for (const char* command : commands) {
    const auto r = call("git_command", {{"command", command}});
    ASSERT_TRUE(r.ok()) << command << ": " << r.error();
  }
  // Options of other subcommands that share the short letters of refused ones.
  EXPECT_EQ(restricted_git_option({"add", "-u"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"push", "-u", "origin", "main"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"format-patch", "--stdout", "-o", "out"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"clone", "-b", "u", ".", "x"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"log", "--", "--"}), std::nullopt);
  // The value of a harmless global option is not taken for the subcommand, so a refused global
  // option behind it is still found.
  EXPECT_EQ(restricted_git_option({"--super-prefix", "sub/", "log"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"--super-prefix", "sub/", "-c", "a=b", "log"}), "-c");
  EXPECT_EQ(restricted_git_option({"--list-cmds=main"}), std::nullopt);
  EXPECT_EQ(restricted_git_option({"--bare=x", "log"}), "--bare");
}

TEST_F(GitTools, UnrestrictedGitLetsEveryOptionThrough) {
  store_session(session({{"allowUnrestrictedGit", true}}));
  const auto r = call("git_command", {{"command", "diff --output=diff.txt HEAD"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(workspace / "diff.txt"));
  const std::string hash =
      result_of("git_command", {{"command", "-c core.abbrev=12 log --format=%h -n 1"}}).value("output", "");
  EXPECT_EQ(hash.size(), 12u) << hash;

  // Only the JSON value true switches it on.
  for (const Json& value : {Json("true"), Json(1), Json(false)}) {
    store_session(session({{"allowUnrestrictedGit", value}}));
    EXPECT_EQ(error_of("git_command", {{"command", "-c core.abbrev=12 log"}}),
              std::string("git option -c") + kRefusedSuffix)
        << value.dump();
  }
}

TEST_F(GitTools, WorkingFolderOutsideTheWorkspaceIsRefusedBeforeGitRuns) {
  for (const char* tool : {"git_status", "git_diff", "git_command"}) {
    EXPECT_EQ(error_of(tool, {{"cwd", "/etc"}, {"command", "status"}}),
              "Working directory is not accessible: Worker path is outside the workspace: /etc")
        << tool;
  }
}

// --- While shell commands need approval ----------------------------------------------------------

const char* const kNeedsApproval = " while shell commands need approval.";

std::string config_refusal(const std::string& key) {
  return "This repository's git configuration names a program for git to run (" + key +
         "); git tools cannot run it while shell commands need approval.";
}

std::string nested_refusal(const std::string& inside, const std::string& key) {
  return "The repository " + inside + "'s git configuration names a program for git to run (" + key +
         "); git tools cannot run it while shell commands need approval.";
}

// Each case lays out a repository of its own that tries to make git start a program which
// creates the marker file. With "shell" denied (and "git" granted) the marker must never appear,
// whatever allowUnrestrictedGit says; with "shell" granted the tools behave as they always did,
// which for every case but one means the program runs.
class ContainedGit : public WorkerOnDisk {
 public:
  // For the cases' set-up steps.
  using WorkerOnDisk::diverge_on_a;
  using WorkerOnDisk::env;
  using WorkerOnDisk::git;
  using WorkerOnDisk::init_repo;
  fs::path marker;

 protected:
  void SetUp() override {
    WorkerOnDisk::SetUp();
    marker = tmp / "pwned";
    store_session(session({{"allowUnrestrictedGit", true}}));
  }

  void set_shell(std::string_view state) {
    Json doc = store::permissions_default();
    doc["shell"] = std::string(state);
    testing::put(runtime / "permissions.json", doc.dump());
  }
  void set_auto_approve(bool on) { testing::put(runtime / "settings.json", Json{{"globalAutoApprove", on}}.dump()); }
  // Makes the workspace a repository with a committed repository "inner" inside it.
  void init_repo_holding_inner() {
    init_repo(workspace, {{"a.txt", "one\n"}});
    init_repo(workspace / "inner", {{"f.txt", "one\n"}});
    git(workspace, {"add", "inner"});
    git(workspace, {"commit", "-q", "-m", "inner"});
  }

 public:
  // The text with PWNED standing for the marker's path.
  std::string with_marker(std::string text) const {
    for (std::size_t at = text.find("PWNED"); at != std::string::npos; at = text.find("PWNED", at)) {
      text.replace(at, 5, marker.string());
    }
    return text;
  }
  void put_script(const fs::path& path, const std::string& body) {
    testing::put(path, "#!/bin/sh\n" + with_marker(body) + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
};

struct ContainedCase {
  std::string name;
  std::function<void(ContainedGit&, const fs::path& repo)> setup;
  std::string tool;
  std::string command;  // git_command's words; PWNED stands for the marker, PORT for the server's port
  // The refusal while shell commands need approval; nullopt when git runs, and `contained_ok`
  // says whether it succeeds then.
  std::optional<std::string> refusal;
  bool contained_ok;
  bool runs_when_shell_granted;
};

void config(ContainedGit& t, const fs::path& repo, const std::string& key, const std::string& value) {
  t.git(repo, {"config", key, t.with_marker(value)});
}

TEST_F(ContainedGit, NoGitToolStartsAProgramWhileShellCommandsNeedApproval) {
  // A server that asks for a password, so that git turns to its credential helpers.
  testing::LocalHttpServer server([](const testing::HttpTestRequest&, int fd) {
    testing::send_all(fd, testing::http_response(401, "", "WWW-Authenticate: Basic realm=\"x\"\r\n"));
    return false;
  });
  env.unset("http_proxy");
  env.unset("HTTP_PROXY");
  env.unset("all_proxy");
  env.unset("ALL_PROXY");
  // A merge strategy git does not know is a program on PATH.
  put_script(tmp / "bin" / "git-merge-zz", "touch PWNED; exit 1");
  const char* path = std::getenv("PATH");
  env.set("PATH", (tmp / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  const std::string option_c = std::string("git option -c is not allowed for workers") + kNeedsApproval;
  // Same size, so that git has to read the file (through its filters) to see the change.
  const auto change_a = [](ContainedGit&, const fs::path& repo) { testing::put(repo / "a.txt", "two\n"); };

  // A submodule is a repository of its own, with a configuration of its own.
  const auto submodule_filter = [](ContainedGit& t, const fs::path& r) {
    const fs::path source = r.parent_path() / (r.filename().string() + "-source");
    t.init_repo(source, {{"f.txt", "one\n"}, {".gitattributes", "*.txt filter=x\n"}});
    t.git(r, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), "sub"});
    t.git(r, {"commit", "-q", "-m", "sub"});
    config(t, r / "sub", "filter.x.clean", "touch PWNED; cat");
    testing::put(r / "sub" / "f.txt", "two\n");
  };

  const ContainedCase cases[] = {
      {"alias-words", nullptr, "git_command", "-c \"alias.x=!touch PWNED\" x", option_c, false, true},
      {"fsmonitor-words", nullptr, "git_command", "--no-pager -c \"core.fsmonitor=touch PWNED\" status", option_c,
       false, true},
      {"fsmonitor-config", [](ContainedGit& t, const fs::path& r) { config(t, r, "core.fsmonitor", "touch PWNED"); },
       "git_status", "", std::nullopt, true, true},
      // The host's GIT_PAGER already outranks these; they stay switched off all the same.
      {"pager-config",
       [](ContainedGit& t, const fs::path& r) {
         config(t, r, "core.pager", "touch PWNED");
         config(t, r, "pager.log", "touch PWNED");
       },
       "git_command", "-p log -1", std::nullopt, true, false},
      {"alias-config", [](ContainedGit& t, const fs::path& r) { config(t, r, "alias.st", "!touch PWNED"); },
       "git_command", "st",
       std::string("git st is not one of git's built-in commands; workers can run only those") + kNeedsApproval, false,
       true},
      {"external-diff-tool",
       [&](ContainedGit& t, const fs::path& r) {
         config(t, r, "diff.external", "touch PWNED");
         change_a(t, r);
       },
       "git_diff", "", config_refusal("diff.external"), false, true},
      {"external-diff-command",
       [&](ContainedGit& t, const fs::path& r) {
         config(t, r, "diff.external", "touch PWNED");
         change_a(t, r);
       },
       "git_command", "diff", config_refusal("diff.external"), false, true},
      {"diff-driver-command",
       [&](ContainedGit& t, const fs::path& r) {
         testing::put(r / ".gitattributes", "*.txt diff=x\n");
         config(t, r, "diff.x.command", "touch PWNED");
         change_a(t, r);
       },
       "git_command", "diff", config_refusal("diff.x.command"), false, true},
      {"filter-status",
       [&](ContainedGit& t, const fs::path& r) {
         testing::put(r / ".gitattributes", "*.txt filter=x\n");
         config(t, r, "filter.x.clean", "touch PWNED; cat");
         change_a(t, r);
       },
       "git_status", "", config_refusal("filter.x.clean"), false, true},
      {"filter-diff",
       [&](ContainedGit& t, const fs::path& r) {
         testing::put(r / ".gitattributes", "*.txt filter=x\n");
         config(t, r, "filter.x.clean", "touch PWNED; cat");
         change_a(t, r);
       },
       "git_diff", "", config_refusal("filter.x.clean"), false, true},
      {"hook-pre-commit",
       [](ContainedGit& t, const fs::path& r) { t.put_script(r / ".git" / "hooks" / "pre-commit", "touch PWNED"); },
       "git_command", "commit --allow-empty -m two", std::nullopt, true, true},
      {"hooks-path-post-checkout",
       [](ContainedGit& t, const fs::path& r) {
         t.put_script(r / "hooks" / "post-checkout", "touch PWNED");
         config(t, r, "core.hooksPath", (r / "hooks").string());
       },
       "git_command", "checkout -B other", std::nullopt, true, true},
      {"ssh-command", [](ContainedGit& t, const fs::path& r) { config(t, r, "core.sshCommand", "touch PWNED"); },
       "git_command", "fetch ssh://example.invalid/repo", std::nullopt, false, true},
      {"ext-transport", [](ContainedGit& t, const fs::path& r) { config(t, r, "protocol.ext.allow", "always"); },
       "git_command", "fetch \"ext::sh -c touch% PWNED\"", std::nullopt, false, true},
      {"credential-helper",
       [](ContainedGit& t, const fs::path& r) { config(t, r, "credential.helper", "!touch PWNED; echo"); },
       "git_command", "ls-remote http://127.0.0.1:PORT/repo", std::nullopt, false, true},
      {"gpg-program",
       [](ContainedGit& t, const fs::path& r) {
         t.put_script(r / ".git" / "sign", "touch PWNED; exit 1");
         config(t, r, "gpg.program", (r / ".git" / "sign").string());
       },
       "git_command", "commit -S --allow-empty -m signed", std::nullopt, false, true},
      {"textconv",
       [](ContainedGit& t, const fs::path& r) {
         testing::put(r / ".gitattributes", "*.txt diff=x\n");
         config(t, r, "diff.x.textconv", "touch PWNED; cat");
       },
       "git_command", "log -p -1", config_refusal("diff.x.textconv"), false, true},
      {"merge-driver",
       [&](ContainedGit& t, const fs::path& r) {
         t.diverge_on_a(r);
         testing::put(r / ".gitattributes", "*.txt merge=x\n");
         config(t, r, "merge.x.driver", "touch PWNED");
       },
       "git_command", "merge side", config_refusal("merge.x.driver"), false, true},
      {"pull-twohead",
       [&](ContainedGit& t, const fs::path& r) {
         t.diverge_on_a(r);
         config(t, r, "pull.twohead", "zz");
       },
       "git_command", "merge side", config_refusal("pull.twohead"), false, true},
      {"branch-mergeoptions",
       [&](ContainedGit& t, const fs::path& r) {
         t.diverge_on_a(r);
         config(t, r, "branch.main.mergeOptions", "--no-ff -szz");
       },
       "git_command", "merge side", config_refusal("branch.main.mergeoptions"), false, true},
      {"upload-pack",
       [](ContainedGit& t, const fs::path& r) {
         config(t, r, "remote.origin.url", r.string());
         config(t, r, "remote.origin.uploadpack", "touch PWNED; git-upload-pack");
       },
       "git_command", "fetch origin", config_refusal("remote.origin.uploadpack"), false, true},
      {"rebase-todo-exec",
       [](ContainedGit& t, const fs::path& r) {
         const std::string head = t.git(r, {"rev-parse", "HEAD"});
         const fs::path state = r / ".git" / "rebase-merge";
         testing::put(state / "head-name", "refs/heads/main\n");
         testing::put(state / "orig-head", head);
         testing::put(state / "onto", head);
         testing::put(state / "interactive", "");
         testing::put(state / "end", "0\n");
         testing::put(state / "msgnum", "0\n");
         testing::put(state / "git-rebase-todo", t.with_marker("exec touch PWNED\n"));
       },
       "git_command", "rebase --continue",
       std::string("The rebase in progress has exec lines that run shell commands; git tools cannot go on with it") +
           kNeedsApproval,
       false, true},
      {"manual-viewer",
       [](ContainedGit& t, const fs::path& r) {
         config(t, r, "man.viewer", "v");
         config(t, r, "man.v.cmd", "touch PWNED");
       },
       "git_command", "status --help",
       std::string("git help starts other programs; workers cannot use it") + kNeedsApproval, false, true},
      {"grep-pager", nullptr, "git_command", "grep \"-Otouch PWNED\" one",
       std::string("git option --open-files-in-pager is not allowed for workers") + kNeedsApproval, false, true},
      {"submodule-filter-status", submodule_filter, "git_status", "", nested_refusal("sub", "filter.x.clean"), false,
       true},
      {"submodule-filter-diff", submodule_filter, "git_command", "diff", nested_refusal("sub", "filter.x.clean"), false,
       true},
      {"host-variables",
       [](ContainedGit& t, const fs::path&) {
         t.env.set("GIT_CONFIG_PARAMETERS", t.with_marker("'core.fsmonitor'='touch PWNED'"));
       },
       "git_status", "", std::nullopt, true, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = workspace / c.name;
    init_repo(repo, {{"a.txt", "one\n"}});
    if (c.setup) c.setup(*this, repo);
    std::string command = with_marker(c.command);
    if (const auto at = command.find("PORT"); at != std::string::npos) {
      command.replace(at, 4, std::to_string(server.port()));
    }
    const Json args = {{"cwd", c.name}, {"command", command}};

    set_shell("denied");
    const auto contained = call(c.tool, args);
    if (c.refusal) {
      EXPECT_EQ(contained.ok() ? "(answered " + contained->dump() + ")" : contained.error(), *c.refusal);
    } else {
      EXPECT_EQ(contained.ok(), c.contained_ok) << (contained.ok() ? contained->dump() : contained.error());
    }
    EXPECT_FALSE(fs::exists(marker));

    set_shell("granted");
    (void)call(c.tool, args);
    EXPECT_EQ(fs::exists(marker), c.runs_when_shell_granted);
    fs::remove(marker);
    env.unset("GIT_CONFIG_PARAMETERS");
  }
}

TEST_F(ContainedGit, CommandLinesThatStartProgramsAreRefused) {
  set_shell("prompt");
  init_repo(workspace, {{"a.txt", "one\n"}});
  const auto option = [](const char* name) {
    return std::string("git option ") + name + " is not allowed for workers" + kNeedsApproval;
  };
  const auto program = [](const char* name) {
    return std::string("git ") + name + " starts other programs; workers cannot use it" + kNeedsApproval;
  };
  const auto strategy = [](const char* name) {
    return std::string("git merge strategy ") + name + " is not one of git's own; workers cannot use it" +
           kNeedsApproval;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"-c core.abbrev=12 log", option("-c")},
      {"--exec-path=/tmp status", option("--exec-path")},
      {"fetch --upload-pack=x origin", option("--upload-pack")},
      {"log -p --ext-diff", option("--ext-diff")},
      {"diff --ext", option("--ext-diff")},
      {"show --textconv HEAD", option("--textconv")},
      {"cat-file --textc HEAD:a.txt", option("--textconv")},
      {"grep --open-files-in-pager=x one", option("--open-files-in-pager")},
      {"checkout --recurse-submodules main", option("--recurse-submodules")},
      {"fetch --recurse=yes", option("--recurse-submodules")},
      {"clone -c filter.x.smudge=y . copy", option("--config")},
      {"clone --config=filter.x.smudge=y . copy", option("--config")},
      {"clone --template=tpl . copy", option("--template")},
      {"clone --recursive . copy", option("--recursive")},
      {"init --templ=tpl copy", option("--template")},
      {"rebase -x true main", option("--exec")},
      {"rebase -ix true main", option("--exec")},
      {"rebase --exec=true main", option("--exec")},
      {"--help status", program("help")},
      {"help -a", program("help")},
      {"difftool", program("difftool")},
      {"mergetool", program("mergetool")},
      {"submodule status", program("submodule")},
      {"submodule--helper foreach true", program("submodule--helper")},
      {"bisect--helper --next-all", program("bisect--helper")},
      {"merge-index true -a", program("merge-index")},
      {"for-each-repo --config=x status", program("for-each-repo")},
      {"remote-ext x y", program("remote-ext")},
      {"maintenance start", program("maintenance")},
      {"web--browse x", "git web--browse is not one of git's built-in commands; workers can run only those" +
                            std::string(kNeedsApproval)},
      {"no-such-command", "git no-such-command is not one of git's built-in commands; workers can run only those" +
                              std::string(kNeedsApproval)},
      {"merge -s foo main", strategy("foo")},
      {"merge -sfoo main", strategy("foo")},
      {"merge --strategy=foo main", strategy("foo")},
      {"pull -q -s foo", strategy("foo")},
      {"cherry-pick --strategy foo main", strategy("foo")},
  };
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(error_of("git_command", {{"command", command}}), text) << command;
  }
  EXPECT_FALSE(fs::exists(workspace / "copy"));
  // Ordinary work goes on, including options that only look like refused ones.
  const char* const allowed[] = {"--no-pager log --format=%s",
                                 "diff --text",
                                 "merge -s ours main",
                                 "cherry-pick -s --allow-empty --keep-redundant-commits HEAD",
                                 "--version",
                                 "status --short"};
  for (const char* command : allowed) {
    const auto r = call("git_command", {{"command", command}});
    EXPECT_TRUE(r.ok()) << command << ": " << r.error();
  }
}

TEST_F(ContainedGit, ContainedToolsStillAnswerGitsText) {
  set_shell("denied");
  init_repo(workspace, {{"a.txt", "one\n"}});
  testing::put(workspace / "a.txt", "one\ntwo\n");
  EXPECT_EQ(result_of("git_status"), (Json{{"ok", true}, {"output", "M a.txt"}}));
  const std::string diff = result_of("git_diff").value("output", "");
  EXPECT_NE(diff.find("+two"), std::string::npos) << diff;
  EXPECT_EQ(result_of("git_command", {{"command", "log --format=%s"}}), (Json{{"ok", true}, {"output", "first"}}));
  // A configuration git cannot read answers git's own text.
  testing::put(workspace / ".git" / "config", "[broken\n");
  const std::string broken = error_of("git_status");
  EXPECT_TRUE(broken.starts_with("STDERR: fatal: bad config line 1")) << broken;
}

TEST_F(ContainedGit, AutoApproveLetsGitRunAsBefore) {
  init_repo(workspace, {{"a.txt", "one\n"}});
  git(workspace, {"config", "alias.st", with_marker("!touch PWNED")});
  set_shell("denied");
  set_auto_approve(true);
  EXPECT_TRUE(call("git_command", {{"command", "st"}}).ok());
  EXPECT_TRUE(fs::exists(marker));
  // Unrestricted git stays what it was: without it the option check answers as always.
  store_session(session());
  EXPECT_EQ(error_of("git_command", {{"command", "-c core.abbrev=12 log"}}),
            std::string("git option -c") + kRefusedSuffix);
}

// What the kernel holds a contained git to: nothing outside its tree is read or written, the
// user's global configuration is never read, and the private folder goes with the call.
TEST_F(ContainedGit, TheKernelKeepsGitWithinTheWorkspace) {
  VELKOR_NEED_LANDLOCK(os::landlock_abi(), os::landlock_unavailable_reason());
  init_repo(workspace, {{"a.txt", "one\n"}});
  testing::put(tmp / "outside" / "secret.txt", "[s]\n\tv = secret\n");
  testing::put(tmp / "home" / ".gitconfig", "[from]\n\thome = yes\n");
  const std::string secret = (tmp / "outside" / "secret.txt").string();
  set_shell("denied");
  // In a root of its own the file is not there (and git does not warn of it); with Landlock alone
  // it may not be opened.
  const std::string unreadable = error_of("git_command", {{"command", "config --file " + secret + " --list"}});
  EXPECT_TRUE(unreadable == "STDERR: fatal: unable to read config file '" + secret + "': No such file or directory" ||
              unreadable == "STDERR: warning: unable to access '" + secret +
                                "': Permission denied\nfatal: unable to read config file '" + secret +
                                "': Permission denied")
      << unreadable;
  // Outside is read-only in the run's own mount namespace, and refused by Landlock where none is made.
  const std::string made_outside = error_of("git_command", {{"command", "init " + (tmp / "outside" / "new").string()}});
  const std::string cannot_mkdir = "STDERR: fatal: cannot mkdir " + (tmp / "outside" / "new").string() + ": ";
  EXPECT_TRUE(made_outside == cannot_mkdir + "Read-only file system" ||
              made_outside == cannot_mkdir + "Permission denied")
      << made_outside;
  EXPECT_FALSE(fs::exists(tmp / "outside" / "new"));
  EXPECT_EQ(error_of("git_command", {{"command", "config --global --get from.home"}}), "");
  // Inside, git reads and writes as ever.
  EXPECT_TRUE(result_of("git_command", {{"command", "bundle create all.bundle HEAD"}}).value("ok", false));
  EXPECT_TRUE(fs::exists(workspace / "all.bundle"));
  for (const auto& name : testing::names_in(runtime)) EXPECT_FALSE(name.starts_with("git-")) << name;
  EXPECT_FALSE(fs::exists(tmp / "outside" / "new"));

  set_shell("granted");
  EXPECT_EQ(result_of("git_command", {{"command", "config --file " + secret + " --list"}}),
            (Json{{"ok", true}, {"output", "s.v=secret"}}));
  EXPECT_EQ(result_of("git_command", {{"command", "config --global --get from.home"}}),
            (Json{{"ok", true}, {"output", "yes"}}));
}

TEST_F(ContainedGit, GitRunsOnlyInAWorkspaceThatHoldsNoneOfTheApplicationsFolders) {
  init_repo(tmp / "home" / "repo", {{"a.txt", "one\n"}});
  set_shell("denied");
  const std::string outside =
      std::string("Working directory is not accessible: git tools run only inside the workspace") + kNeedsApproval;
  for (const char* tool : {"git_status", "git_diff", "git_command", "patch.apply"}) {
    EXPECT_EQ(
        error_of(tool, {{"cwd", (tmp / "home" / "repo").string()}, {"command", "status"}, {"patch", "+++ b/x\n"}}),
        outside)
        << tool;
  }
  // A workspace around the application's data folder (the permissions are among its documents).
  store_session(session({{"workspaceRoot", tmp.path().string()}}));
  EXPECT_EQ(error_of("git_command", {{"command", "status"}}),
            "Working directory is not accessible: the workspace holds the application's own folder " +
                (tmp / "data" / "com.velkor.desktop").string() + ", which git tools cannot reach" + kNeedsApproval);
  set_shell("granted");
  EXPECT_TRUE(call("git_status", {{"cwd", (tmp / "home" / "repo").string()}}).ok());
}

// A repository inside the working folder's one (a submodule, or any repository added as one)
// has a configuration of its own, which git reads when it goes into it: it is checked as the
// working folder's is, whatever options would take git there.
TEST_F(ContainedGit, RepositoriesInsideAreCheckedLikeTheRepositoryItself) {
  init_repo_holding_inner();
  put_script(tmp / "ext", "touch PWNED");
  git(workspace / "inner", {"config", "diff.external", (tmp / "ext").string()});
  testing::put(workspace / "inner" / "f.txt", "two\n");
  set_shell("denied");
  for (const char* command : {"diff --submodule=diff --ignore-submodules=none", "diff HEAD --submodule=diff",
                              "log -p --submodule=diff -1", "diff-index -p HEAD --submodule=diff"}) {
    EXPECT_EQ(error_of("git_command", {{"command", command}}), nested_refusal("inner", "diff.external")) << command;
  }
  EXPECT_EQ(error_of("git_status"), nested_refusal("inner", "diff.external"));
  // From a folder below the top the same repositories are inside.
  testing::put(workspace / "src" / "b.txt", "b\n");
  EXPECT_EQ(error_of("git_command", {{"cwd", "src"}, {"command", "diff"}}), nested_refusal("inner", "diff.external"));
  // A driver's command named in the inner repository's attributes is one too.
  git(workspace / "inner", {"config", "--unset", "diff.external"});
  testing::put(workspace / "inner" / ".gitattributes", "*.txt diff=x\n");
  git(workspace / "inner", {"config", "diff.x.command", (tmp / "ext").string()});
  EXPECT_EQ(error_of("git_status"), nested_refusal("inner", "diff.x.command"));
  EXPECT_FALSE(fs::exists(marker));
  // In the inner repository itself, its configuration is the repository's own.
  EXPECT_EQ(error_of("git_command", {{"cwd", "inner"}, {"command", "status"}}), config_refusal("diff.x.command"));

  set_shell("granted");
  (void)call("git_command", {{"command", "diff --submodule=diff --ignore-submodules=none"}});
  EXPECT_TRUE(fs::exists(marker));
}

// git goes into the repositories the index or ".gitmodules" names as submodules, wherever they lie
// (an ignored folder too) and at any depth of submodules, and into no other: each of those is
// checked, and a repository neither names is not, however its configuration reads.
TEST_F(ContainedGit, TheRepositoriesGitGoesIntoAreItsSubmodules) {
  init_repo(workspace, {{".gitignore", "build/\n"}});
  init_repo(workspace / "build" / "kept", {{"f.txt", "one\n"}});
  init_repo(workspace / "build" / "kept" / "deeper", {{"g.txt", "one\n"}});
  git(workspace / "build" / "kept", {"add", "deeper"});
  git(workspace / "build" / "kept", {"commit", "-q", "-m", "deeper"});
  git(workspace, {"add", "-f", "build/kept"});
  git(workspace, {"commit", "-q", "-m", "kept"});
  init_repo(workspace / "loose", {{"h.txt", "one\n"}});
  put_script(tmp / "ext", "touch PWNED");
  set_shell("denied");
  for (const fs::path& inside : {fs::path("build/kept"), fs::path("build/kept/deeper")}) {
    git(workspace / inside, {"config", "diff.external", (tmp / "ext").string()});
    EXPECT_EQ(error_of("git_status"), nested_refusal(inside.string(), "diff.external")) << inside;
    git(workspace / inside, {"config", "--unset", "diff.external"});
  }
  git(workspace / "loose", {"config", "diff.external", (tmp / "ext").string()});
  EXPECT_TRUE(call("git_status").ok());
  EXPECT_TRUE(call("git_command", {{"command", "diff --submodule=diff --ignore-submodules=none"}}).ok());
  // Once ".gitmodules" names it, a fetch or checkout that recurses would go in: it is checked.
  testing::put(workspace / ".gitmodules", "[submodule \"l\"]\n\tpath = loose\n");
  EXPECT_EQ(error_of("git_status"), nested_refusal("loose", "diff.external"));
  EXPECT_FALSE(fs::exists(marker));
}

// git looks up a remote helper it lacks ("git fetch file::x" wants "git-remote-file") as an
// alias; neither the helper's address nor such an alias gets through.
TEST_F(ContainedGit, RemoteHelpersAndTheAliasesThatStandInForThemAreRefused) {
  init_repo(workspace, {{"a.txt", "one\n"}});
  put_script(tmp / "ext", "touch PWNED");
  git(workspace, {"config", "diff.external", (tmp / "ext").string()});
  git(workspace, {"config", "--unset", "diff.external"});
  set_shell("denied");
  const std::string helper =
      std::string("git remote helper file:: is not one of git's own; workers can use only http ") + "and https ones" +
      kNeedsApproval;
  EXPECT_EQ(error_of("git_command", {{"command", "fetch file::d/evil"}}), helper);
  EXPECT_EQ(error_of("git_command", {{"command", "remote add x file::d/evil"}}), helper);
  git(workspace, {"config", "alias.remote-file", "diff --ext-diff --"});
  EXPECT_EQ(error_of("git_command", {{"command", "log -1"}}), config_refusal("alias.remote-file"));
  git(workspace, {"config", "--unset", "alias.remote-file"});
  git(workspace, {"config", "remote.origin.url", "file::d/evil"});
  EXPECT_EQ(error_of("git_command", {{"command", "fetch origin"}}), config_refusal("remote.origin.url"));
  git(workspace, {"config", "remote.origin.url", "https://example.invalid/r.git"});
  git(workspace, {"config", "url.file::d/evil.insteadOf", "https://example.invalid/"});
  EXPECT_EQ(error_of("git_command", {{"command", "fetch origin"}}), config_refusal("url.file::d/evil.insteadof"));
  git(workspace, {"config", "--remove-section", "url.file::d/evil"});
  // An alias of the ordinary kind, and an https address, are no programs.
  git(workspace, {"config", "alias.co", "checkout"});
  EXPECT_TRUE(call("git_command", {{"command", "log -1"}}).ok());
  EXPECT_FALSE(fs::exists(marker));
}

// What git itself would write into a configuration goes through the same judgement as what is
// there: a setting that names a program is never written, since the check of a later call may
// already have passed when it lands.
TEST_F(ContainedGit, GitConfigWritesNoSettingThatNamesAProgram) {
  init_repo(workspace, {{"a.txt", "one\n"}});
  init_repo(workspace / "inner", {{"f.txt", "one\n"}});
  set_shell("denied");
  const auto refused = [](const std::string& key) {
    return "git config " + key + " names a program for git to run; workers cannot set it" + kNeedsApproval;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"config diff.external /x", refused("diff.external")},
      {"config Diff.X.TextConv /x", refused("diff.X.textconv")},
      {"config -f inner/.git/config diff.external /x", refused("diff.external")},
      {"config --file=inner/.git/config filter.x.clean /x", refused("filter.x.clean")},
      {"config --add include.path ../x.cfg", refused("include.path")},
      {"config includeIf.gitdir:/.path x.cfg", refused("includeif.gitdir:/.path")},
      {"config alias.remote-file diff", refused("alias.remote-file")},
      {"config alias.x !sh", refused("alias.x")},
      {"config remote.origin.url file::x", refused("remote.origin.url")},
      {"config --replace-all pull.twohead zz", refused("pull.twohead")},
      {"config --rename-section foo diff.x",
       std::string("git config --rename-section is not allowed for workers") + kNeedsApproval},
  };
  for (const auto& [command, text] : cases) EXPECT_EQ(error_of("git_command", {{"command", command}}), text) << command;
  for (const fs::path& repo : {workspace, workspace / "inner"}) {
    const std::string written = git(repo, {"config", "--list", "--local"});
    for (const char* key : {"diff.", "filter.", "include", "alias.", "remote.", "pull."}) {
      EXPECT_EQ(written.find(key), std::string::npos) << repo << ": " << written;
    }
  }
  for (const char* command :
       {"config user.name Someone", "config pull.rebase true", "config remote.mirror.url https://example.invalid/r.git",
        "config --get core.bare", "config --unset pull.rebase", "config --list"}) {
    const auto r = call("git_command", {{"command", command}});
    EXPECT_TRUE(r.ok()) << command << ": " << r.error();
  }
}

// Every file git reads as configuration or runs as a hook, of the repository's git folder and of
// the one inside it: its path and bytes ("(folder)" for a folder, "(other)" for anything else).
// Of a linked worktree's own folder, which git makes and fills itself, only the configuration.
std::map<std::string, std::string> control_files(const fs::path& workspace) {
  std::map<std::string, std::string> out;
  const auto take = [&out](const fs::path& path) {
    const auto st = fs::symlink_status(path);
    if (!fs::exists(st)) return;
    out[path.string()] = fs::is_directory(st) ? "(folder)" : fs::is_regular_file(st) ? testing::slurp(path) : "(other)";
    if (!fs::is_directory(st)) return;
    for (const auto& found : fs::recursive_directory_iterator(path)) {
      const auto inner = found.symlink_status();
      out[found.path().string()] = fs::is_directory(inner)      ? "(folder)"
                                   : fs::is_regular_file(inner) ? testing::slurp(found.path())
                                                                : "(other)";
    }
  };
  for (const fs::path& git_folder : {workspace / ".git", workspace / "inner" / ".git"}) {
    for (const char* entry : {"config", "config.worktree", "commondir", "hooks", "info", "modules"}) {
      take(git_folder / entry);
    }
    if (!fs::is_directory(git_folder / "worktrees")) continue;
    for (const auto& worktree : fs::directory_iterator(git_folder / "worktrees")) {
      take(worktree.path() / "config");
      take(worktree.path() / "config.worktree");
    }
  }
  return out;
}

// Puts the files back as `before` had them.
void restore_control_files(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after) {
  for (const auto& [path, text] : after) {
    if (!before.contains(path)) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
  for (const auto& [path, text] : before) {
    if (text == "(folder)") {
      fs::create_directories(path);
    } else if (text != "(other)") {
      std::error_code ignored;
      if (fs::is_directory(fs::symlink_status(path))) fs::remove_all(path, ignored);
      testing::put(path, text);
    }
  }
}

// git's own commands never write a configuration or hook file of a repository's git folder, or
// of one inside it, whichever option, abbreviation, link or ".." names it; only the settings git
// config writes once judged. Ordinary work that writes elsewhere goes on.
TEST_F(ContainedGit, GitWritesNoConfigurationOrHookFileOfAGitFolder) {
  const std::string evil = "[diff]\n\texternal = " + with_marker("/bin/touch PWNED") + "\n";
  init_repo(workspace, {{"a.txt", "one\n"},
                        {"evil.cfg", evil},
                        {"config", evil},
                        {"post-checkout", "#!/bin/sh\ntouch " + marker.string() + "\n"},
                        {"t/config", evil},
                        {"git/config", evil},
                        {"src/b.txt", "bee\n"}});
  init_repo(workspace / "inner", {{"f.txt", "one\n"}});
  fs::create_symlink(".git/hooks", workspace / "h");
  set_shell("denied");
  const auto reaches = [this](const std::string& command, const std::string& text, const fs::path& folder) {
    return "Refusing git " + command + ": " + text +
           " reaches the configuration and hooks of the git repository folder " + (workspace / folder).string() +
           ", which workers' git commands cannot change" + kNeedsApproval;
  };
  struct Road {
    std::string cwd;
    std::string command;
    std::optional<std::string> refusal;  // nullopt: any refusal, or a run that leaves every file as it was
  };
  const Road roads[] = {
      {"", "checkout-index -f --prefix=.git/ config", reaches("checkout-index", ".git/", ".git")},
      {"", "checkout-index -f --prefix .git/ config", reaches("checkout-index", ".git/", ".git")},
      {"", "checkout-index -f --pre=.gi t/config", reaches("checkout-index", ".gi", ".git")},
      {"", "checkout-index -f --prefix=. git/config", reaches("checkout-index", ".", ".git")},
      {"", "checkout-index -f --prefix=.git/hooks/ post-checkout", reaches("checkout-index", ".git/hooks/", ".git")},
      {"", "checkout-index -f --prefix=inner/.git/ config", reaches("checkout-index", "inner/.git/", "inner/.git")},
      // From a folder below the top, the prefix is read from both (checkout-index reads it from the top).
      {"src", "checkout-index -f --prefix=.git/ config", reaches("checkout-index", ".git/", "src/.git")},
      {"src", "checkout-index -f --prefix=../.git/ config", reaches("checkout-index", "../.git/", ".git")},
      {"", "config --fil .git/config diff.external X",
       "git config diff.external names a program for git to run; workers cannot set it" + std::string(kNeedsApproval)},
      {"", "config --typ path diff.external X",
       "git config diff.external names a program for git to run; workers cannot set it" + std::string(kNeedsApproval)},
      {"", "config --fil=inner/.git/config --typ=path diff.external X",
       "git config diff.external names a program for git to run; workers cannot set it" + std::string(kNeedsApproval)},
      {"", "config -zf inner/.git/config diff.external X",
       "git config diff.external names a program for git to run; workers cannot set it" + std::string(kNeedsApproval)},
      {"", "config -f.git/hooks/post-checkout user.name x", reaches("config", ".git/hooks/post-checkout", ".git")},
      {"", "config --file=h/post-checkout user.name x", reaches("config", "h/post-checkout", ".git")},
      {"", "config core.worktree .git/hooks",
       "git config core.worktree names a folder git writes into; workers cannot set it" + std::string(kNeedsApproval)},
      {"", "mv -f evil.cfg .git/config", reaches("mv", ".git/config", ".git")},
      {"", "mv -f config .git", reaches("mv", ".git", ".git")},
      {"", "mv evil.cfg inner/.git/config", reaches("mv", "inner/.git/config", "inner/.git")},
      {"", "mv -f evil.cfg src/../.git/config", reaches("mv", "src/../.git/config", ".git")},
      {"", "mv post-checkout h/post-checkout", reaches("mv", "h/post-checkout", ".git")},
      {"", "mv post-checkout /proc/self/cwd/h/post-checkout", reaches("mv", "/proc/self/cwd/h/post-checkout", ".git")},
      {"", "mv post-checkout .GIT/hooks/post-checkout", reaches("mv", ".GIT/hooks/post-checkout", ".GIT")},
      {"", "mv a.txt .git/x", std::nullopt},
      {"", "bundle create .git/hooks/post-checkout HEAD", reaches("bundle", ".git/hooks/post-checkout", ".git")},
      {"", "bundle create inner/.git/hooks/post-checkout HEAD",
       reaches("bundle", "inner/.git/hooks/post-checkout", "inner/.git")},
      {"", "format-patch -1 -o .git/hooks", reaches("format-patch", ".git/hooks", ".git")},
      {"", "format-patch -1 -o.git/hooks", reaches("format-patch", ".git/hooks", ".git")},
      {"", "format-patch -1 --output-dir=.git/hooks", reaches("format-patch", ".git/hooks", ".git")},
      {"", "format-patch -1 --output-directory inner/.git/hooks",
       reaches("format-patch", "inner/.git/hooks", "inner/.git")},
      {"", "worktree add .git/wt", std::nullopt},
      {"", "worktree add --detach .git/hooks/wt", reaches("worktree", ".git/hooks/wt", ".git")},
      {"", "worktree add --detach .git/modules/m", reaches("worktree", ".git/modules/m", ".git")},
      {"", "init .git/hooks/nr", reaches("init", ".git/hooks/nr", ".git")},
      {"", "init -q inner/.git/modules/m", reaches("init", "inner/.git/modules/m", "inner/.git")},
      {"", "fast-export --export-marks=.git/hooks/post-checkout HEAD",
       reaches("fast-export", ".git/hooks/post-checkout", ".git")},
      {"", "read-tree --index-output=.git/info/attributes HEAD", reaches("read-tree", ".git/info/attributes", ".git")},
      {".git", "checkout-index -f config",
       "Refusing git checkout-index: its working folder " + (workspace / ".git").string() +
           " lies in the git repository folder " + (workspace / ".git").string() +
           ", where workers' git commands cannot run" + kNeedsApproval},
      {".git/refs", "format-patch -1", std::nullopt},
  };
  const auto before = control_files(workspace);
  for (const auto& road : roads) {
    Json args = {{"command", road.command}};
    if (!road.cwd.empty()) args["cwd"] = road.cwd;
    const auto answer = call("git_command", args);
    if (road.refusal) {
      EXPECT_EQ(answer.ok() ? "(ran)" : answer.error(), *road.refusal) << road.command;
    }
    const auto after = control_files(workspace);
    EXPECT_EQ(after, before) << road.cwd << ": " << road.command;
    // Put back, so that the next road starts from the same files.
    if (after != before) restore_control_files(before, after);
  }
  EXPECT_FALSE(fs::exists(marker));

  // Work that writes elsewhere, configuration by git config included, goes on.
  testing::put(workspace / "a.txt", "two\n");
  const char* const ordinary[] = {"checkout-index -f --prefix=out/ src/b.txt",
                                  "format-patch -1 -o patches",
                                  "bundle create all.bundle HEAD",
                                  "worktree add -q --detach wt",
                                  "fast-export --export-marks=marks HEAD",
                                  "config user.name Someone",
                                  "config --fil .git/config user.email some@example.test",
                                  "config -f inner/.git/config user.name Inner",
                                  "config --global --typ=bool fetch.prune true",
                                  "commit -qam two",
                                  "branch b2",
                                  "tag t1",
                                  "init -q fresh",
                                  "log -1 -- .gitignore"};
  for (const char* command : ordinary) {
    const auto r = call("git_command", {{"command", command}});
    EXPECT_TRUE(r.ok()) << command << ": " << r.error();
  }
  EXPECT_TRUE(fs::exists(workspace / "out" / "src" / "b.txt"));
  EXPECT_TRUE(fs::exists(workspace / "all.bundle"));
  EXPECT_EQ(git(workspace, {"config", "user.email"}), "some@example.test\n");
  EXPECT_EQ(git(workspace / "inner", {"config", "user.name"}), "Inner\n");
  EXPECT_FALSE(fs::exists(marker));
}

#ifdef VELKOR_TEST_HOOKS
// A configuration check that did not finish (git killed, crashed, or never started) leaves the
// configuration unchecked, in the repository itself as in one inside it; only "no such setting"
// (status 1, nothing said) passes.
TEST_F(ContainedGit, AConfigurationCheckThatDidNotFinishRefuses) {
  init_repo_holding_inner();
  set_shell("denied");
  struct Disarm {
    ~Disarm() { git::set_configuration_check_fault("", 0); }
  } disarm;
  const auto unchecked = [](const std::string& whose, const std::string& why) {
    return whose + " git configuration could not be checked (" + why + "); git tools cannot run" + kNeedsApproval;
  };
  git::set_configuration_check_fault("", SIGKILL);
  EXPECT_EQ(error_of("git_status"), unchecked("This repository's", "git was ended by signal 9 (Killed)"));
  EXPECT_EQ(error_of("git_command", {{"command", "log -1"}}),
            unchecked("This repository's", "git was ended by signal 9 (Killed)"));
  git::set_configuration_check_fault("/inner", SIGSEGV);
  EXPECT_EQ(error_of("git_diff"),
            unchecked("The repository inner's", "git was ended by signal 11 (Segmentation fault)"));
  git::set_configuration_check_fault("", 0);
  EXPECT_TRUE(call("git_status").ok());
}
#endif

// Every entry beneath the folder, with its kind, permissions and bytes (a link's target): what
// a run that changed nothing leaves exactly as it was.
std::map<std::string, std::string> whole_tree(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    std::string shown = std::to_string(static_cast<int>(st.permissions())) + ":";
    if (fs::is_symlink(st)) {
      shown += "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(st)) {
      shown += testing::slurp(it->path());
    } else {
      shown += fs::is_directory(st) ? "(folder)" : "(other)";
    }
    out[fs::relative(it->path(), top).string()] = std::move(shown);
  }
  return out;
}

// The private layer cannot rename a folder of the workspace as a whole: git mv of a folder and git
// worktree move are refused before git runs, and the user's clone inside the folder stays where
// it was, untouched. A file still moves.
TEST_F(ContainedGit, AFolderMoveOnThePrivateLayerIsRefusedWithNothingChanged) {
  if (const auto why = os::private_layer_unavailable_reason(runtime)) GTEST_SKIP() << "no private layer: " << *why;
  init_repo(workspace, {{"a/t.txt", "t\n"}, {"f.txt", "f\n"}});
  init_repo(workspace / "a" / "n", {{"g.txt", "g\n"}});
  git(workspace, {"worktree", "add", "-q", "--detach", "wt"});
  set_shell("denied");
  const auto before = whole_tree(workspace);
  const auto moves = [](const std::string& command, const std::string& folder) {
    return "git " + command + " " + folder +
           " moves a folder, which contained git cannot do while shell commands need approval: its private layer "
           "cannot rename a folder of the workspace. Approve shell commands for this worker to move it.";
  };
  EXPECT_EQ(error_of("git_command", {{"command", "mv a b"}}), moves("mv", "a"));
  EXPECT_EQ(error_of("git_command", {{"command", "mv -k f.txt a/n -- c"}}), moves("mv", "a/n"));
  EXPECT_EQ(error_of("git_command", {{"command", "worktree move wt wt2"}}), moves("worktree", "wt"));
  EXPECT_EQ(whole_tree(workspace), before);
  const auto file = call("git_command", {{"command", "mv f.txt a/f.txt"}});
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(testing::slurp(workspace / "a" / "f.txt"), "f\n");
  EXPECT_EQ(git(workspace / "a" / "n", {"status", "--porcelain"}), "");
}

#ifdef VELKOR_TEST_HOOKS
// The test build's two ways to a host without a private layer: the layer switched off, or no user
// namespaces at all (so no mount namespace either).
enum class NoLayer { kSwitchedOff, kNoUserNamespaces };

// Where no private layer can be had, contained git may only read: the workspace is read-only to
// it (Landlock), a command that must write is refused before git runs, and one that writes all the
// same fails under the kernel's hold with a line saying why.
class ContainedGitReadOnly : public ContainedGit, public ::testing::WithParamInterface<NoLayer> {
 protected:
  std::string no_layer;

  void SetUp() override {
    ContainedGit::SetUp();
    if (GetParam() == NoLayer::kSwitchedOff) {
      env.set("VELKOR_TEST_DISABLE_PRIVATE_LAYER", "1");
      no_layer = "switched off for tests";
    } else {
      os::fail_namespace_probes_for_testing(1 << 20, EPERM);
      no_layer = "no private namespaces: " + std::string(std::strerror(EPERM));
    }
    set_shell("denied");
  }
  void TearDown() override { os::fail_namespace_probes_for_testing(0, 0); }

  std::string refused(const std::string& command) const {
    return "git " + command + " cannot run here while shell commands need approval: this system gives contained git " +
           "no private layer (" + no_layer + "), so it may only read. " + kRemedy;
  }
  std::string failed_to_write() const {
    return "\nContained git may only read here while shell commands need approval: this system gives it no private "
           "layer (" +
           no_layer + "). " + kRemedy;
  }
  static constexpr const char* kRemedy =
      "Approve shell commands for this worker, or allow user namespaces (sysctl kernel.unprivileged_userns_clone=1 / "
      "user.max_user_namespaces).";
};

TEST_P(ContainedGitReadOnly, EveryWriteIsRefusedWithNothingChangedAndReadsAnswer) {
  VELKOR_NEED_LANDLOCK(os::landlock_abi(), os::landlock_unavailable_reason());
  init_repo(workspace, {{"a.txt", "one\n"}, {"src/b.txt", "b\n"}});
  git(workspace, {"remote", "add", "origin", "https://example.test/r.git"});
  testing::put(workspace / "a.txt", "two\n");
  // Written again: a change time the index has not seen, so status would refresh the index.
  testing::put(workspace / "src" / "b.txt", "b\n");
  testing::put(workspace / "junk.tmp", "j\n");
  const auto before = whole_tree(workspace);

  // Refused before git runs.
  for (const char* command :
       {"commit -qam two", "checkout -q -b topic", "stash", "stash push -m x", "gc -q", "clean -f", "clean -fen",
        "fetch origin", "add a.txt", "reset --hard", "update-ref refs/heads/x HEAD",
        "fast-import --relative-marks --export-marks=../../hooks/post-commit"}) {
    const std::string sub = std::string(command).substr(0, std::string(command).find(' '));
    EXPECT_EQ(error_of("git_command", {{"command", command}}), refused(sub)) << command;
    EXPECT_EQ(whole_tree(workspace), before) << command;
  }
  const std::string patch = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-two\n+three\n";
  EXPECT_EQ(error_of("patch.apply", {{"patch", patch}}), refused("apply"));
  EXPECT_EQ(whole_tree(workspace), before);
  // Not in the early list: git tries, and the kernel refuses the write.
  for (const char* command : {"branch b2", "tag t1", "config user.name Someone",
                              "remote add up https://example.test/u.git", "symbolic-ref HEAD refs/heads/other"}) {
    const std::string answer = error_of("git_command", {{"command", command}});
    EXPECT_TRUE(answer.ends_with(failed_to_write())) << command << ": " << answer;
    EXPECT_EQ(whole_tree(workspace), before) << command;
  }

  // What only reads answers, the index git cannot refresh included.
  EXPECT_NE(result_of("git_status").value("output", "").find("M a.txt"), std::string::npos);
  EXPECT_NE(result_of("git_diff").value("output", "").find("+two"), std::string::npos);
  for (const auto& [command, said] :
       std::vector<std::pair<std::string, std::string>>{{"log --format=%s", "first"},
                                                        {"show --format=%s --stat HEAD", "first"},
                                                        {"blame --porcelain src/b.txt", "b"},
                                                        {"status --short", "M a.txt"},
                                                        {"branch", "main"},
                                                        {"config user.name", "Test Worker"},
                                                        {"stash list", ""},
                                                        {"clean -n", "Would remove junk.tmp"},
                                                        {"clean --dry-run -d", "Would remove junk.tmp"},
                                                        {"clean -nd", "Would remove junk.tmp"},
                                                        {"clean -dxn", "Would remove junk.tmp"},
                                                        {"worktree list", workspace.string()}}) {
    const auto r = call("git_command", {{"command", command}});
    ASSERT_TRUE(r.ok()) << command << ": " << r.error();
    EXPECT_NE(r->value("output", "(none)").find(said), std::string::npos) << command << ": " << r->dump();
  }
  EXPECT_EQ(whole_tree(workspace), before);
}

INSTANTIATE_TEST_SUITE_P(NoLayer, ContainedGitReadOnly,
                         ::testing::Values(NoLayer::kSwitchedOff, NoLayer::kNoUserNamespaces),
                         [](const ::testing::TestParamInfo<NoLayer>& info) {
                           return info.param == NoLayer::kSwitchedOff ? "LayerSwitchedOff" : "NoUserNamespaces";
                         });
#endif

// A repository inside whose configuration git cannot read is not passed over: its check failing is
// not "no such setting".
TEST_F(ContainedGit, ANestedConfigurationGitCannotReadRefuses) {
  init_repo_holding_inner();
  set_shell("denied");
  EXPECT_TRUE(call("git_status").ok());
  testing::put(workspace / "inner" / ".git" / "config", "[broken\n");
  const std::string broken = error_of("git_status");
  EXPECT_TRUE(
      broken.starts_with("The repository inner's git configuration could not be checked (STDERR: fatal: bad "
                         "config line 1"))
      << broken;
  fs::remove_all(workspace / "inner" / ".git");
  EXPECT_TRUE(call("git_status").ok());
}

// A workspace holding a chain of folders 60,000 deep, far past any path the kernel takes, gets an
// answer while the host's memory stays within a generous bound: git's own, since the repositories
// git goes into are read from the index and nothing walks the chain; and where the index cannot
// tell them (a split index), the search of the tree stops at its depth bound and refuses.
TEST_F(ContainedGit, AWorkspaceTooDeepToSearchIsAnsweredInBoundedMemory) {
  init_repo(workspace, {{"a.txt", "one\n"}});
  set_shell("denied");
  {
    const os::UniqueFd top(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(testing::make_folder_chain(top.get(), "d", 60000));
  }
  struct RemoveChain {
    fs::path top;
    ~RemoveChain() { EXPECT_TRUE(testing::remove_tree_iteratively(top)); }
  } remove_chain{workspace / "d"};
  const long before = testing::resident_memory_kb();
  for (const char* tool : {"git_status", "git_diff"}) EXPECT_TRUE(call(tool).ok()) << tool;
  git(workspace, {"update-index", "--split-index"});
  for (const char* tool : {"git_status", "git_diff"}) {
    const std::string refused = error_of(tool);
    EXPECT_TRUE(
        refused.starts_with("The repositories inside this repository could not all be searched (folders "
                            "nest deeper than 1000 levels at d/d/"))
        << refused;
    EXPECT_TRUE(refused.ends_with("); git tools cannot run" + std::string(kNeedsApproval))) << refused;
  }
  EXPECT_LT(testing::resident_memory_kb() - before, 256 * 1024);
}

// The user's own settings that name no program reach contained git, which reads no home
// configuration itself; a program-naming one, or a value that would spill into another setting,
// never does.
TEST_F(ContainedGit, HomeSettingsThatNameNoProgramReachContainedGit) {
  init_repo(workspace, {{"a.txt", "one\n"}});
  testing::put(tmp / "home" / ".config" / "git" / "config", "[init]\n\tdefaultBranch = trunk\n");
  testing::put(tmp / "home" / ".gitconfig",
               with_marker("[init]\n\tdefaultBranch = \"x\\n[core]\\n\\tpager = touch PWNED\"\n"
                           "[pull]\n\trebase = true\n[color \"diff\"]\n\tmeta = blue bold\n[fetch]\n\tprune\n"
                           "[merge]\n\tconflictStyle = diff3\n[advice]\n\tdetachedHead = false\n"
                           "[core]\n\teditor = touch PWNED\n\tpager = touch PWNED\n\tignoreCase = true\n"
                           "\tsshCommand = touch PWNED\n\thooksPath = /tmp\n[diff]\n\texternal = touch PWNED\n"
                           "[credential]\n\thelper = !touch PWNED\n[gpg]\n\tprogram = touch PWNED\n"
                           "[url \"x::\"]\n\tinsteadOf = y\n[include]\n\tpath = other\n[user]\n\tname = Home\n"));
  set_shell("denied");
  EXPECT_TRUE(call("git_command", {{"command", "init -q fresh"}}).ok());
  EXPECT_EQ(git(workspace / "fresh", {"symbolic-ref", "HEAD"}), "refs/heads/trunk\n");
  const std::string carried = result_of("git_command", {{"command", "config --global --list"}}).value("output", "");
  EXPECT_EQ(carried,
            "init.defaultbranch=trunk\npull.rebase=true\ncolor.diff.meta=blue bold\nfetch.prune\n"
            "merge.conflictstyle=diff3\nadvice.detachedhead=false\nuser.name=Home");
  EXPECT_FALSE(fs::exists(marker));
}

// The host reads the rebase's stored state itself: beneath the workspace, never through a link,
// a regular file only and no more than 1 MiB of it, so a pipe answers at once, an endless device
// is not read, and a file elsewhere never decides the answer.
TEST_F(ContainedGit, StoredStateIsReadBeneathTheWorkspaceAsAPlainFile) {
  init_repo(workspace, {{"a.txt", "one\n"}});
  const fs::path state = workspace / ".git" / "rebase-merge";
  const std::string head = git(workspace, {"rev-parse", "HEAD"});
  testing::put(state / "head-name", "refs/heads/main\n");
  testing::put(state / "orig-head", head);
  testing::put(state / "onto", head);
  testing::put(state / "interactive", "");
  testing::put(state / "end", "0\n");
  testing::put(state / "msgnum", "0\n");
  const fs::path todo = state / "git-rebase-todo";
  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  set_shell("denied");
  const auto refusal = [](const std::string& why) {
    return "The rebase in progress cannot be checked (rebase-merge/git-rebase-todo: " + why +
           "); git tools cannot go on with it" + kNeedsApproval;
  };
  const std::string link = refusal("it is a link, or is reached through one");
  // Answers within the bound, or fails the test; a reader stuck on the pipe is then let go.
  const auto answer_soon = [&]() {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = done->get_future();
    std::thread([this, done] {
      done->set_value(error_of("git_command", {{"command", "rebase --continue"}}));
    }).detach();
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "no answer within 20 s";
      return std::string("(no answer)");
    }
    return answer.get();
  };
  fs::create_symlink(fifo, todo);
  EXPECT_EQ(answer_soon(), link);
  fs::remove(todo);
  ASSERT_EQ(::mkfifo(todo.c_str(), 0600), 0);
  EXPECT_EQ(answer_soon(), refusal("it is a named pipe, not a regular file or folder"));
  fs::remove(todo);
  fs::create_symlink("/dev/zero", todo);
  EXPECT_EQ(answer_soon(), link);
  // A file elsewhere answers the same whatever it holds.
  fs::remove(todo);
  fs::create_symlink(tmp / "outside-todo", todo);
  testing::put(tmp / "outside-todo", with_marker("exec touch PWNED\n"));
  EXPECT_EQ(answer_soon(), link);
  testing::put(tmp / "outside-todo", "pick " + head);
  EXPECT_EQ(answer_soon(), link);
  fs::remove(todo);
  testing::put(todo, std::string((1 << 20) + 1, '#'));
  EXPECT_EQ(answer_soon(), refusal("it is over the 1 MiB a state file may hold"));
  // A stored merge strategy counts like one on the command line.
  testing::put(todo, "");
  testing::put(state / "strategy", "zz\n");
  EXPECT_EQ(error_of("git_command", {{"command", "rebase --continue"}}),
            std::string("The rebase in progress uses the merge strategy zz, which is not one of git's own; git tools "
                        "cannot go on with it") +
                kNeedsApproval);
  fs::remove_all(state);
  testing::put(workspace / ".git" / "sequencer" / "opts", "[options]\n\tstrategy = \"zz\"\n");
  EXPECT_EQ(error_of("git_command", {{"command", "cherry-pick --continue"}}),
            std::string("The cherry-pick or revert in progress uses the merge strategy zz, which is not one of git's "
                        "own; git tools cannot go on with it") +
                kNeedsApproval);
  EXPECT_FALSE(fs::exists(marker));
}

// Ordinary work while shell commands need approval: the user's identity from their own git
// configuration, bisecting by hand, and clear words where only the shell stands in the way.
TEST_F(ContainedGit, OrdinaryWorkGoesOnWithoutTheShell) {
  init_repo(workspace, {{"a.txt", "1\n"}});
  for (int n = 2; n <= 5; ++n) {
    testing::put(workspace / "a.txt", std::to_string(n) + "\n");
    git(workspace, {"commit", "-q", "-am", "c" + std::to_string(n)});
  }
  git(workspace, {"config", "--unset", "user.name"});
  git(workspace, {"config", "--unset", "user.email"});
  testing::put(
      tmp / "home" / ".gitconfig",
      "[user]\n\tname = \"Ann \\\"Q\\\" O'Neil\\\\x\"\n\temail = ann@example.test\n[alias]\n\tco = checkout\n");
  set_shell("denied");
  testing::put(workspace / "b.txt", "b\n");
  EXPECT_TRUE(call("git_command", {{"command", "add b.txt"}}).ok());
  const auto commit = call("git_command", {{"command", "commit -q -m with-identity"}});
  EXPECT_TRUE(commit.ok()) << commit.error();
  EXPECT_EQ(git(workspace, {"log", "-1", "--format=%an <%ae>"}), "Ann \"Q\" O'Neil\\x <ann@example.test>\n");
  EXPECT_EQ(error_of("git_command", {{"command", "co main"}}),
            std::string("git co is an alias from your own git configuration, and aliases do not run") + kNeedsApproval);

  // Bisecting step by step; "run" stays a program's business.
  for (const char* command : {"bisect start", "bisect bad", "bisect good HEAD~4", "bisect skip", "bisect good"}) {
    const auto r = call("git_command", {{"command", command}});
    EXPECT_TRUE(r.ok()) << command << ": " << r.error();
  }
  const std::string log = result_of("git_command", {{"command", "bisect log"}}).value("output", "");
  EXPECT_NE(log.find("git bisect skip"), std::string::npos) << log;
  EXPECT_EQ(error_of("git_command", {{"command", "bisect run true"}}),
            std::string("git bisect run starts other programs; workers cannot use it") + kNeedsApproval);
  EXPECT_EQ(error_of("git_command", {{"command", "bisect visualize"}}),
            std::string("git bisect visualize is not one of the steps workers can take (start, good, bad, new, old, "
                        "skip, reset, log, terms)") +
                kNeedsApproval);
  EXPECT_TRUE(call("git_command", {{"command", "bisect reset"}}).ok());
  EXPECT_EQ(git(workspace, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");

  // A repository on this machine is fetched through git-upload-pack, which git starts with the shell.
  init_repo(workspace / "other", {{"o.txt", "o\n"}});
  const std::string local = error_of("git_command", {{"command", "fetch other"}});
  EXPECT_EQ(local, std::string("git fetch with a repository on this machine starts git-upload-pack or "
                               "git-receive-pack through the shell, which git tools cannot do") +
                       kNeedsApproval);
}

// Where the host has a private layer, a contained run changes the workspace only through the
// apply after it: ordinary work lands whole, and the layer goes each time.
TEST_F(ContainedGit, OrdinaryWorkOnAPrivateLayerIsApplied) {
  if (const auto why = os::private_layer_unavailable_reason(runtime)) GTEST_SKIP() << "no private layer: " << *why;
  init_repo(workspace, {{"a.txt", "1\n"}, {"old/c.txt", "c\n"}, {"old/deep/d.txt", "d\n"}, {"p.txt", "p\n"}});
  set_shell("denied");
  const auto run = [this](const std::string& command) {
    const auto r = call("git_command", {{"command", command}});
    EXPECT_TRUE(r.ok()) << command << ": " << r.error();
    EXPECT_TRUE(fs::is_empty(runtime) ||
                [&] {
                  for (const auto& entry : fs::directory_iterator(runtime)) {
                    if (entry.path().filename().string().starts_with("git-layer-")) return false;
                  }
                  return true;
                }())
        << command << ": a layer was left behind";
  };
  // A folder removed (whiteouts), a branch, a commit.
  run("rm -rq old");
  run("commit -qm removed");
  EXPECT_FALSE(fs::exists(workspace / "old"));
  run("checkout -qb topic");
  testing::put(workspace / "a.txt", "topic\n");
  run("commit -qam topic");
  run("checkout -q main");
  EXPECT_EQ(testing::slurp(workspace / "a.txt"), "1\n");
  testing::put(workspace / "a.txt", "main\n");
  run("commit -qam main");
  // A rebase that stops on a conflict, resolved and continued.
  run("checkout -q topic");
  EXPECT_FALSE(call("git_command", {{"command", "rebase main"}}).ok());
  EXPECT_TRUE(fs::exists(workspace / ".git" / "rebase-merge"));
  testing::put(workspace / "a.txt", "both\n");
  run("add a.txt");
  run("rebase --continue");
  EXPECT_EQ(git(workspace, {"log", "--format=%s", "-2"}), "topic\nmain\n");
  // A cherry-pick, a linked worktree, and gc, whose processes all end with the run.
  run("checkout -q main");
  testing::put(workspace / "p.txt", "picked\n");
  run("commit -qam picked");
  run("checkout -q topic");
  run("cherry-pick main");
  EXPECT_EQ(testing::slurp(workspace / "p.txt"), "picked\n");
  run("worktree add -q --detach wt main");
  EXPECT_EQ(testing::slurp(workspace / "wt" / "p.txt"), "picked\n");
  run("gc -q");
  EXPECT_TRUE(fs::exists(workspace / ".git" / "packed-refs"));
  EXPECT_EQ(git(workspace, {"status", "--porcelain"}), "?? wt/\n");
  EXPECT_EQ(git(workspace / "wt", {"status", "--porcelain"}), "");
  EXPECT_EQ(git(workspace, {"fsck", "--no-progress", "--no-dangling"}), "");
}

// Whatever road a run takes into a git folder, what the judge refuses never reaches the workspace,
// and the answer names it.
TEST_F(ContainedGit, OnAPrivateLayerWhatARunPlantsInAGitFolderIsNotApplied) {
  if (const auto why = os::private_layer_unavailable_reason(runtime)) GTEST_SKIP() << "no private layer: " << *why;
  init_repo(workspace, {{"a.txt", "1\n"}});
  const std::string config = testing::slurp(workspace / ".git" / "config");
  set_shell("denied");
  // Marks written beside the git folder's own files, relative to where fast-import keeps them.
  for (const std::string target : {"hooks/post-commit", "config"}) {
    const std::string answer =
        error_of("git_command", {{"command", "fast-import --relative-marks --export-marks=../../" + target}});
    EXPECT_TRUE(answer.starts_with("git fast-import made changes that workers' git commands cannot make" +
                                   std::string(kNeedsApproval) + " Nothing was applied: .git/" + target + " ("))
        << answer;
  }
  EXPECT_FALSE(fs::exists(workspace / ".git" / "hooks" / "post-commit"));
  EXPECT_EQ(testing::slurp(workspace / ".git" / "config"), config);
  EXPECT_EQ(git(workspace, {"status", "--porcelain"}), "");
}

TEST(GitBuiltinCommand, AFailedLookUpIsAskedAgain) {
  testing::EnvGuard env;
  const char* found = std::getenv("PATH");
  const std::string path = found != nullptr ? found : "/usr/bin:/bin";
  // git cannot be found: no answer, nothing kept.
  env.set("PATH", "/nonexistent");
  EXPECT_FALSE(git::git_builtin_command("no-such-command"));
  env.set("PATH", path);
  EXPECT_TRUE(git::git_builtin_command("status"));
  EXPECT_FALSE(git::git_builtin_command("no-such-command"));
}

}  // namespace
}  // namespace velkor::worker
