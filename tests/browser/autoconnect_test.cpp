/*
 * Exercises how the autoconnect code finds its server and how it keeps, calls and stops one child
 * process per session id. The configuration tests lay out empty files below a temporary folder and
 * compare the command, arguments and working folder chosen. The session tests run a fake server
 * steered by environment variables, which logs the messages it reads and lists process ids in a
 * file; the tests poll both files. A child takes its environment when it starts, so a switch must
 * be set before the start and can be changed afterwards for the next child. Sessions and time
 * limits are shared by the whole process, so TearDown clears them.
 */
#include "browser/autoconnect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/chrome_tools.h"
#include "browser/tools.h"
#include "mcp/stdio_transport.h"
#include "os/process.h"
#include "support/env_guard.h"
#include "support/needs.h"
#include "support/temp_dir.h"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file is empty and gets no execute permission, so the searches below must accept a plain file
// on its name alone.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "";
}

// ---- where the server is found ----

class AutoconnectConfig : public ::testing::Test {
 protected:
  // PATH names only a folder of the test's own, so a Node.js installed on the machine cannot
  // change the outcome.
  void SetUp() override { env.set("PATH", (tmp / "bin").string()); }

  testing::TempDir tmp;
  testing::EnvGuard env;
  // Must stay declared after tmp, since its initialiser reads tmp and members are initialised in
  // declaration order.
  fs::path r = tmp / "res";
};

