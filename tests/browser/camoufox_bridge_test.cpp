/*
 * Drives the bridge's start, status, tool-call and stop functions against real child processes.
 * The first fixture launches a Python fake whose behaviour is chosen through environment
 * variables; the second runs the embedded program on a double of the Camoufox package. Each fake
 * process leaves a JSON record named by its pid, and the tests use these to count launches, read
 * arguments and environment, and check that processes ended. Sessions, time limits and the
 * environment are shared by the whole test process, so the fixtures set them up before a test and
 * clean up after it. Error texts are mostly compared word for word.
 */
#include "browser/camoufox_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "os/process.h"
#include "store/http_client.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::browser::camoufox_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Has no leading space, so expected texts that put it after another sentence add the space
// themselves.
const std::string kMissing =
    "Bundled Camoufox runtime is missing or incomplete. Rebuild the Camoufox runtime with the runtime build "
    "command (or point VELKOR_CAMOUFOX_RUNTIME_DIR at a complete runtime folder), or reinstall Velkor.";

fs::path fake_bridge() { return fs::path(VELKOR_TESTS_DIR) / "browser" / "fake_bridge.py"; }

// The mode is set after the write, because a newly written file normally has no execute permission
// and the launch would fail.
void make_executable(const fs::path& path, const std::string& text) {
  testing::put(path, text);
  ::chmod(path.c_str(), 0755);
}

// A runtime folder with the given parts; the interpreter, when present, runs the fake bridge.
void make_runtime(const fs::path& folder, bool interpreter, bool executable, bool version) {
  // Both folders are made even when their files are left out, so an incomplete runtime differs
  // from a complete one by the missing file alone.
  fs::create_directories(folder / "python" / "bin");
  fs::create_directories(folder / "browser");
  if (interpreter) {
    // The exec replaces the shell, so Python keeps the pid the host launched. That is what lets
    // read_record find a record by the pid from get_status.
    make_executable(folder / "python" / "bin" / "python3",
                    "#!/bin/sh\nexec /usr/bin/python3 " + fake_bridge().string() + " \"$@\"\n");
  }
  if (executable) make_executable(folder / "browser" / "camoufox-bin", "#!/bin/sh\n");
  if (version) testing::put(folder / "browser" / "version.json", "{}");
}

// Polls for up to 100 x 50 ms, about five seconds. A zombie counts as gone: it has ended and
// merely waits for its parent to collect it, and here the parent may be this very process.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    const auto stat = os::read_process_stat(pid);
    if (!stat || stat->state == 'Z') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Waits up to 200 x 25 ms, about five seconds, for the record to appear, since the bridge writes
// it on its own schedule. Text that does not parse gives a default Json, so a caller should check
// the shape before relying on fields.
Json read_record(const fs::path& folder, pid_t pid) {
  const fs::path path = folder / (std::to_string(pid) + ".json");
  for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(25ms);
  auto parsed = parse_json(testing::slurp(path));
  return parsed.ok() ? *parsed : Json();
}

// One record stands for one launched fake, so the size of the result is the number of launches.
// The folder must exist, or the iterator throws; SetUp creates it.
std::vector<fs::path> records(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".json") out.push_back(entry.path());
  }
  return out;
}