TEST_F(AutoconnectConfig, TheCandidatesAreSearchedInOrderAndTheFallbackTakesOverWhenOneIsMissing) {
  const std::string bin_node = (tmp / "bin" / "node").string();
  const fs::path p = r / "chrome-devtools-mcp";
  const fs::path first_script = p / "node_modules/chrome-devtools-mcp/build/src/bin/chrome-devtools-mcp.js";
  const fs::path second_script = p / "build/src/bin/chrome-devtools-mcp.js";
  const fs::path third_script = p / "build/index.js";
  // The last three fields are expectations. When bundled is false, node and script are not looked
  // at and the npx fallback is expected instead; cwd is compared in both cases.
  struct Case {
    const char* name;
    std::vector<fs::path> files;  // made under the temporary folder; a trailing "/" makes a folder
    bool bundled;
    std::string node;
    std::string script;
    // The fifth folder above the script. From third_script these are build, chrome-devtools-mcp,
    // res, the temporary folder and its parent. From second_script they are bin, src, build,
    // chrome-devtools-mcp and res.
    std::optional<std::string> cwd;
  };
  // The cases named "wins" also create candidates of lower rank, so they prove the order and not
  // merely that something was found. For example, nodejs/node.exe must beat nodejs/node,
  // resources/node/node and the one on PATH.
  const std::vector<Case> cases = {
      {"nothing", {}, false, "", "", std::nullopt},
      {"package folder without any script", {p / "x", r / "nodejs/node"}, false, "", "", std::nullopt},
      {"no Node.js in the folder nor on PATH", {third_script}, false, "", "", std::nullopt},
      {"Node.js from PATH",
       {third_script, tmp / "bin/node"},
       true,
       bin_node,
       third_script.string(),
       tmp.path().parent_path().string()},
      {"the first Node.js candidate wins",
       {third_script, r / "nodejs/node.exe", r / "nodejs/node", r / "resources/node/node", tmp / "bin/node"},
       true,
       (r / "nodejs/node.exe").string(),
       third_script.string(),
       tmp.path().parent_path().string()},
      {"the last Node.js candidate",
       {third_script, r / "resources/node/node"},
       true,
       (r / "resources/node/node").string(),
       third_script.string(),
       tmp.path().parent_path().string()},
      {"the first script candidate wins",
       {first_script, second_script, third_script, r / "node/node"},
       true,
       (r / "node/node").string(),
       first_script.string(),
       (p / "node_modules").string()},
      {"the second script candidate",
       {second_script, third_script, r / "node/node"},
       true,
       (r / "node/node").string(),
       second_script.string(),
       r.string()},
      {"the package under resources/",
       {r / "resources/chrome-devtools-mcp/build/index.js", r / "resources/nodejs/node"},
       true,
       (r / "resources/nodejs/node").string(),
       (r / "resources/chrome-devtools-mcp/build/index.js").string(),
       tmp.path().string()},
      {"a Node.js folder is not a file", {third_script, r / "nodejs/node/"}, false, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both trees go before each case, or a file left by the previous one could satisfy this one.
    // The bin folder is made again because PATH names it.
    fs::remove_all(tmp / "res");
    fs::remove_all(tmp / "bin");
    fs::create_directories(tmp / "bin");
    for (const auto& file : c.files) {
      // The path keeps its trailing slash as text, which is how the table marks a folder; touch
      // would make a file.
      if (file.string().back() == '/')
        fs::create_directories(file);
      else
        touch(file);
    }
    const auto config = browser_autoconnect_config(r);
    // From here to the cwd check, the expectations do not depend on whether the packaged server or
    // the fallback was chosen, apart from the cwd that the case itself gives.
    EXPECT_EQ(config.id, "chrome-devtools-auto-connect") << c.name;
    EXPECT_EQ(config.name, "Chrome DevTools MCP auto-connect") << c.name;
    EXPECT_TRUE(config.enabled) << c.name;
    EXPECT_EQ(config.transport, "stdio") << c.name;
    EXPECT_EQ(config.env, (mcp::TextPairs{{"NO_COLOR", "1"}})) << c.name;
    EXPECT_TRUE(config.headers.empty()) << c.name;
    EXPECT_EQ(config.timeout_ms, 60000u) << c.name;
    EXPECT_EQ(config.auth.mode, "none") << c.name;
    EXPECT_FALSE(config.auth.token || config.auth.header_name || config.auth.provider ||
                 config.auth.oauth_authorize_url)
        << c.name;
    EXPECT_FALSE(config.url) << c.name;
    EXPECT_EQ(config.preset_id, "chrome-devtools-auto-connect") << c.name;
    EXPECT_EQ(config.provider_family, "chrome-devtools") << c.name;
    EXPECT_TRUE(config.required_scopes.empty() && config.mutating_tool_prefixes.empty()) << c.name;
    EXPECT_EQ(config.cwd, c.cwd) << c.name;
    if (c.bundled) {
      EXPECT_EQ(config.command, c.node) << c.name;
      EXPECT_EQ(config.args, (std::vector<std::string>{c.script, "--autoConnect"})) << c.name;
      // The whole object is compared, so a missing or additional key fails. This branch carries
      // "bundled", the other "runtimeFallback", and neither may carry both.
      EXPECT_EQ(config.raw, (Json{{"args", config.args},
                                  {"bundled", true},
                                  {"command", c.node},
                                  {"enabled", true},
                                  {"id", "chrome-devtools-auto-connect"},
                                  {"name", "Chrome DevTools MCP auto-connect"},
                                  {"transport", "stdio"}}))
          << c.name;
    } else {
      EXPECT_EQ(config.command, "npx") << c.name;
      // With -y npx does not ask before installing, which matters because its standard input
      // belongs to the protocol.
      EXPECT_EQ(config.args, (std::vector<std::string>{"-y", "chrome-devtools-mcp@1.4.0", "--autoConnect"})) << c.name;
      EXPECT_EQ(config.raw, (Json{{"args", {"-y", "chrome-devtools-mcp@1.4.0", "--autoConnect"}},
                                  {"command", "npx"},
                                  {"enabled", true},
                                  {"id", "chrome-devtools-auto-connect"},
                                  {"name", "Chrome DevTools MCP auto-connect"},
                                  {"runtimeFallback", true},
                                  {"transport", "stdio"}}))
          << c.name;
    }
  }
}

TEST_F(AutoconnectConfig, WithoutAResourceFolderThePathIsNotSearched) {
  // Node.js is reachable through PATH here and the answer is still npx: without a resource folder
  // there is no script to run with it.
  touch(tmp / "bin/node");
  const auto config = browser_autoconnect_config(std::nullopt);
  EXPECT_EQ(config.command, "npx");
  EXPECT_FALSE(config.cwd);
}

TEST_F(AutoconnectConfig, AScriptWithFewerThanFiveAncestorsGetsNoWorkingFolder) {
  // A relative resource folder: "res/chrome-devtools-mcp/build/index.js" has four folders above it.
  touch(tmp / "res/chrome-devtools-mcp/build/index.js");
  touch(tmp / "res/node/node");
  // The working folder belongs to the whole process, so it is put back before the expectations are
  // checked.
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  const auto config = browser_autoconnect_config(fs::path("res"));
  fs::current_path(before);
  // The relative path comes back as given. Above the script lie build, chrome-devtools-mcp, res
  // and finally the empty path, so there is no fifth folder to use.
  EXPECT_EQ(config.args, (std::vector<std::string>{"res/chrome-devtools-mcp/build/index.js", "--autoConnect"}));
  EXPECT_EQ(config.command, "res/node/node");
  EXPECT_FALSE(config.cwd);
}

TEST_F(AutoconnectConfig, FindExecutableInPath) {
  touch(tmp / "a/node");
  touch(tmp / "b/node");
  fs::create_directories(tmp / "dir/node");
  const std::string a = (tmp / "a").string();
  const std::string b = (tmp / "b").string();
  const std::string dir = (tmp / "dir").string();
  // The first entry holds a folder called node, which has to be passed over. Both a and b hold a
  // file, and a comes first.
  env.set("PATH", dir + ":" + a + ":" + b);
  EXPECT_EQ(find_executable_in_path("node"), tmp / "a/node");
  EXPECT_EQ(find_executable_in_path("missing"), std::nullopt);
  env.set("PATH", b);
  // A name that contains a path is tried as it stands: PATH names only b, yet the file in a is
  // found.
  EXPECT_EQ(find_executable_in_path((tmp / "a/node").string()), tmp / "a/node");
  EXPECT_EQ(find_executable_in_path((tmp / "a/none").string()), std::nullopt);
  // Without PATH a bare name has nowhere to be looked up, while a full path still works.
  env.unset("PATH");
  EXPECT_EQ(find_executable_in_path("node"), std::nullopt);
  EXPECT_EQ(find_executable_in_path((tmp / "b/node").string()), tmp / "b/node");
}

// ---- sessions with the recording fake server ----

// The fake chrome-devtools-mcp in the resource layout; Node.js comes from PATH.
class PersonalChromeSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    VELKOR_NEED_NODE(18, 0);
    env.set("VELKOR_RESOURCE_DIR", (fs::path(VELKOR_TESTS_DIR) / "browser/doubles/personal_chrome").string());
    env.set("FAKE_CDM_LOG", (tmp / "log.jsonl").string());
    env.set("FAKE_CDM_PID_FILE", (tmp / "pids").string());
    // Clears switches inherited from the surrounding environment, which would otherwise alter how
    // the fake server behaves.
    for (const char* name : {"FAKE_CDM_SILENT", "FAKE_CDM_EXIT_ON", "FAKE_CDM_INIT_DELAY_MS", "FAKE_CDM_HELPER"}) {
      env.unset(name);
    }
  }
  void TearDown() override {
    // Runs even when an ASSERT left the test body early, so the children of a failed test do not
    // live on into the next one.
    browser_autoconnect_stop_all();
    // Removes shortened bounds so they do not reach the next test. The first value bounds
    // initialize, the second tools/call.
    set_autoconnect_limits_for_testing(0s, 0s);
  }

  // Reads the log from its beginning on each call, so a polling loop sees what was added since.
  // Before the fake has made the file, the list is empty.
  std::vector<Json> messages() const {
    std::vector<Json> out;
    std::ifstream in(tmp / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Covers all children of the test so far, ended ones included, so the size tells how many were
  // ever listed, not how many are alive.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(tmp / "pids");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }

  // Alive and not a zombie.
  static bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // No readable stat entry means the process is gone altogether.
    if (!std::getline(in, stat)) return false;
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is taken. The state letter follows two characters later: in
    // "123 (node) S 1" that is S.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // Bounded wait for a process to end (a hang, not a speed, is what this catches).
  static bool ended_within(pid_t pid, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // A zombie counts as ended, so the result does not depend on when the parent collects it.
    while (running(pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // For a child of this process killed by the test: bounded wait until the kernel reports its end
  // (a zombie leader can show in /proc before its last thread is gone), without reaping it.
  static bool exited_within(pid_t pid) {
    // 2000 rounds of 10 ms bound the wait at about 20 s; the polling loops in the tests use the
    // same figures.
    for (int i = 0; i < 2000; ++i) {
      siginfo_t info{};
      // WNOWAIT leaves the exit status for the code under test to collect. With WNOHANG a child
      // that still runs also gives 0, but leaves si_pid at zero, hence the second check. An error,
      // such as a pid that is not a child, gives false at once.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
      if (info.si_pid != 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A failed start is recorded as a test failure and yields 0, which is no child's pid; the test
  // itself goes on.
  std::uint32_t start(std::string_view id) {
    auto started = browser_autoconnect_start(id);
    EXPECT_TRUE(started.ok()) << started.error();
    return started.ok() ? *started : 0;
  }

  testing::TempDir tmp;
  testing::EnvGuard env;
};

TEST_F(PersonalChromeSessions, ALiveSessionIsKeptAndABlankIdIsDefault) {
  // Started with blanks around the id and asked for without them below: both spellings must reach
  // one session.
  const std::uint32_t pid = start(" pc-live ");
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(pids(), (std::vector<pid_t>{static_cast<pid_t>(pid)}));
  // The start returns once "notifications/initialized" is written; the fake logs it when it reads it.
  for (int i = 0; i < 2000 && messages().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto handshake = messages();
  ASSERT_EQ(handshake.size(), 2u);
  EXPECT_EQ(handshake[0]["id"], "init-1");
  EXPECT_EQ(handshake[0]["method"], "initialize");
  EXPECT_EQ(handshake[0]["params"], mcp::mcp_initialize_params());
  EXPECT_EQ(handshake[1],
            (Json{{"id", nullptr}, {"method", "notifications/initialized"}, {"params", Json::object()}, {"pid", pid}}));

  // Started again: the same child, and nothing written to it.
  EXPECT_EQ(start("pc-live"), pid);
  EXPECT_EQ(browser_autoconnect_status("pc-live\t"), pid);
  EXPECT_EQ(messages().size(), 2u);
  // The child sees NO_COLOR and runs in the fifth folder above its script.
  EXPECT_EQ(os::read_process_env(static_cast<pid_t>(pid), "NO_COLOR"), "1");
  // Counted from the script in the build folder: build, chrome-devtools-mcp, personal_chrome,
  // doubles, browser.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::path(VELKOR_TESTS_DIR) / "browser");

  // An id of blanks only becomes "default", which the empty id below reaches as well.
  const std::uint32_t fallback = start("   ");
  EXPECT_TRUE(autoconnect_session_registered("default"));
  EXPECT_EQ(browser_autoconnect_status(""), fallback);
  // An unknown id is ignored, and the empty id stops only the default session; pc-live is checked
  // to be untouched afterwards.
  browser_autoconnect_stop("pc-unknown");
  browser_autoconnect_stop("");
  EXPECT_FALSE(autoconnect_session_registered("default"));
  EXPECT_TRUE(ended_within(static_cast<pid_t>(fallback)));
  EXPECT_EQ(browser_autoconnect_status("pc-live"), pid);

  browser_autoconnect_stop("pc-live");
  EXPECT_TRUE(ended_within(static_cast<pid_t>(pid)));
}

TEST_F(PersonalChromeSessions, AnEndedChildStaysExitedUntilAStopOrAStartReplacesIt) {
  const std::uint32_t first = start("pc-ended");
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  std::optional<std::uint32_t> status = first;
  // The kill takes effect on its own time, so the status may still show the pid for a few rounds.
  for (int i = 0; i < 2000 && status; ++i) {
    status = browser_autoconnect_status("pc-ended");
    if (status) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, std::nullopt);
  // Reaped, yet still the id's Personal Chrome session until a stop.
  EXPECT_TRUE(ended_within(static_cast<pid_t>(first)));
  EXPECT_TRUE(autoconnect_session_registered("pc-ended"));
  EXPECT_EQ(browser_autoconnect_status("pc-ended"), std::nullopt);
  browser_autoconnect_stop("pc-ended");
  EXPECT_FALSE(autoconnect_session_registered("pc-ended"));

  const std::uint32_t second = start("pc-ended");
  EXPECT_NE(second, first);
  ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
  // No status call comes between this death and the next start, so the start itself has to notice
  // that the child it keeps is dead. Waiting here ensures that it meets a dead child, not a dying
  // one.
  ASSERT_TRUE(exited_within(static_cast<pid_t>(second)));
  const std::uint32_t third = start("pc-ended");
  EXPECT_NE(third, second);
  EXPECT_EQ(browser_autoconnect_status("pc-ended"), third);
  // One entry per child: the first, the one started after the stop, and the one that replaced a
  // dead child without a stop.
  EXPECT_EQ(pids().size(), 3u);
}

TEST_F(PersonalChromeSessions, StopAllLeavesNoProcessOfTheServerNorWhatItStarted) {
  // With this switch each server starts a second process that is listed too, so two sessions give
  // four pids.
  env.set("FAKE_CDM_HELPER", "1");
  start("pc-all-1");
  start("pc-all-2");
  std::vector<pid_t> started;
  for (int i = 0; i < 2000 && (started = pids()).size() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.size(), 4u);
  // Seen alive first, so the ends observed further down can be put down to the stop.
  for (const pid_t pid : started) EXPECT_TRUE(running(pid)) << pid;

  browser_autoconnect_stop_all();
  EXPECT_FALSE(autoconnect_session_registered("pc-all-1"));
  EXPECT_FALSE(autoconnect_session_registered("pc-all-2"));
  for (const pid_t pid : started) EXPECT_TRUE(ended_within(pid)) << pid;
}

TEST_F(PersonalChromeSessions, OverlappingStartsLeaveOneChild) {
  // Stretches the handshake so that the other starts arrive while the first is still in it.
  env.set("FAKE_CDM_INIT_DELAY_MS", "300");
  std::vector<std::future<Result<std::uint32_t>>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [] { return browser_autoconnect_start("pc-overlap"); }));
  }
  std::vector<std::uint32_t> answered;
  for (auto& s : starts) {
    auto pid = s.get();
    ASSERT_TRUE(pid.ok()) << pid.error();
    answered.push_back(*pid);
  }
  // A single listed pid shows that no additional child was started and then thrown away; comparing
  // only the answers would miss that.
  EXPECT_EQ(pids().size(), 1u);
  for (const auto pid : answered) EXPECT_EQ(pid, answered.front());
  EXPECT_TRUE(running(static_cast<pid_t>(answered.front())));
}

TEST_F(PersonalChromeSessions, AStopWaitsForAStartInFlightAndStopsWhatItRegistered) {
  // The pid appears as soon as the child runs, while its answer to initialize is still held back
  // for 1.5 s. The stop below therefore falls inside the start.
  env.set("FAKE_CDM_INIT_DELAY_MS", "1500");
  auto started = std::async(std::launch::async, [] { return browser_autoconnect_start("pc-flight"); });
  for (int i = 0; i < 2000 && pids().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pids().size(), 1u);
  browser_autoconnect_stop("pc-flight");
  // The start had finished when the stop came back, and what it registered is gone.
  ASSERT_EQ(started.wait_for(0s), std::future_status::ready);
  const auto pid = started.get();
  // The start must succeed rather than be cut short: the stop takes effect after it, on the
  // finished session.
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_FALSE(autoconnect_session_registered("pc-flight"));
  EXPECT_TRUE(ended_within(static_cast<pid_t>(*pid)));
}

TEST_F(PersonalChromeSessions, AWithdrawnStartLeavesNothing) {
  // The callback says whether the start is still wanted. Answering false from the outset means no
  // child is started, so no pid is listed.
  const auto refused = browser_autoconnect_start("pc-withdrawn", [] { return false; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kAutoconnectStartWithdrawnText);
  EXPECT_TRUE(pids().empty());

  // Withdrawn while the child was being initialised: that child is ended too.
  auto asked = std::make_shared<int>(0);
  // The count makes the first answer true and the next false (1, then 2), which lets the child
  // start before the wish is withdrawn. It sits behind a shared pointer so that copies of the
  // callback count together.
  const auto late = browser_autoconnect_start("pc-withdrawn", [asked] { return ++*asked == 1; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), kAutoconnectStartWithdrawnText);
  EXPECT_FALSE(autoconnect_session_registered("pc-withdrawn"));
  // This one pid comes from the second attempt, as the first attempt started nothing.
  ASSERT_EQ(pids().size(), 1u);
  EXPECT_TRUE(ended_within(pids().front()));
}

TEST_F(PersonalChromeSessions, FailedStartsAnswerTheirTextsAndLeaveNothing) {
  // No package in the resource folder and no npx on PATH: the fallback cannot start.
  {
    // A guard for this block alone: the starts after it need the fake server and Node.js to be
    // found again.
    testing::EnvGuard local;
    local.set("VELKOR_RESOURCE_DIR", (tmp / "empty").string());
    local.set("PATH", (tmp / "empty-bin").string());
    const auto failed = browser_autoconnect_start("pc-fail");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "Failed to start MCP server 'Chrome DevTools MCP auto-connect': No such file or directory. Open Google "
              "Chrome first and enable chrome://inspect/#remote-debugging before selecting Personal Chrome.");
  }
  // A server that ends on "initialize".
  env.set("FAKE_CDM_EXIT_ON", "initialize");
  const auto closed = browser_autoconnect_start("pc-fail");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(),
            "MCP server closed the stream unexpectedly. Open Google Chrome first, enable "
            "chrome://inspect/#remote-debugging, and allow the Chrome DevTools MCP connection prompt.");
  // A server that never answers it, within a shortened bound.
  env.set("FAKE_CDM_EXIT_ON", "");
  env.set("FAKE_CDM_SILENT", "initialize");
  // Shortens only the bound for initialize; the 5 s reappear in the expected text.
  set_autoconnect_limits_for_testing(5s, 0s);
  const auto silent = browser_autoconnect_start("pc-fail");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(),
            "Chrome DevTools MCP did not answer initialize within 5 s; Personal Chrome session pc-fail was stopped. "
            "Open Google Chrome first, enable chrome://inspect/#remote-debugging, and allow the Chrome DevTools MCP "
            "connection prompt.");
  EXPECT_FALSE(autoconnect_session_registered("pc-fail"));
  // A child killed at the bound before Node.js got to write its id (a loaded machine) is not listed.
  ASSERT_GE(pids().size(), 1u);
  for (const pid_t pid : pids()) EXPECT_TRUE(ended_within(pid)) << pid;
}

// ---- tool calls ----

// Every value inside, at any depth, is not null.
bool free_of_null(const Json& value) {
  if (value.is_null()) return false;
  // Strings, numbers and booleans hold nothing further and pass. An empty object or array passes
  // too, and for an object the loop visits the values, not the keys.
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!free_of_null(item)) return false;
    }
  }
  return true;
}