// The fake bridge as interpreter, a profile base in a temporary runtime folder, a record folder.
class CamoufoxBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(record_dir());
    make_executable(dir_ / "fake-python", "#!/bin/sh\nexec /usr/bin/python3 " + fake_bridge().string() + " \"$@\"\n");
    // The override names the interpreter for the tests that use start(), which passes no runtime
    // folder. Tests of the runtime folder unset it first.
    env_.set("VELKOR_CAMOUFOX_PYTHON", (dir_ / "fake-python").string());
    env_.unset("VELKOR_PYTHON");
    env_.unset("VELKOR_CAMOUFOX_RUNTIME_DIR");
    env_.set("FAKE_BRIDGE_RECORD", record_dir().string());
    // Clears the fake's switches so that values from the surrounding shell cannot change what a
    // test sees. Each test then sets just the ones it needs.
    for (const char* name : {"FAKE_BRIDGE_HEALTH", "FAKE_BRIDGE_CHILD", "FAKE_BRIDGE_STUBBORN",
                             "FAKE_BRIDGE_READY_AFTER_MS", "FAKE_BRIDGE_EXIT_LINE"}) {
      env_.unset(name);
    }
    set_readiness_limit_for_testing(20s);
  }
  // Runs before the members are destroyed, so the bridges are stopped while their folder still
  // exists. Zero puts a limit back to its built-in value, as the one-minute test further down
  // shows for readiness.
  void TearDown() override {
    stop_all_browsers();
    set_readiness_limit_for_testing(0ms);
    set_tool_timeout_for_testing(0ms);
  }

  fs::path record_dir() const { return dir_ / "records"; }
  fs::path profile_base() const { return dir_ / "runtime" / "camoufox-profiles"; }
  // The program copy sits beside the profile base, not inside it: a base of
  // <dir>/runtime/camoufox-profiles gives <dir>/runtime/velkor-camoufox/camoufox_bridge.py.
  fs::path program_path() const { return dir_ / "runtime" / "velkor-camoufox" / "camoufox_bridge.py"; }

  Result<void> start(const std::string& id, bool visible = false,
                     const std::optional<std::string>& template_id = std::nullopt) {
    return start_browser(id, {.profile_base = profile_base(), .template_id = template_id, .visible = visible});
  }

  // Members are destroyed in reverse order, so the environment guard goes before the folder its
  // variables point into.
  testing::TempDir dir_;
  testing::EnvGuard env_;
};

TEST(CamoufoxRuntimeFolder, CompleteOnlyWithInterpreterExecutableAndVersion) {
  struct Case {
    bool interpreter, executable, version, complete;
  };
  // The columns are interpreter, executable, version and the expected answer. Each incomplete row
  // drops exactly one part, so a check that forgot that part would fail on its own row.
  const Case cases[] = {
      {true, true, true, true}, {false, true, true, false}, {true, false, true, false}, {true, true, false, false}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    make_runtime(dir / "camoufox", c.interpreter, c.executable, c.version);
    EXPECT_EQ(camoufox_runtime_complete(dir / "camoufox"), c.complete) << c.interpreter << c.executable << c.version;
  }
}

// Walks one pair of folders through three states: the named one incomplete, the named one
// complete, and finally no usable folder at all. The variable names the runtime folder itself,
// while the resources path has "camoufox" added to it.
TEST(CamoufoxRuntimeFolder, TheVariableComesFirstAndIncompleteFoldersArePassedOver) {
  testing::TempDir resources;
  testing::TempDir named;
  testing::EnvGuard env;
  make_runtime(resources / "camoufox", true, true, true);
  make_runtime(named.path(), true, true, false);
  env.set("VELKOR_CAMOUFOX_RUNTIME_DIR", named.path().string());
  EXPECT_EQ(bundled_camoufox_runtime_dir(resources.path()), resources / "camoufox");
  // Adding the one missing file is enough to turn the choice round, which shows that completeness
  // is looked up on each call and not remembered.
  testing::put(named / "browser/version.json", "{}");
  EXPECT_EQ(bundled_camoufox_runtime_dir(resources.path()), named.path());
  env.unset("VELKOR_CAMOUFOX_RUNTIME_DIR");
  fs::remove(resources / "camoufox/browser/version.json");
  EXPECT_EQ(bundled_camoufox_runtime_dir(resources.path()), std::nullopt);
}

// Table of start failures. Each case arranges its own fault just before its start, and the end of
// the loop puts back the interpreter, the health mode and the limit, so a case does not inherit
// these from the one before.
TEST_F(CamoufoxBridge, EveryFailedStartHasItsText) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no runtime", [&] { env_.unset("VELKOR_CAMOUFOX_PYTHON"); }, kMissing},
      {"interpreter missing", [&] { env_.set("VELKOR_CAMOUFOX_PYTHON", (dir_ / "no-such-python").string()); },
       "Failed to launch Camoufox bridge. " + kMissing +
           " Set VELKOR_CAMOUFOX_PYTHON or VELKOR_PYTHON only for local development. Details: No such file or "
           "directory"},
      {"early exit",
       [&] {
         // The fake ends itself during startup with status 3 after giving the configured line. The
         // expected text must carry both the status and that line.
         env_.set("FAKE_BRIDGE_HEALTH", "exit");
         env_.set("FAKE_BRIDGE_EXIT_LINE", "Failed to import the bundled Camoufox runtime. Import error: nope");
       },
       "Camoufox bridge exited before it became ready (exit status: 3). Error details: Failed to import the "
       "bundled Camoufox runtime. Import error: nope " +
           kMissing},
      {"fatal launch", [&] { env_.set("FAKE_BRIDGE_HEALTH", "fatal"); },
       "Camoufox browser failed to start: fake launch failure. " + kMissing},
      {"never ready",
       [&] {
         env_.set("FAKE_BRIDGE_HEALTH", "never");
         // Shortens the wait so the table stays quick; the full built-in wait has its own test.
         set_readiness_limit_for_testing(1500ms);
       },
       "Timed out waiting for Camoufox bridge to start. Camoufox bridge is still starting. " + kMissing},
  };
  for (const auto& c : cases) {
    c.arrange();
    // A separate id per case keeps a leftover session of one case from answering the start of the
    // next.
    const auto started = start("failing-" + c.name);
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), c.expected) << c.name;
    EXPECT_FALSE(session_registered("failing-" + c.name)) << c.name;
    // Whatever was started for it is gone.
    for (const auto& path : records(record_dir())) {
      // The record's file name without its extension is the pid, so "4321.json" leads to a check
      // of process 4321.
      EXPECT_TRUE(process_gone(std::stoi(path.stem().string()))) << c.name;
      // Removing the record means the next case checks just the processes it launched itself.
      fs::remove(path);
    }
    env_.set("VELKOR_CAMOUFOX_PYTHON", (dir_ / "fake-python").string());
    env_.unset("FAKE_BRIDGE_HEALTH");
    set_readiness_limit_for_testing(20s);
  }
}

// The folder has an interpreter that would run, but no version file. The empty record folder
// proves the start was turned down before anything was launched, and the text lacks the "Failed to
// launch" opening used when launching itself fails.
TEST_F(CamoufoxBridge, AnIncompleteRuntimeFailsAtOnceWithoutAnOverride) {
  env_.unset("VELKOR_CAMOUFOX_PYTHON");
  make_runtime(dir_ / "camoufox", true, true, false);
  const auto started = start_browser("incomplete", {.runtime_dir = dir_ / "camoufox", .profile_base = profile_base()});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kMissing);
  EXPECT_TRUE(records(record_dir()).empty());
}