// Leaves out the handshake messages and keeps the order of the log, so positions can be compared
// with the order of the calls.
std::vector<Json> tool_calls(const std::vector<Json>& messages) {
  std::vector<Json> out;
  for (const auto& m : messages) {
    if (m["method"] == "tools/call") out.push_back(m);
  }
  return out;
}

TEST_F(PersonalChromeSessions, RequestIdsCountAcrossCallsAndSessions) {
  const std::uint32_t first = start("pc-ids-1");
  const std::uint32_t second = start("pc-ids-2");
  const auto typed =
      call_autoconnect_tool("pc-ids-1", "browser.type", Json{{"ref", "[ref=e3]"}, {"text", "hi"}, {"submit", true}});
  ASSERT_TRUE(typed.ok()) << typed.error();
  // Goes through the general tool entry with blanks around the id, which must still find the
  // session started as "pc-ids-2".
  const auto navigated = execute_browser_tool(" pc-ids-2 ", "browser.navigate", Json{{"url", "http://127.0.0.1/"}});
  ASSERT_TRUE(navigated.ok()) << navigated.error();

  const auto translated =
      chrome_devtools_tool_calls("browser.type", Json{{"ref", "e3"}, {"text", "hi"}, {"submit", true}});
  ASSERT_TRUE(translated.ok()) << translated.error();
  const auto& expected_calls = *translated;
  // One browser.type with submit becomes two requests to the server, first the text and then the
  // key.
  ASSERT_EQ(expected_calls.size(), 2u);
  const auto calls = tool_calls(messages());
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string> ids = {"browser-call-1", "browser-call-2", "browser-call-3"};
  // The first two requests belong to browser.type in the first session and the third to the other
  // child. The numbering runs on to 3 there instead of starting again at 1.
  const std::vector<std::uint32_t> owners = {first, first, second};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["id"], ids[i]);
    EXPECT_EQ(calls[i]["pid"], owners[i]);
    EXPECT_TRUE(free_of_null(calls[i]["params"])) << calls[i];
    EXPECT_EQ(calls[i]["params"].size(), 2u) << calls[i];
  }
  for (std::size_t i = 0; i < 2; ++i) {
    // The call above spelled the reference "[ref=e3]" and the translation here "e3", so equality
    // also shows that both spellings mean the same element.
    EXPECT_EQ(calls[i]["params"], (Json{{"arguments", expected_calls[i].arguments}, {"name", expected_calls[i].name}}));
  }
  const std::string fill_text = expected_calls[0].name + " " + expected_calls[0].arguments.dump();
  const std::string key_text = expected_calls[1].name + " " + expected_calls[1].arguments.dump();
  // The output joins the texts of both requests with a line break, while data holds only the
  // result of the last one.
  EXPECT_EQ(*typed, (Json{{"data", {{"content", Json::array({Json{{"text", key_text}, {"type", "text"}}})}}},
                          {"ok", true},
                          {"output", fill_text + "\n" + key_text}}));
  EXPECT_EQ((*navigated)["ok"], true);
}