TEST_F(CamoufoxBridge, TheBridgeGetsItsSocketTokenAndEnvironmentButNoTokenInItsArguments) {
  // The id and the template id carry spaces on purpose: the lookup by "ids-and-env" and the
  // "saved-one" in the environment show that both are trimmed.
  ASSERT_TRUE(start(" ids-and-env ", true, "  saved-one ").ok());
  const auto status = get_status("ids-and-env");
  ASSERT_TRUE(status.running);
  EXPECT_EQ(status.mode, "stealth-visible");
  ASSERT_TRUE(status.pid.has_value());
  const pid_t pid = static_cast<pid_t>(*status.pid);
  const Json record = read_record(record_dir(), pid);
  ASSERT_TRUE(record.is_object());

  const auto& argv = record["argv"];
  // Eight entries as Python sees them: the fake's own path, the program copy, then three flag and
  // value pairs for port, listening descriptor and parent pid.
  ASSERT_EQ(argv.size(), 8u) << argv.dump();
  EXPECT_EQ(argv[1], program_path().string());
  EXPECT_EQ(argv[2], "--port");
  EXPECT_EQ(argv[4], "--listen-fd");
  // Descriptor 3 is the first one after the standard streams. The child is handed a listening
  // socket there, in addition to being told the port number.
  EXPECT_EQ(argv[5], "3");
  EXPECT_EQ(argv[6], "--parent-pid");
  // The bridge code runs inside the test process, so the parent it names is this process.
  EXPECT_EQ(argv[7], std::to_string(::getpid()));

  const auto& env = record["env"];
  const std::string token = env.value("VELKOR_CAMOUFOX_TOKEN", "");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(env.value("VELKOR_CAMOUFOX_SESSION_ID", ""), "ids-and-env");
  EXPECT_EQ(env.value("VELKOR_CAMOUFOX_VISIBLE", ""), "1");
  EXPECT_EQ(env.value("VELKOR_CAMOUFOX_PROFILE_BASE", ""), profile_base().string());
  EXPECT_EQ(env.value("VELKOR_CAMOUFOX_PROFILE_TEMPLATE_ID", ""), "saved-one");
  // These two belong to the bundled runtime and must be absent when an override picks the
  // interpreter. The runtime interpreter test checks the opposite.
  EXPECT_FALSE(env.contains("VELKOR_CAMOUFOX_BROWSER_DIR"));
  EXPECT_FALSE(env.contains("PYTHONNOUSERSITE"));

  // Other users can normally read a process's command line on Linux, so the token travels in the
  // environment. The emptiness check matters: a failed read would otherwise pass the search for
  // the token.
  const std::string cmdline = testing::slurp("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(token), std::string::npos);

  // The port refuses a caller without the token.
  auto client = store::HttpClient::build({});
  ASSERT_TRUE(client.ok());
  store::HttpRequest probe;
  probe.url = "http://127.0.0.1:" + argv[3].get<std::string>() + "/health";
  probe.proxy = std::string();
  auto refused = (*client)->perform(probe);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->status, 401);

  // Every request of the host carried it.
  auto answer = call_tool("ids-and-env", "fake.echo", Json{{"x", 1}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["data"]["args"], (Json{{"x", 1}}));
  EXPECT_EQ((*answer)["data"]["toolName"], "fake.echo");
  // The record is read again because the fake adds to its list of seen authorization headers as it
  // serves. At least three are expected: one readiness check during the start, the probe and the
  // tool call.
  const Json after = read_record(record_dir(), pid);
  ASSERT_GE(after["auth"].size(), 3u);
  int without = 0;
  for (const auto& seen : after["auth"]) {
    if (seen == "") {
      ++without;  // the probe above
    } else {
      EXPECT_EQ(seen, "Bearer " + token);
    }
  }
  // Exactly one request came without a header, the probe. A second would mean that the host itself
  // had sent a request without the token.
  EXPECT_EQ(without, 1);
}

TEST_F(CamoufoxBridge, TheRuntimeInterpreterGetsTheBrowserFolderAndNoUserSite) {
  // With both interpreter variables unset, the runtime folder is what supplies Python.
  env_.unset("VELKOR_CAMOUFOX_PYTHON");
  make_runtime(dir_ / "camoufox", true, true, true);
  ASSERT_TRUE(start_browser("from-runtime", {.runtime_dir = dir_ / "camoufox", .profile_base = profile_base()}).ok());
  const auto status = get_status("from-runtime");
  ASSERT_TRUE(status.running);
  EXPECT_EQ(status.mode, "stealth-headless");
  const Json record = read_record(record_dir(), static_cast<pid_t>(*status.pid));
  EXPECT_EQ(record["env"].value("VELKOR_CAMOUFOX_BROWSER_DIR", ""), (dir_ / "camoufox" / "browser").string());
  EXPECT_EQ(record["env"].value("PYTHONNOUSERSITE", ""), "1");
}

TEST_F(CamoufoxBridge, TheProgramCopyIsPrivateAndRestoredWhenChanged) {
  ASSERT_TRUE(start("program-file").ok());
  struct stat st {};
  ASSERT_EQ(::stat(program_path().c_str(), &st), 0);
  // The interpreter executes this file, so its mode is pinned at owner read and write, and its
  // folder at owner access alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(program_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::slurp(program_path()), bridge_program());
  EXPECT_FALSE(bridge_program().empty());

  // Tampered: restored by the next start.
  stop_browser("program-file");
  // The session was stopped first, because a start on a running id keeps the existing bridge and
  // would not show whether the copy is rewritten.
  testing::put(program_path(), "print('tampered')\n");
  ASSERT_TRUE(start("program-file").ok());
  EXPECT_EQ(testing::slurp(program_path()), bridge_program());

  // A link in its place is replaced, its target left alone.
  stop_browser("program-file");
  testing::put(dir_ / "elsewhere.py", "elsewhere");
  fs::remove(program_path());
  fs::create_symlink(dir_ / "elsewhere.py", program_path());
  ASSERT_TRUE(start("program-file").ok());
  EXPECT_FALSE(fs::is_symlink(program_path()));
  EXPECT_EQ(testing::slurp(program_path()), bridge_program());
  // The target must keep its text. Writing through the link would give the right program at the
  // path but overwrite someone else's file.
  EXPECT_EQ(testing::slurp(dir_ / "elsewhere.py"), "elsewhere");

  // A link in the folder's place is refused.
  stop_browser("program-file");
  fs::remove_all(program_path().parent_path());
  fs::create_directories(dir_ / "other-folder");
  fs::create_directory_symlink(dir_ / "other-folder", program_path().parent_path());
  const auto refused = start("program-file");
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's reason after the colon is left open.
  EXPECT_EQ(refused.error().rfind(
                "Failed to create Camoufox bridge directory " + program_path().parent_path().string() + ": ", 0),
            0u)
      << refused.error();
  // Nothing was written through the folder link, so the refusal came before the program was
  // stored.
  EXPECT_TRUE(fs::is_empty(dir_ / "other-folder"));
}

// Asking for the status also cleans up. A bridge that has died, or one that no longer gives a
// usable health answer, is reported as not running and loses its registration in the same call.
TEST_F(CamoufoxBridge, StatusRecyclesDeadAndStuckBridges) {
  ASSERT_TRUE(start("dies").ok());
  const auto status = get_status("dies");
  ASSERT_TRUE(status.running);
  ASSERT_EQ(::kill(static_cast<pid_t>(*status.pid), SIGKILL), 0);
  // SIGKILL takes effect a little later than kill returns, so the test waits for the end before
  // asking for the status.
  ASSERT_TRUE(process_gone(static_cast<pid_t>(*status.pid)));
  EXPECT_FALSE(get_status("dies").running);
  EXPECT_FALSE(session_registered("dies"));

  // In this mode the start still succeeds, but the later status call gives up on the bridge and
  // ends it.
  env_.set("FAKE_BRIDGE_HEALTH", "busy");
  ASSERT_TRUE(start("stuck").ok());
  ASSERT_TRUE(session_registered("stuck"));
  // The list also holds the process of the first half. It is already gone, so checking it again
  // does no harm.
  const auto records_now = records(record_dir());
  EXPECT_FALSE(get_status("stuck").running);
  EXPECT_FALSE(session_registered("stuck"));
  for (const auto& path : records_now) EXPECT_TRUE(process_gone(std::stoi(path.stem().string())));
}

TEST_F(CamoufoxBridge, ToolCallsAnswerTheBridgeOrTheirTexts) {
  // A blank id falls back to the session named "default", which has not been started here.
  EXPECT_EQ(call_tool("  ", "fake.echo", Json::object()).error(), "Camoufox browser session default is not started.");
  ASSERT_TRUE(start("tools").ok());

  auto failed = call_tool("tools", "fake.fail", Json::object());
  // A tool that reports failure is still a successful call: the result holds the bridge's answer
  // with ok set to false. Errors of the Result kind are for answers that could not be had or used.
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ((*failed)["ok"], false);
  EXPECT_EQ(call_tool("tools", "fake.nonjson", Json::object())
                .error()
                .rfind("Camoufox browser tool response was invalid JSON: ", 0),
            0u);
  EXPECT_EQ(call_tool("tools", "fake.http500", Json::object()).error(),
            "Camoufox browser tool returned HTTP 500: {\"error\":\"boom\",\"ok\":false}");
  EXPECT_EQ(call_tool("tools", "fake.big", Json::object()).error(), "Camoufox browser tool response was too large.");

  // A slow tool past the host's bound while the bridge is healthy: the bridge stays.
  set_tool_timeout_for_testing(1s);
  // The tool takes 3000 ms against a bound of one second, so the host gives up first. The session
  // must survive, since relaunching would throw away a browser that is merely busy.
  EXPECT_EQ(call_tool("tools", "fake.slow", Json{{"ms", 3000}}).error(),
            "Camoufox browser tool timed out (fake.slow): the browser is still busy with a previous action. Wait a "
            "moment and retry, or use a simpler action.");
  EXPECT_TRUE(session_registered("tools"));

  // A bridge that stops answering altogether is recycled.
  EXPECT_EQ(call_tool("tools", "fake.hang", Json::object()).error(),
            "Camoufox browser tool failed (fake.hang): Camoufox browser session tools is not started (the bridge "
            "stopped responding and was recycled). Retry the browser action to relaunch it.");
  EXPECT_FALSE(session_registered("tools"));
  set_tool_timeout_for_testing(0ms);

  // A bridge killed from outside.
  ASSERT_TRUE(start("tools").ok());
  const auto status = get_status("tools");
  ASSERT_TRUE(status.running);
  ::kill(static_cast<pid_t>(*status.pid), SIGKILL);
  ASSERT_TRUE(process_gone(static_cast<pid_t>(*status.pid)));
  const auto exited = call_tool("tools", "fake.echo", Json::object());
  ASSERT_FALSE(exited.ok());
  // The opening and the ending are compared separately because the transport's own reason stands
  // between them and can vary.
  EXPECT_EQ(exited.error().rfind("Camoufox browser tool failed (fake.echo): ", 0), 0u) << exited.error();
  const std::string tail =
      ". Camoufox browser session tools is not started (the bridge process exited). Retry the browser action to "
      "relaunch it.";
  EXPECT_TRUE(exited.error().ends_with(tail)) << exited.error();
  EXPECT_FALSE(session_registered("tools"));
}

TEST_F(CamoufoxBridge, ConcurrentStartsOfOneIdLeaveOneProcessAndARunningOneIsKept) {
  std::vector<std::future<Result<void>>> starts;
  // The async policy forces four threads. Without it the library may defer the calls, and they
  // would run one after another inside get().
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [&] { return start("together"); }));
  for (auto& started : starts) EXPECT_TRUE(started.get().ok());
  EXPECT_EQ(records(record_dir()).size(), 1u);
  // A running bridge stays, whatever the new start asks for.
  ASSERT_TRUE(start("together", true).ok());
  EXPECT_EQ(records(record_dir()).size(), 1u);
  // The second start asked for a visible browser, yet the mode is still headless: a start on a
  // running id succeeds without applying its options.
  EXPECT_EQ(get_status("together").mode, "stealth-headless");
}