TEST_F(PersonalChromeSessions, AnErrorResultDoesNotStopTheCallsThatFollow) {
  start("pc-error");
  const auto typed =
      call_autoconnect_tool("pc-error", "browser.type", Json{{"ref", "e1"}, {"text", "FAKE_ERROR"}, {"submit", true}});
  ASSERT_TRUE(typed.ok()) << typed.error();
  // The failed first request decides ok, although the second one was still sent and answered.
  EXPECT_EQ((*typed)["ok"], false);
  EXPECT_EQ(tool_calls(messages()).size(), 2u);
  // Data is the result of the last request, which carries no error mark, so ok is what tells the
  // caller about the failure.
  EXPECT_FALSE((*typed)["data"].contains("isError"));
  // The line break shows that the outputs of both requests were joined.
  EXPECT_NE((*typed)["output"].get<std::string>().find('\n'), std::string::npos);
}

TEST_F(PersonalChromeSessions, CallsOnAMissingOrEndedSessionAndRefusedToolsAreAnswered) {
  EXPECT_EQ(call_autoconnect_tool(" ", "browser.snapshot", Json::object()).error(),
            "Personal Chrome auto-connect session default is not started.");
  const std::uint32_t pid = start("pc-killed");
  const auto refused = call_autoconnect_tool("pc-killed", "browser.fill_form", Json::object());
  ASSERT_FALSE(refused.ok());
  // The refusal is the translation's own error passed through unchanged, and the empty list below
  // shows that nothing was sent to the child.
  EXPECT_EQ(refused.error(), chrome_devtools_tool_calls("browser.fill_form", Json::object()).error());
  EXPECT_TRUE(tool_calls(messages()).empty());

  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // Waits until the child is really dead, so the call below meets an exited session and not one
  // about to exit.
  ASSERT_TRUE(exited_within(static_cast<pid_t>(pid)));
  const auto exited = call_autoconnect_tool("pc-killed", "browser.snapshot", Json::object());
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.error(),
            "Personal Chrome auto-connect session pc-killed exited. Open Google Chrome, enable "
            "chrome://inspect/#remote-debugging, then restart browser automation.");
  // An exited session keeps its id until a stop, which is why the answer changes from "exited"
  // before the stop to "is not started" after it.
  EXPECT_TRUE(autoconnect_session_registered("pc-killed"));
  browser_autoconnect_stop("pc-killed");
  EXPECT_FALSE(autoconnect_session_registered("pc-killed"));
  EXPECT_EQ(call_autoconnect_tool("pc-killed", "browser.snapshot", Json::object()).error(),
            "Personal Chrome auto-connect session pc-killed is not started.");
}

// The front end's call right after the child died, before anything noticed: killed from outside,
// or ended by the call itself. Each answers the exited text, and so does every later call, until
// the next start begins a new process.
TEST_F(PersonalChromeSessions, AChildThatDiedAnswersExitedUntilTheNextStart) {
  const std::string exited =
      "Personal Chrome auto-connect session ov exited. Open Google Chrome, enable "
      "chrome://inspect/#remote-debugging, then restart browser automation.";
  // The first pass kills the child from outside; in the second the child is still alive when the
  // call arrives and ends on it. Both must look the same to the caller.
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "ended by the call");
    if (!killed) env.set("FAKE_CDM_EXIT_ON", "tools/call");
    const std::uint32_t pid = start("ov");
    // The running child keeps the switch it was started with; clearing it now makes the
    // replacement below a server that answers.
    env.unset("FAKE_CDM_EXIT_ON");
    if (killed) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    }
    // Round 0 is the call that discovers the death. Round 1 must give the same text for a session
    // already known to be dead.
    for (int round = 0; round < 2; ++round) {
      const auto answer = execute_front_end_browser_tool(std::string("ov"), "browser.tab_list", Json::object());
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), exited) << round;
    }
    EXPECT_TRUE(ended_within(static_cast<pid_t>(pid)));
    EXPECT_EQ(browser_autoconnect_status("ov"), std::nullopt);

    const std::uint32_t next = start("ov");
    // The new start needs no stop in between, although the dead session was still registered.
    EXPECT_NE(next, pid);
    const auto listed = execute_front_end_browser_tool(std::string("ov"), "browser.tab_list", Json::object());
    ASSERT_TRUE(listed.ok()) << listed.error();
    // Frees the id, so the second pass begins with a fresh child and not with this live one.
    browser_autoconnect_stop("ov");
  }
}