TEST_F(CamoufoxBridge, FamilyAndPrefixStopsCountWhatTheyStop) {
  // The ids are chosen to tell a family from a prefix. "fam::b1::w1" belongs to family "fam",
  // while "fam-other" merely begins with the same letters.
  for (const char* id : {"fam", "fam::b1::w1", "fam-other", "velkor-managed-b1"}) ASSERT_TRUE(start(id).ok()) << id;
  // An empty prefix stops nothing, although as plain text matching it would fit each id.
  EXPECT_EQ(stop_sessions_with_prefix(""), 0u);
  EXPECT_EQ(stop_profile_family("fam"), 2u);
  EXPECT_TRUE(session_registered("fam-other"));
  EXPECT_EQ(stop_sessions_with_prefix("velkor-managed-"), 1u);
  // The family stop has already taken two of the three ids beginning with "fam", so the prefix
  // finds just "fam-other" and the count is one.
  EXPECT_EQ(stop_sessions_with_prefix("fam"), 1u);
  EXPECT_EQ(stop_profile_family("fam"), 0u);
  for (const auto& path : records(record_dir())) EXPECT_TRUE(process_gone(std::stoi(path.stem().string())));
}

TEST_F(CamoufoxBridge, StoppingEndsTheWholeGroupAlsoWhenTheBridgeIgnoresShutdown) {
  env_.set("FAKE_BRIDGE_CHILD", "1");
  // The first round has a bridge that obeys shutdown, the second one that ignores it. Both must
  // end with the same result.
  for (const char* stubborn : {"0", "1"}) {
    env_.set("FAKE_BRIDGE_STUBBORN", stubborn);
    ASSERT_TRUE(start("grouped").ok());
    const auto status = get_status("grouped");
    ASSERT_TRUE(status.running);
    const Json record = read_record(record_dir(), static_cast<pid_t>(*status.pid));
    ASSERT_TRUE(record["child"].is_number_integer()) << record.dump();
    // The fake's child is a process of its own, and ending the bridge alone could leave it
    // running, so its pid is taken from the record before the stop.
    const pid_t child = record["child"].get<pid_t>();
    stop_browser("grouped");
    EXPECT_FALSE(session_registered("grouped"));
    EXPECT_TRUE(process_gone(static_cast<pid_t>(*status.pid))) << stubborn;
    EXPECT_TRUE(process_gone(child)) << stubborn;
  }
}