TEST_F(PersonalChromeSessions, ASilentCallTimesOutWhileOtherSessionsAnswerAtOnce) {
  env.set("FAKE_CDM_SILENT", "tools/call");
  const std::uint32_t silent = start("pc-silent");
  // Cleared between the two starts, so only pc-silent ignores tool calls and pc-other answers
  // them.
  env.unset("FAKE_CDM_SILENT");
  const std::uint32_t live = start("pc-other");
  // Set once both children are up: 0 s leaves initialize alone and 3 s bounds a tool call.
  set_autoconnect_limits_for_testing(0s, 3s);

  auto stuck = std::async(std::launch::async,
                          [] { return call_autoconnect_tool("pc-silent", "browser.snapshot", Json::object()); });
  // The log entry proves that the silent child has read the request, so the checks below run while
  // that call is waiting.
  for (int i = 0; i < 2000 && tool_calls(messages()).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tool_calls(messages()).size(), 1u);
  // While the silent call waits: the other session's call and both statuses answer.
  EXPECT_EQ(browser_autoconnect_status("pc-silent"), silent);
  EXPECT_EQ(browser_autoconnect_status("pc-other"), live);
  const auto other = call_autoconnect_tool("pc-other", "browser.snapshot", Json::object());
  ASSERT_TRUE(other.ok()) << other.error();
  // The silent call must still be open at this point; otherwise the answers above would not show
  // that the sessions work side by side.
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

  // The 60 s are the test's own patience on a slow machine, not the bound under test.
  ASSERT_EQ(stuck.wait_for(60s), std::future_status::ready);
  const auto timed_out = stuck.get();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(),
            "Chrome DevTools MCP did not answer tools/call within 3 s; Personal Chrome session pc-silent was stopped.");
  // A timeout removes the session altogether, unlike a child that died by itself, whose id stays
  // registered as exited.
  EXPECT_FALSE(autoconnect_session_registered("pc-silent"));
  EXPECT_TRUE(ended_within(static_cast<pid_t>(silent)));
  EXPECT_EQ(browser_autoconnect_status("pc-other"), live);
}

TEST_F(PersonalChromeSessions, AStopDuringACallEndsTheChildAndTheCallFails) {
  env.set("FAKE_CDM_SILENT", "tools/call");
  env.set("FAKE_CDM_HELPER", "1");
  start("pc-stop-call");
  auto stuck = std::async(std::launch::async,
                          [] { return call_autoconnect_tool("pc-stop-call", "browser.snapshot", Json::object()); });
  for (int i = 0; i < 2000 && tool_calls(messages()).empty(); ++i) std::this_thread::sleep_for(10ms);
  const std::vector<pid_t> started = pids();
  // The server and its helper; both must be gone at the end.
  ASSERT_EQ(started.size(), 2u);

  auto stopped = std::async(std::launch::async, [] { browser_autoconnect_stop("pc-stop-call"); });
  // Thirty seconds lie well below the two-minute bound of a call, so a stop that first waited for
  // the call to time out would fail here.
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(stuck.wait_for(30s), std::future_status::ready);
  const auto failed = stuck.get();
  ASSERT_FALSE(failed.ok());
  // The text stands alone here, without the advice on opening Chrome that a failed start adds to
  // it.
  EXPECT_EQ(failed.error(), "MCP server closed the stream unexpectedly");
  for (const pid_t pid : started) EXPECT_TRUE(ended_within(pid)) << pid;
}