TEST_F(CamoufoxBridge, CleanupDuringAStartCancelsItAndKillsTheNewBridge) {
  // The delay keeps the start unfinished for 1.5 seconds, which leaves time to clean up while it
  // is still waiting.
  env_.set("FAKE_BRIDGE_READY_AFTER_MS", "1500");
  auto pending = std::async(std::launch::async, [&] { return start("cancelled"); });
  // A record shows that the process exists though it is not yet ready. Cleaning up before this
  // point would test a start that had launched nothing.
  for (int i = 0; i < 200 && records(record_dir()).empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(records(record_dir()).size(), 1u);
  stop_all_browsers();
  const auto started = pending.get();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Camoufox startup was cancelled because browser runtimes were cleaned up.");
  EXPECT_FALSE(session_registered("cancelled"));
  EXPECT_TRUE(process_gone(std::stoi(records(record_dir()).front().stem().string())));
}

}  // namespace
}  // namespace velkor::browser::camoufox_bridge

namespace velkor::browser::camoufox_bridge {
namespace {

// The embedded program itself, run by the system Python on the pure double of the Camoufox package.
class CamoufoxRealBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELKOR_CAMOUFOX_PYTHON", "/usr/bin/python3");
    env_.unset("VELKOR_PYTHON");
    // Puts the double where Python finds it in place of the real package, so the embedded program
    // runs without a browser.
    env_.set("PYTHONPATH", (fs::path(VELKOR_TESTS_DIR) / "browser" / "doubles" / "pure").string());
    env_.unset("CAMOUFOX_DOUBLE_PLAN");
    set_readiness_limit_for_testing(30s);
  }
  void TearDown() override {
    stop_all_browsers();
    set_readiness_limit_for_testing(0ms);
  }
  fs::path profile_base() const { return dir_ / "runtime" / "camoufox-profiles"; }
  Result<void> start(const std::string& id) { return start_browser(id, {.profile_base = profile_base()}); }

  testing::TempDir dir_;
  testing::EnvGuard env_;
};

// A start begun on its own thread that gets the id's lock only after a stop came and went.
TEST_F(CamoufoxBridge, AStartNoLongerWantedWhenItGetsTheLockStartsNothing) {
  // The callback that always answers no stands for a stop that arrived first. The empty record
  // folder shows it is consulted before a process is launched.
  const auto started =
      start_browser("withdrawn", {.profile_base = profile_base(), .still_wanted = [] { return false; }});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kStartWithdrawnText);
  EXPECT_FALSE(session_registered("withdrawn"));
  EXPECT_TRUE(records(record_dir()).empty());
}

// The one start that waits out the whole minute: the other never-ready case shortens it.
TEST_F(CamoufoxBridge, ABridgeThatNeverGetsReadyIsGivenUpAfterAMinute) {
  env_.set("FAKE_BRIDGE_HEALTH", "never");
  // Undoes the 20 seconds from SetUp, so the built-in limit applies.
  set_readiness_limit_for_testing(0ms);
  const auto began = std::chrono::steady_clock::now();
  const auto started = start("never-ready");
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "Timed out waiting for Camoufox bridge to start. Camoufox bridge is still starting. " + kMissing);
  // One second of slack below the minute, as the test's clock and the bridge's own need not start
  // at the same moment.
  EXPECT_GE(waited, 59s);
  EXPECT_FALSE(session_registered("never-ready"));
}