TEST_F(PersonalChromeSessions, AStandInSessionIsStoppedThroughItsStep) {
  int stopped = 0;
  // Registers a session without a process: the callback takes the place of ending a child, and 7
  // is the pid it reports.
  ASSERT_TRUE(register_autoconnect_session_for_testing(
      "pc-stand-in", [&] { ++stopped; }, 7));
  EXPECT_EQ(browser_autoconnect_status("pc-stand-in"), 7u);
  // A start for a registered live session answers its pid, here without looking for a server.
  EXPECT_EQ(browser_autoconnect_start("pc-stand-in").value(), 7u);
  browser_autoconnect_stop_all();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(browser_autoconnect_status("pc-stand-in"), std::nullopt);
}

// Waits out the whole two-minute bound of one call; runs alone, with room for it.
class PersonalChromeFullBound : public PersonalChromeSessions {};

TEST_F(PersonalChromeFullBound, ASilentCallIsStoppedAfterTwoMinutes) {
  env.set("FAKE_CDM_SILENT", "tools/call");
  const std::uint32_t pid = start("pc-full");
  // No limits are shortened in this test, so the call runs into the built-in bound of 120 s named
  // in the expected text.
  const auto timed_out = call_autoconnect_tool("pc-full", "browser.snapshot", Json::object());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(),
            "Chrome DevTools MCP did not answer tools/call within 120 s; Personal Chrome session pc-full was stopped.");
  EXPECT_FALSE(autoconnect_session_registered("pc-full"));
  EXPECT_TRUE(ended_within(static_cast<pid_t>(pid)));
}

}  // namespace
}  // namespace velkor::browser