TEST_F(CamoufoxRealBridge, StartsAnswersToolsAndStops) {
  ASSERT_TRUE(start("real-one").ok());
  const auto status = get_status("real-one");
  ASSERT_TRUE(status.running);
  EXPECT_EQ(status.mode, "stealth-headless");
  EXPECT_TRUE(fs::is_directory(profile_base() / "real-one"));

  auto tabs = call_tool("real-one", "browser.tab_list", Json::object());
  ASSERT_TRUE(tabs.ok()) << tabs.error();
  EXPECT_TRUE(tabs->contains("ok")) << tabs->dump();
  // An unknown tool is turned down by the program, not by the host, so the call succeeds and the
  // answer has ok set to false.
  auto unknown = call_tool("real-one", "browser.no_such_tool", Json::object());
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_EQ((*unknown)["ok"], false);

  // The port answers nobody without the token.
  const std::string cmdline = testing::slurp("/proc/" + std::to_string(*status.pid) + "/cmdline");
  std::vector<std::string> args;
  // Arguments in this file are separated by NUL bytes. For "py\0-x\0" the pieces start at 0 and 3,
  // and the next start, 6, equals the size and ends the loop. A last piece without a NUL runs to
  // the end of the text.
  for (std::size_t start = 0, end; start < cmdline.size(); start = end + 1) {
    end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
  }
  const auto port_at = std::find(args.begin(), args.end(), "--port");
  // Must stop the test here, because the port is read from the entry after the flag.
  ASSERT_NE(port_at, args.end());
  auto client = store::HttpClient::build({});
  ASSERT_TRUE(client.ok());
  for (const char* method : {"GET", "POST"}) {
    store::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + *(port_at + 1) + (std::string(method) == "GET" ? "/health" : "/shutdown");
    request.proxy = std::string();
    auto answer = (*client)->perform(request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 401) << method;
  }
  // A refused shutdown request must also have no effect, so the bridge has to be running still.
  EXPECT_TRUE(get_status("real-one").running);

  stop_browser("real-one");
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*status.pid)));
  EXPECT_FALSE(session_registered("real-one"));
}

TEST_F(CamoufoxRealBridge, ImportFailureAndFailedLaunchHaveTheirStartTexts) {
  env_.set("CAMOUFOX_DOUBLE_PLAN", R"({"import_error": "no camoufox here"})");
  const auto exited = start("real-import");
  ASSERT_FALSE(exited.ok());
  // The beginning, the import error and the ending are checked one by one, leaving room for other
  // text between them.
  EXPECT_EQ(exited.error().rfind("Camoufox bridge exited before it became ready (exit status: 1). Error details: "
                                 "Failed to import the bundled Camoufox runtime.",
                                 0),
            0u)
      << exited.error();
  EXPECT_NE(exited.error().find("Import error: no camoufox here"), std::string::npos) << exited.error();
  EXPECT_TRUE(exited.error().ends_with(" " + kMissing)) << exited.error();

  // A launch error that ends its own sentence is not given a second full stop.
  env_.set("CAMOUFOX_DOUBLE_PLAN", R"({"launch_error": "the browser would not launch."})");
  const auto fatal = start("real-fatal");
  ASSERT_FALSE(fatal.ok());
  EXPECT_EQ(fatal.error(), "Camoufox browser failed to start: the browser would not launch. " + kMissing);
  EXPECT_FALSE(session_registered("real-fatal"));
}

// Plants a program under the same folder and file name in the system's temporary folder. It would
// create a marker file if run; the start has to use the copy beside its own profile base.
TEST_F(CamoufoxRealBridge, AProgramPlantedInTheSharedTemporaryFolderNeverRuns) {
  const fs::path shared = fs::temp_directory_path() / "velkor-camoufox";
  std::error_code ec;
  fs::create_directories(shared, ec);
  struct stat st {};
  // Uses lstat so that a link is seen as a link and not followed. Unless this is a real folder
  // owned by the current user, the test leaves it alone and skips.
  if (::lstat(shared.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    GTEST_SKIP() << "the shared folder belongs to someone else";
  }
  const fs::path marker = dir_ / "planted-ran";
  const fs::path planted = shared / "camoufox_bridge.py";
  const bool had = fs::exists(planted);
  const std::string before = had ? testing::slurp(planted) : std::string();
  // Dumping the path as JSON adds the quotes and escapes, which Python reads as a string literal
  // for ordinary paths.
  testing::put(planted, "open(" + Json(marker.string()).dump() + ", 'w').write('ran')\n");
  const auto started = start("real-planted");
  // The former state of the file is put back before the assertions, since a failing ASSERT leaves
  // the function at once.
  if (had) {
    testing::put(planted, before);
  } else {
    fs::remove(planted, ec);
  }
  // The start has to succeed for the missing marker to mean anything; a bridge that never launched
  // would leave no marker either.
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace velkor::browser::camoufox_bridge
