/*
 * Follows a worker's session through starting, stopping, guardrail updates, input takeover and
 * screen capture. A session is one JSON file per worker, and the tests hold the command's answer,
 * that file, the desktop.worker.updated events and the worker's log against one another. Settings
 * and permissions are stored before the call that reads them, and environment variables stand in
 * for values that are absent. Browser runtimes, input sessions and child processes are registered
 * for the whole process, not per app, so the tests keep to separate worker ids and end whatever a
 * command was expected to leave running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "browser/runtime.h"
#include "desktop/desktop_runtime.h"
#include "desktop/fake_desktop.h"
#include "desktop/input_sessions.h"
#include "os/async_runtime.h"
#include "router/router.h"
#include "store/documents.h"
#include "store/permissions.h"
#include "store/settings.h"
#include "support/child_process.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/process_registry.h"
#include "worker/worker_documents.h"

namespace velkor::router {
namespace {

using testing::put;
using testing::slurp;

// One of these set in the developer's own environment would change convexSiteUrl, so SetUp clears
// them before each test.
constexpr const char* kConvexVariables[] = {"VITE_CONVEX_SITE_URL", "NEXT_PUBLIC_CONVEX_SITE_URL", "VITE_CONVEX_URL",
                                            "NEXT_PUBLIC_CONVEX_URL"};

class WorkerLifecycle : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::EnvGuard env;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::filesystem::path runtime = tmp / "runtime";

  void SetUp() override {
    // Home is the fallback for workspaceRoot. The folder is not created here; the tests compare
    // its path alone.
    env.set("HOME", (tmp / "home").string());
    for (const char* name : kConvexVariables) env.unset(name);
  }

  // Gives the worker an input session, as its first pointer or keyboard step would.
  static void open_input_session(const std::string& worker_id) {
    // Outlives the sessions made on it, which stay in the process-wide registry.
    static auto* platform = new desktop::FakeDesktopPlatform();
    // The step itself does nothing: asking for one is enough to have a session made and registered
    // under the id.
    ASSERT_TRUE(
        desktop::with_input_session_step(*platform, worker_id, [](desktop::InputSession&) { return ok(); }).ok());
    ASSERT_TRUE(desktop::has_worker_input_session(worker_id));
  }

  Result<Json> call(std::string command, Json payload = nullptr) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }

  // The settings document: the defaults with these members replaced.
  void settings(const Json& changes) {
    // Begins from the defaults on each call, so changes do not pile up: a key replaced by one call
    // is back at its default after the next call that does not name it.
    Json document = store::settings_default();
    for (const auto& [key, value] : changes.items()) document[key] = value;
    put(runtime / "settings.json", document.dump(2));
  }

  // Sets one group and puts the others back to their defaults. A failing ASSERT in a helper ends
  // the helper alone, so the test itself runs on with the failure recorded.
  void permission(const char* group, const char* state) {
    Json document = store::permissions_default();
    document[group] = state;
    ASSERT_TRUE(store::write_permissions(app, document).ok());
  }

  // Members of extra are laid over the payload last, so they can replace the ids as well, such as
  // boardId with b2. A refused start is recorded as a failure and gives back JSON null, so that
  // the error is not dereferenced.
  Json start(const std::string& worker_id, Json extra = Json::object()) {
    Json payload = {{"workerId", worker_id}, {"managerId", "m1"}, {"boardId", "b1"}};
    for (const auto& [key, value] : extra.items()) payload[key] = value;
    const auto out = call("worker.start", payload);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : Json();
  }

  std::filesystem::path session_file(const std::string& worker_id) {
    return runtime / "worker-sessions" / (worker_id + ".json");
  }
  // Expects the file to exist and to hold valid JSON, since the parsed result is dereferenced
  // without a check.
  Json stored_session(const std::string& worker_id) { return *parse_json(slurp(session_file(worker_id))); }
  // Writes behind the commands' back, so it adds no event and no log entry to the counts.
  void store_session(const std::string& worker_id, const Json& session) {
    put(session_file(worker_id), session.dump());
  }

  // The messages of the worker's log, oldest first.
  std::vector<std::string> log_messages(const std::string& worker_id) {
    std::vector<std::string> out;
    const auto path = runtime / "worker-logs" / (worker_id + ".json");
    // No log file gives an empty list, which is what the tests expect of a worker whose start
    // failed.
    if (!std::filesystem::exists(path)) return out;
    const Json log = *parse_json(slurp(path));
    for (const auto& entry : log) out.push_back(entry["message"]);
    return out;
  }

  // Keeps the order of the shell's list but drops events of other names, so that those do not
  // disturb the counts.
  std::vector<Json> worker_events() {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell->events()) {
      if (name == "desktop.worker.updated") out.push_back(payload);
    }
    return out;
  }
};

// The heartbeat is kept as text, so a JSON number fails here, and so does an empty string.
bool all_digits(const Json& value) {
  if (!value.is_string()) return false;
  const std::string text = value;
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Records every browser runtime shutdown, in order, as "auto:{id}" or "bridge:{id}".
struct BrowserStops {
  // Shared, because the registered callbacks hold on to it and may run after this object has gone.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  // Registers the id in both places, as an autoconnect session and as a bridge, so ending it fully
  // leaves two entries in seen.
  void both(const std::string& id) {
    ASSERT_TRUE(
        browser::register_autoconnect_session_for_testing(id, [seen = seen, id] { seen->push_back("auto:" + id); }));
    bridge(id);
  }
  void bridge(const std::string& id) {
    ASSERT_TRUE(browser::register_browser_bridge(id, [seen = seen, id] { seen->push_back("bridge:" + id); }));
  }
};

TEST_F(WorkerLifecycle, StartBuildsTheSessionFromTheDefaultSettings) {
  const Json session = start("w-default");
  ASSERT_TRUE(session.is_object());
  // The heartbeat changes from run to run, so its form is checked here and its value is then
  // copied into the expected session.
  EXPECT_TRUE(all_digits(session["lastHeartbeatAt"])) << session.dump();
  // Json counts 0 and 0.0 as equal, so the comparison of whole sessions would not notice an
  // integer; the stored text is checked for 0.0 further down as well.
  EXPECT_TRUE(session["spendUsd"].is_number_float());
  Json expected = {
      {"workerId", "w-default"},
      {"managerId", "m1"},
      {"boardId", "b1"},
      {"workspaceRoot", (tmp / "home").string()},
      {"status", "active"},
      {"toolProfile", "general"},
      {"routerProfile", "coding"},
      {"convexSiteUrl", nullptr},
      {"browserMode", "stealth-headless"},
      {"browserProfileId", nullptr},
      {"browserCdpEndpoint", nullptr},
      {"browserMcp", nullptr},
      {"approvalState", "clear"},
      {"lastHeartbeatAt", session["lastHeartbeatAt"]},
      {"spendUsd", 0.0},
      {"allowLiveDesktopInput", true},
      {"allowUnrestrictedTerminal", true},
      {"allowUnrestrictedGit", true},
      {"computerUseMode", "balanced"},
      {"computerUseBackend", "zizudi"},
      {"desktopCaptureBackend", "auto"},
      {"desktopSemanticReconcileMs", 250},
      {"desktopVisualFps", 15},
      {"computerUseTargetFps", 12},
      {"oculonMaxIterations", 45},
      {"oculonActionDelayMs", 35},
  };
  // Other tests expect 26 members too, so adding one to the session means changing the number in
  // all of them.
  EXPECT_EQ(expected.size(), 26u);
  EXPECT_EQ(session, expected);

  // The file holds the answer itself in compact form, with nothing added or left out.
  EXPECT_EQ(slurp(session_file("w-default")), *dump_compact(session));
  EXPECT_NE(slurp(session_file("w-default")).find("\"spendUsd\":0.0"), std::string::npos);
  // Starting announces the session once, and the event carries the whole of it.
  EXPECT_EQ(worker_events(), std::vector<Json>{session});

  const Json log = *parse_json(slurp(runtime / "worker-logs/w-default.json"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["message"], "Worker session started");
  EXPECT_EQ(log[0]["level"], "info");
  EXPECT_EQ(log[0]["category"], "lifecycle");
  EXPECT_TRUE(log[0]["detail"].is_null());
}

TEST_F(WorkerLifecycle, StartTakesPayloadAndSettingsValues) {
  // Access is granted by a JSON true alone: the text "true" and null both switch it off, although
  // the defaults grant it. The mode is copied unchecked, while the backend legacy still ends up as
  // zizudi. " Personal " is an alias for user-chrome, and "Team Profile" becomes team-profile.
  settings({{"workerFullDesktopAccess", false},
            {"workerFullTerminalAccess", "true"},
            {"workerFullGitAccess", nullptr},
            {"computerUseMode", "anything goes"},
            {"computerUseBackend", "legacy"},
            {"desktopCaptureBackend", "dxgi"},
            {"browserMode", " Personal "},
            {"defaultBrowserProfileId", "Team Profile"}});
  // The workspace root is trimmed, but managerId keeps its blanks. An empty toolProfile counts as
  // given, so it stays empty and does not fall back to general.
  const Json session = start("w-values", {{"workspaceRoot", "  /work/project \n"},
                                          {"toolProfile", ""},
                                          {"routerProfile", "research"},
                                          {"managerId", " m1 "}});
  EXPECT_EQ(session["workspaceRoot"], "/work/project");
  EXPECT_EQ(session["toolProfile"], "");
  EXPECT_EQ(session["routerProfile"], "research");
  EXPECT_EQ(session["managerId"], " m1 ");
  EXPECT_EQ(session["allowLiveDesktopInput"], false);
  EXPECT_EQ(session["allowUnrestrictedTerminal"], false);
  EXPECT_EQ(session["allowUnrestrictedGit"], false);
  EXPECT_EQ(session["computerUseMode"], "anything goes");
  EXPECT_EQ(session["computerUseBackend"], "zizudi");
  EXPECT_EQ(session["desktopCaptureBackend"], "dxgi");
  EXPECT_EQ(session["browserMode"], "user-chrome");
  EXPECT_EQ(session["browserProfileId"], "team-profile");
  EXPECT_EQ(session.size(), 26u);
}

TEST_F(WorkerLifecycle, StartWorkspaceRootFallsBackToHomeThenNull) {
  // Blank text and a number are both treated as if no root had been sent.
  EXPECT_EQ(start("w-root", {{"workspaceRoot", " \t "}})["workspaceRoot"], (tmp / "home").string());
  EXPECT_EQ(start("w-root", {{"workspaceRoot", 7}})["workspaceRoot"], (tmp / "home").string());
  // Without a payload root and without a home there is nothing left to fall back on, and the
  // member becomes null but is still present.
  for (const char* name : {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
  EXPECT_TRUE(start("w-root")["workspaceRoot"].is_null());
}

TEST_F(WorkerLifecycle, StartBoundsTheScreenControlNumbers) {
  struct Case {
    const char* key;
    Json setting;
    std::int64_t expected;
  };
  // Whole numbers are pulled into the range for their key: 500 becomes 60 and 49 becomes 50. Other
  // types are not converted but replaced by the default, so 12.5, 30.0 and "20" all give 15. The
  // largest signed value is still clamped to 10000, but the largest unsigned one does not fit a
  // signed 64-bit integer and gives the default of 250.
  const Case cases[] = {
      {"desktopVisualFps", 0, 1},
      {"desktopVisualFps", 500, 60},
      {"desktopVisualFps", 12.5, 15},
      {"desktopVisualFps", 30.0, 15},
      {"desktopVisualFps", "20", 15},
      {"desktopVisualFps", nullptr, 15},
      {"desktopVisualFps", 20, 20},
      {"oculonActionDelayMs", -5, 0},
      {"oculonActionDelayMs", 2001, 2000},
      {"oculonActionDelayMs", std::numeric_limits<std::int64_t>::min(), 0},
      {"desktopSemanticReconcileMs", 49, 50},
      {"desktopSemanticReconcileMs", std::numeric_limits<std::int64_t>::max(), 10000},
      {"desktopSemanticReconcileMs", std::numeric_limits<std::uint64_t>::max(), 250},
      {"computerUseTargetFps", 31, 30},
      {"computerUseTargetFps", -1, 1},
      {"oculonMaxIterations", 121, 120},
      {"oculonMaxIterations", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.setting.dump());
    settings({{c.key, c.setting}});
    // The same worker is started for each row; a new start builds the session afresh, so a value
    // from the row before cannot remain.
    const Json session = start("w-bounds");
    EXPECT_EQ(session[c.key], c.expected);
    // Needed because a floating point 15.0 would pass the comparison above.
    EXPECT_TRUE(session[c.key].is_number_integer());
  }
}

TEST_F(WorkerLifecycle, StartBrowserModeAndProfile) {
  struct Case {
    const char* name;
    Json settings;
    Json payload;
    Json mode;
    Json profile;
  };
  // For the mode, a key that is present wins even when its value is no use: null gives null, and 3
  // or empty text gives stealth-headless although the settings say user-chrome. The profile works
  // the other way: a payload value that is unusable, or normalises to nothing as "---" does, gives
  // way to the settings. Normalising turns " My Profile! " into my-profile.
  const Case cases[] = {
      {"payload null clears the mode", Json::object(), {{"browserMode", nullptr}}, nullptr, nullptr},
      {"payload of another type", {{"browserMode", "user-chrome"}}, {{"browserMode", 3}}, "stealth-headless", nullptr},
      {"payload alias", Json::object(), {{"browserMode", " Personal "}}, "user-chrome", nullptr},
      {"payload empty text", {{"browserMode", "user-chrome"}}, {{"browserMode", ""}}, "stealth-headless", nullptr},
      {"payload other alias", Json::object(), {{"browserMode", "USER-BROWSER"}}, "user-chrome", nullptr},
      {"settings mode", {{"browserMode", "user-chrome"}}, Json::object(), "user-chrome", nullptr},
      {"settings mode of another type", {{"browserMode", 5}}, Json::object(), "stealth-headless", nullptr},
      {"unknown settings mode", {{"browserMode", "firefox"}}, Json::object(), "stealth-headless", nullptr},
      {"payload profile",
       {{"defaultBrowserProfileId", "shared"}},
       {{"browserProfileId", " My Profile! "}},
       "stealth-headless",
       "my-profile"},
      {"payload profile that normalises to nothing",
       {{"defaultBrowserProfileId", " Shared "}},
       {{"browserProfileId", "---"}},
       "stealth-headless",
       "shared"},
      {"payload profile of another type",
       {{"defaultBrowserProfileId", "shared"}},
       {{"browserProfileId", 5}},
       "stealth-headless",
       "shared"},
      {"settings profile of another type",
       {{"defaultBrowserProfileId", 5}},
       Json::object(),
       "stealth-headless",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.settings);
    const Json session = start("w-browser", c.payload);
    EXPECT_EQ(session["browserMode"], c.mode);
    EXPECT_EQ(session["browserProfileId"], c.profile);
  }
}

TEST_F(WorkerLifecycle, StartConvexSiteUrlTakesTheFirstUsableCandidate) {
  struct Case {
    const char* name;
    Json payload_url;   // null: not sent
    Json settings_url;  // null: not stored
    std::vector<std::pair<const char*, std::string>> variables;
    Json expected;
  };
  const Case cases[] = {
      {"payload first",
       "https://p.convex.cloud/",
       "https://s.example",
       {{"VITE_CONVEX_SITE_URL", "https://e.example"}},
       "https://p.convex.site"},
      {"payload that normalises to nothing", " / ", "https://s.example", {}, "https://s.example"},
      {"payload of another type", 5, "https://s.convex.cloud", {}, "https://s.convex.site"},
      {"blank settings value", nullptr, "  ", {{"NEXT_PUBLIC_CONVEX_URL", "https://e4.example"}}, "https://e4.example"},
      {"variables in order",
       nullptr,
       nullptr,
       {{"NEXT_PUBLIC_CONVEX_URL", "https://e4.example"},
        {"VITE_CONVEX_URL", "https://e3.example"},
        {"NEXT_PUBLIC_CONVEX_SITE_URL", "https://e2.example"},
        {"VITE_CONVEX_SITE_URL", "https://e1.example"}},
       "https://e1.example"},
      {"blank variable skipped",
       nullptr,
       nullptr,
       {{"VITE_CONVEX_SITE_URL", " "}, {"VITE_CONVEX_URL", "https://e3.convex.cloud"}},
       "https://e3.convex.site"},
      {"variable that is not valid UTF-8",
       nullptr,
       nullptr,
       {{"VITE_CONVEX_SITE_URL", "https://\xff.example"}, {"NEXT_PUBLIC_CONVEX_URL", "https://e4.example"}},
       "https://e4.example"},
      {"nothing usable", nullptr, nullptr, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row. The rows count on its end to undo their variables, or the last one would
    // still find a usable address.
    testing::EnvGuard variables;
    for (const auto& [name, value] : c.variables) variables.set(name, value);
    // A null in the table leaves the key out altogether, which is not the same as storing a null
    // under it.
    settings(c.settings_url.is_null() ? Json::object() : Json{{"convexSiteUrl", c.settings_url}});
    const Json session =
        start("w-convex", c.payload_url.is_null() ? Json::object() : Json{{"convexSiteUrl", c.payload_url}});
    EXPECT_EQ(session["convexSiteUrl"], c.expected);
  }
}

TEST_F(WorkerLifecycle, StartTwiceReplacesTheSession) {
  start("w-twice", {{"toolProfile", "first"}});
  // Starting a running worker is not refused. The second session is built from its own payload and
  // replaces the first, it is not merged into it.
  const Json second = start("w-twice", {{"toolProfile", "second"}, {"boardId", "b2"}});
  EXPECT_EQ(second["toolProfile"], "second");
  EXPECT_EQ(stored_session("w-twice"), second);
  EXPECT_EQ(worker_events().size(), 2u);
  // The log is not restarted along with the session: the second start adds its line after the
  // first.
  EXPECT_EQ(log_messages("w-twice"), (std::vector<std::string>{"Worker session started", "Worker session started"}));
}

TEST_F(WorkerLifecycle, StartOverAnUnreadableSessionFailsWithTheReadError) {
  put(session_file("w-bad"), "{oops");
  const auto out = call("worker.start", Json{{"workerId", "w-bad"}, {"managerId", "m"}, {"boardId", "b"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("Failed to parse " + session_file("w-bad").string() + ": ", 0), 0u) << out.error();
  // The old file is read before a new session is written, so one that cannot be parsed stops the
  // start and is kept as it was, with no event and no log line.
  EXPECT_EQ(slurp(session_file("w-bad")), "{oops");
  EXPECT_TRUE(worker_events().empty());
  EXPECT_TRUE(log_messages("w-bad").empty());
}

TEST_F(WorkerLifecycle, MissingArgumentsAreNamedInOrder) {
  struct Case {
    const char* command;
    Json payload;
    const char* error;
  };
  // The ids are checked in the order workerId, managerId, boardId, and the first unusable one is
  // named. A number or a null counts as missing, and so does everything in a payload that is not
  // an object.
  const Case cases[] = {
      {"worker.start", Json::object(), "Missing workerId."},
      {"worker.start", {{"workerId", 1}, {"managerId", "m"}, {"boardId", "b"}}, "Missing workerId."},
      {"worker.start", {{"workerId", "w"}}, "Missing managerId."},
      {"worker.start", {{"workerId", "w"}, {"managerId", "m"}}, "Missing boardId."},
      {"worker.start", {{"workerId", "w"}, {"managerId", "m"}, {"boardId", nullptr}}, "Missing boardId."},
      {"worker.stop", Json::array({"w"}), "Missing workerId."},
      {"worker.guardrails.update", nullptr, "Missing workerId."},
      {"worker.input.takeover", {{"enabled", true}}, "Missing workerId."},
      {"worker.screen.subscribe", Json::object(), "Missing workerId."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const auto out = call(c.command, c.payload);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  // The arguments are checked before the folder for sessions is made.
  EXPECT_FALSE(std::filesystem::exists(runtime / "worker-sessions"));
}

TEST_F(WorkerLifecycle, IdsThatWouldLeaveTheirFolderAreRefusedBeforeAnythingIsTouched) {
  for (const char* command : {"worker.start", "worker.stop", "worker.guardrails.update", "worker.input.takeover",
                              "worker.screen.subscribe"}) {
    // The id becomes part of file names such as worker-sessions/{id}.json, so a separator or a
    // parent step would lead elsewhere. A backslash is refused too, although it is no separator on
    // Linux.
    for (const char* id : {"../w", "a/b", "..", "a\\b"}) {
      SCOPED_TRACE(std::string(command) + " " + id);
      const auto out = call(command, Json{{"workerId", id}, {"managerId", "m"}, {"boardId", "b"}, {"enabled", true}});
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), "Invalid workerId.");
    }
  }
  // Neither the settings nor the permissions were read (which would have written their defaults).
  EXPECT_FALSE(std::filesystem::exists(runtime));
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(WorkerLifecycle, StopMarksTheSessionAndReleasesWithTheIdsItRanWith) {
  // The profile is stored as work, and together with the board and the worker it gives the browser
  // id work::b1::w-stop that is registered below.
  start("w-stop", {{"browserProfileId", "Work"}, {"browserMode", "stealth-headless"}});
  BrowserStops stops;
  // The worker's own copy of its saved profile is named only by the settings before the stop;
  // "velkor-managed-b1" only by those after it.
  for (const char* id : {"work::b1::w-stop", "velkor-managed", "b1::w-stop", "velkor-managed-b1"}) stops.both(id);
  // Belongs to no id of this worker, so it must still be there after the stop.
  stops.bridge("someone-else");
  // exec puts sleep in the place of the shell, so the registered pid is that of the sleeping
  // process and the signal reaches it directly.
  testing::ChildProcess command("exec sleep 30");
  ASSERT_TRUE(command.started());
  worker::register_worker_process("w-stop", command.pid());
  open_input_session("w-stop");

  // This bridge looks, while it is being ended, whether the stopped session is already stored and
  // whether another thread can take the worker's lock (bounded wait).
  auto stored_and_unlocked = std::make_shared<bool>(false);
  ASSERT_TRUE(browser::register_autoconnect_session_for_testing(
      "w-stop", [seen = stops.seen] { seen->push_back("auto:w-stop"); }));
  // Registered by hand and not through BrowserStops, because this callback has to look around as
  // well as record. It borrows the app's address, which stays valid since the stop runs within
  // this test.
  ASSERT_TRUE(browser::register_browser_bridge(
      "w-stop", [seen = stops.seen, stored_and_unlocked, file = session_file("w-stop"), app = &app] {
        seen->push_back("bridge:w-stop");
        // Pins down the order inside the stop: the stopped session is stored, the worker's lock is
        // given up, and only then are browsers ended. Ending a browser under the lock would hold
        // up other commands for the same worker.
        const bool stored = worker::session_is_stopped(*parse_json(slurp(file)));
        auto other = std::async(std::launch::async, [app] { return worker::lock_worker(*app, "w-stop").ok(); });
        const bool unlocked = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready && other.get();
        *stored_and_unlocked = stored && unlocked;
      }));
  // The start has already announced a session, so the stop is measured from here.
  const std::size_t events_before = worker_events().size();

  const auto out = call("worker.stop", Json{{"workerId", "w-stop"}, {"managerId", "m1"}, {"boardId", "b1"}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, (Json{{"ok", true}}));

  const Json stored = stored_session("w-stop");
  EXPECT_EQ(stored["status"], "stopped");
  // The browser members are set to null and not removed, which is why the session still has 26
  // members below.
  for (const char* key : {"browserMode", "browserProfileId", "browserMcp", "browserCdpEndpoint"}) {
    EXPECT_TRUE(stored[key].is_null()) << key;
  }
  EXPECT_TRUE(all_digits(stored["lastHeartbeatAt"]));
  EXPECT_EQ(stored.size(), 26u);
  const auto events = worker_events();
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back(), stored);

  // Ids derived from the session before the stop come first, and velkor-managed-b1, which follows
  // from the cleared settings, comes last. Within an id the autoconnect session is ended before
  // the bridge. Deriving the ids from the cleared session alone would miss work::b1::w-stop.
  EXPECT_EQ(*stops.seen,
            (std::vector<std::string>{"auto:work::b1::w-stop", "bridge:work::b1::w-stop", "auto:velkor-managed",
                                      "bridge:velkor-managed", "auto:b1::w-stop", "bridge:b1::w-stop", "auto:w-stop",
                                      "bridge:w-stop", "auto:velkor-managed-b1", "bridge:velkor-managed-b1"}));
  EXPECT_TRUE(*stored_and_unlocked);
  EXPECT_TRUE(browser::browser_bridge_registered("someone-else"));
  // Ended by hand, as the registry would otherwise keep this bridge for later tests in the
  // process. It comes after the comparison, because its callback adds to the same list.
  browser::stop_browser("someone-else");

  // The child must have been ended by the signal, not by its sleep of 30 seconds running out.
  EXPECT_EQ(command.wait_signal(), SIGTERM);
  EXPECT_TRUE(worker::registered_worker_processes("w-stop").empty());
  EXPECT_FALSE(desktop::has_worker_input_session("w-stop"));
  EXPECT_EQ(log_messages("w-stop"), (std::vector<std::string>{"Worker session started", "Worker session stopped"}));
}

TEST_F(WorkerLifecycle, StopOfAStoppedWorkerRunsEveryStepAgain) {
  start("w-again");
  ASSERT_TRUE(call("worker.stop", Json{{"workerId", "w-again"}, {"managerId", "m1"}, {"boardId", "b1"}}).ok());
  BrowserStops stops;
  // Both are registered after the first stop, like something that came up late. A stop that
  // returned early for a stopped session would leave them running.
  stops.bridge("w-again");
  open_input_session("w-again");
  ASSERT_TRUE(call("worker.stop", Json{{"workerId", "w-again"}, {"managerId", "m1"}, {"boardId", "b1"}}).ok());
  EXPECT_EQ(*stops.seen, std::vector<std::string>{"bridge:w-again"});
  EXPECT_FALSE(desktop::has_worker_input_session("w-again"));
  // One event for the start and one for each of the two stops.
  EXPECT_EQ(worker_events().size(), 3u);
  EXPECT_EQ(log_messages("w-again"),
            (std::vector<std::string>{"Worker session started", "Worker session stopped", "Worker session stopped"}));
}

TEST_F(WorkerLifecycle, StopThatIsRefusedStopsNothing) {
  start("w-refused");
  BrowserStops stops;
  stops.bridge("w-refused");
  const Json before = stored_session("w-refused");
  struct Case {
    Json payload;
    const char* error;
  };
  // The worker has to exist, and an owned session needs the right managerId and a boardId. With m2
  // sent for a session of m1, the error names the owner m1 and does not repeat the m2.
  const Case cases[] = {
      {{{"workerId", "w-unknown"}}, "Worker session w-unknown not found"},
      {{{"workerId", "w-refused"}, {"managerId", "m2"}, {"boardId", "b1"}},
       "Worker session managerId mismatch: caller supplied managerId for a session owned by m1."},
      {{{"workerId", "w-refused"}, {"managerId", "m1"}},
       "Worker session ownership check failed: boardId is required (session owner: b1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const auto out = call("worker.stop", c.payload);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  // Ownership is settled before anything is released, so a refused caller cannot end the browser
  // of another manager's worker.
  EXPECT_TRUE(stops.seen->empty());
  EXPECT_TRUE(browser::browser_bridge_registered("w-refused"));
  // No stop went through, so the test has to end the bridge itself.
  browser::stop_browser("w-refused");
  EXPECT_EQ(stored_session("w-refused"), before);
  EXPECT_EQ(worker_events().size(), 1u);
  EXPECT_EQ(log_messages("w-refused"), std::vector<std::string>{"Worker session started"});
}

TEST_F(WorkerLifecycle, SessionThatIsNotAnObjectIsNotChanged) {
  // [1] is valid JSON and so gets past the parser; the refusal comes from its shape.
  store_session("w-array", Json::array({1}));
  for (const char* command : {"worker.stop", "worker.guardrails.update", "worker.input.takeover"}) {
    SCOPED_TRACE(command);
    const auto out = call(command, Json{{"workerId", "w-array"}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Worker session w-array is not a JSON object.");
  }
  EXPECT_EQ(slurp(session_file("w-array")), "[1]");
  EXPECT_TRUE(worker_events().empty());
}

TEST_F(WorkerLifecycle, GuardrailsUpdateWithOnlyTheIdRefreshesAndLogs) {
  Json session = start("w-plain");
  // Set to a value the clock cannot produce now, so the refresh shows even if the start and the
  // update fall on the same tick.
  session["lastHeartbeatAt"] = "1";
  store_session("w-plain", session);
  BrowserStops stops;
  stops.both("w-plain");

  const auto out = call("worker.guardrails.update", Json{{"workerId", "w-plain"}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_NE((*out)["lastHeartbeatAt"], "1");
  Json expected = session;
  // The new heartbeat is taken over from the answer, so the comparison holds every other member to
  // its old value.
  expected["lastHeartbeatAt"] = (*out)["lastHeartbeatAt"];
  EXPECT_EQ(*out, expected);
  EXPECT_EQ(stored_session("w-plain"), expected);
  EXPECT_EQ(worker_events().back(), expected);
  // No browser member changed, so the running browsers are left alone.
  EXPECT_TRUE(stops.seen->empty());
  // The command left both registrations in place, so each has to be ended through its own call.
  browser::browser_autoconnect_stop("w-plain");
  browser::stop_browser("w-plain");
  EXPECT_EQ(log_messages("w-plain"), (std::vector<std::string>{"Worker session started", "Updated worker guardrails"}));
}

TEST_F(WorkerLifecycle, GuardrailsUpdateSetsWhatThePayloadNamesAndStopsOldAndNewBrowsers) {
  start("w-g", {{"browserProfileId", "work"}});
  permission("desktopInput", "denied");  // turning live input off never asks the gate
  BrowserStops stops;
  // With stealth-headless the browser id carries the board and the worker, as in work::b1::w-g.
  // After the change to user-chrome with the profile New it is the bare new.
  for (const char* id : {"work::b1::w-g", "new"}) stops.both(id);
  const std::size_t events_before = worker_events().size();

  // Numbers are held to the same ranges as at the start: 1 becomes 50, 61 becomes 60 and -3
  // becomes 0. Unlike a start, which turned legacy from the settings into zizudi, an update
  // accepts it.
  const auto out = call("worker.guardrails.update", Json{{"workerId", "w-g"},
                                                         {"allowLiveDesktopInput", false},
                                                         {"allowUnrestrictedTerminal", false},
                                                         {"allowUnrestrictedGit", false},
                                                         {"browserMode", "personal"},
                                                         {"browserProfileId", " New "},
                                                         {"computerUseMode", "turbo"},
                                                         {"computerUseBackend", "legacy"},
                                                         {"desktopCaptureBackend", "portable"},
                                                         {"desktopSemanticReconcileMs", 1},
                                                         {"desktopVisualFps", 61},
                                                         {"computerUseTargetFps", 20},
                                                         {"oculonMaxIterations", 7},
                                                         {"oculonActionDelayMs", -3}});
  ASSERT_TRUE(out.ok()) << out.error();
  const Json& s = *out;
  EXPECT_EQ(s["allowLiveDesktopInput"], false);
  EXPECT_EQ(s["allowUnrestrictedTerminal"], false);
  EXPECT_EQ(s["allowUnrestrictedGit"], false);
  EXPECT_EQ(s["browserMode"], "user-chrome");
  EXPECT_EQ(s["browserProfileId"], "new");
  EXPECT_TRUE(s["browserCdpEndpoint"].is_null());
  EXPECT_EQ(s["computerUseMode"], "turbo");
  EXPECT_EQ(s["computerUseBackend"], "legacy");
  EXPECT_EQ(s["desktopCaptureBackend"], "portable");
  EXPECT_EQ(s["desktopSemanticReconcileMs"], 50);
  EXPECT_EQ(s["desktopVisualFps"], 60);
  EXPECT_EQ(s["computerUseTargetFps"], 20);
  EXPECT_EQ(s["oculonMaxIterations"], 7);
  EXPECT_EQ(s["oculonActionDelayMs"], 0);
  EXPECT_EQ(s["status"], "active");
  EXPECT_EQ(s.size(), 26u);
  EXPECT_EQ(stored_session("w-g"), s);
  ASSERT_EQ(worker_events().size(), events_before + 1);
  EXPECT_EQ(worker_events().back(), s);

  // The old ids first, then the new worker's own one; each id's Chrome before its bridge.
  EXPECT_EQ(*stops.seen,
            (std::vector<std::string>{"auto:work::b1::w-g", "bridge:work::b1::w-g", "auto:new", "bridge:new"}));
}

TEST_F(WorkerLifecycle, GuardrailsUpdateIgnoresValuesItDoesNotAccept) {
  Json session = start("w-ignore", {{"browserProfileId", "work"}});
  // An unusable value leaves the stored member alone, where a start would put in a default: the
  // mode 5 changes nothing here, while 3 at the start gives stealth-headless. The words are
  // matched with their case, so LEGACY and Auto are not recognised, and the profile "!!!"
  // normalises to nothing.
  const auto out = call("worker.guardrails.update", Json{{"workerId", "w-ignore"},
                                                         {"allowLiveDesktopInput", "false"},
                                                         {"allowUnrestrictedGit", 0},
                                                         {"browserMode", 5},
                                                         {"browserProfileId", "!!!"},
                                                         {"computerUseMode", "fast"},
                                                         {"computerUseBackend", "LEGACY"},
                                                         {"desktopCaptureBackend", "Auto"},
                                                         {"desktopVisualFps", 12.5},
                                                         {"computerUseTargetFps", "20"},
                                                         {"oculonMaxIterations", nullptr}});
  ASSERT_TRUE(out.ok()) << out.error();
  // Apart from the heartbeat the session must be the one from the start, so a single accepted
  // value would show up here.
  session["lastHeartbeatAt"] = (*out)["lastHeartbeatAt"];
  EXPECT_EQ(*out, session);
}

TEST_F(WorkerLifecycle, GuardrailsUpdateBrowserNullsAndEndpoint) {
  struct Case {
    const char* name;
    Json payload;
    Json mode;
    Json profile;
    bool stops;
  };
  // A null mode takes the profile with it, but the profile is applied after the mode, so one sent
  // in the same payload survives as other. Sending the stored mode again, even with blanks around
  // it, is no change and leaves the browser running.
  const Case cases[] = {
      {"null mode clears the profile too", {{"browserMode", nullptr}}, nullptr, nullptr, true},
      {"null mode, then a profile", {{"browserMode", nullptr}, {"browserProfileId", "Other"}}, nullptr, "other", true},
      {"null profile", {{"browserProfileId", nullptr}}, "stealth-headless", nullptr, true},
      {"same mode again", {{"browserMode", " stealth-headless "}}, "stealth-headless", "work", false},
      {"stored endpoint is always cleared", {{"keepEndpoint", true}}, "stealth-headless", "work", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json session = start("w-null", {{"browserProfileId", "work"}});
    // keepEndpoint is a marker for this loop, asking for a stored endpoint before the update.
    // Clearing that endpoint is itself a browser change, so the bridge is ended although mode and
    // profile stay the same.
    if (json_member(c.payload, "keepEndpoint") != nullptr) {
      session["browserCdpEndpoint"] = "ws://127.0.0.1:9222";
      store_session("w-null", session);
    }
    BrowserStops stops;
    stops.bridge("work::b1::w-null");
    Json payload = c.payload;
    payload["workerId"] = "w-null";
    const auto out = call("worker.guardrails.update", payload);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ((*out)["browserMode"], c.mode);
    EXPECT_EQ((*out)["browserProfileId"], c.profile);
    EXPECT_TRUE((*out)["browserCdpEndpoint"].is_null());
    EXPECT_EQ(!stops.seen->empty(), c.stops);
    // Some rows leave the bridge running. It is ended here so that the next row can register the
    // same id.
    browser::stop_browser("work::b1::w-null");
  }
}

TEST_F(WorkerLifecycle, TurningLiveInputOnPassesThePermissionGateFirst) {
  struct Case {
    const char* state;
    const char* error;
  };
  // A state that is neither granted, denied nor prompt refuses as well, with an error of its own,
  // so a mistyped state does not open the gate.
  const Case cases[] = {
      {"denied", "Desktop input is denied in desktop permissions."},
      {"prompt", "Desktop input is set to Ask first. Grant the permission in Settings before retrying."},
      {"maybe", "Desktop input is not configured with a valid desktop permission state."},
  };
  start("w-gate");
  const std::string before = slurp(session_file("w-gate"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    permission("desktopInput", c.state);
    // Two commands can switch live input on, and both have to meet the same gate and give the same
    // text.
    for (const auto& [command, payload] :
         {std::pair{"worker.guardrails.update", Json{{"workerId", "w-gate"}, {"allowLiveDesktopInput", true}}},
          std::pair{"worker.input.takeover", Json{{"workerId", "w-gate"}, {"enabled", true}}}}) {
      SCOPED_TRACE(command);
      const auto out = call(command, payload);
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
    }
  }
  // The file is the same to the byte, so a refused call does not even refresh the heartbeat.
  EXPECT_EQ(slurp(session_file("w-gate")), before);
  EXPECT_EQ(worker_events().size(), 1u);
  EXPECT_EQ(log_messages("w-gate"), std::vector<std::string>{"Worker session started"});

  // Global auto-approve lets it through whatever the group says.
  settings({{"globalAutoApprove", true}});
  // The group still holds maybe from the last row, so auto-approve gets past an unrecognised state
  // as well as a denied one.
  ASSERT_TRUE(call("worker.input.takeover", Json{{"workerId", "w-gate"}, {"enabled", true}}).ok());
}

TEST_F(WorkerLifecycle, TakeoverSetsLiveInputFromJsonTrueOnly) {
  // The defaults would start the worker with live input on, and then the first row would change
  // nothing.
  settings({{"workerFullDesktopAccess", false}});
  start("w-take");
  struct Case {
    Json enabled;  // null: not sent
    bool expected;
    const char* message;
  };
  const Case on = {true, true, "Enabled live desktop input"};
  // Each off row follows an on row, so its false is a real change and not left over from the row
  // before. The text "true", an absent key and the number 1 all switch input off.
  const Case cases[] = {on, {"true", false, "Disabled live desktop input"},
                        on, {nullptr, false, "Disabled live desktop input"},
                        on, {1, false, "Disabled live desktop input"}};
  std::vector<std::string> expected_log = {"Worker session started"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled.dump());
    Json payload = {{"workerId", "w-take"}};
    if (!c.enabled.is_null()) payload["enabled"] = c.enabled;
    const auto out = call("worker.input.takeover", payload);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, (Json{{"ok", true}}));
    const Json stored = stored_session("w-take");
    EXPECT_EQ(stored["allowLiveDesktopInput"], c.expected);
    EXPECT_EQ(worker_events().back(), stored);
    expected_log.push_back(c.message);
  }
  EXPECT_EQ(log_messages("w-take"), expected_log);
  // One event from the start and one from each of the six takeovers, seven in all.
  EXPECT_EQ(worker_events().size(), 1u + std::size(cases));

  const auto missing = call("worker.input.takeover", Json{{"workerId", "w-nobody"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Worker session w-nobody not found");
}

TEST_F(WorkerLifecycle, TakeoverOffNeverAsksTheGate) {
  start("w-off");
  permission("desktopInput", "denied");
  ASSERT_TRUE(call("worker.input.takeover", Json{{"workerId", "w-off"}, {"enabled", false}}).ok());
  // Input is already off by now, so this also covers an update that sets the value it finds, again
  // with the group denied.
  ASSERT_TRUE(call("worker.guardrails.update", Json{{"workerId", "w-off"}, {"allowLiveDesktopInput", false}}).ok());
  EXPECT_EQ(stored_session("w-off")["allowLiveDesktopInput"], false);
}

TEST_F(WorkerLifecycle, ScreenSubscribeAsksTheGateThenTheCapture) {
  auto platform = std::make_shared<desktop::FakeDesktopPlatform>();
  auto backend = std::make_shared<desktop::FakeDesktopBackend>();
  // The screen command gets its desktop runtime from the app's state, so the fake one has to be
  // placed there before the first call.
  app.state().manage(desktop::DesktopRuntime::create(backend, backend, platform));
  struct Case {
    const char* state;
    bool auto_approve;
    const char* error;  // nullptr: a frame is saved
  };
  // The first and third rows share the state denied and differ in auto-approve alone: without it
  // the call is refused, with it a frame is saved.
  const Case cases[] = {
      {"denied", false, "Screen capture is denied in desktop permissions."},
      {"prompt", false, "Screen capture is set to Ask first. Grant the permission in Settings before retrying."},
      {"denied", true, nullptr},
      // A worker that was never started may still ask for a frame.
      {"granted", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.auto_approve ? " auto" : ""));
    settings({{"globalAutoApprove", c.auto_approve}});
    permission("screenshot", c.state);
    const auto out = call("worker.screen.subscribe", Json{{"workerId", "w-never-started"}});
    if (c.error != nullptr) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ((*out)["workerId"], "w-never-started");
    const std::filesystem::path frame = (*out)["framePath"].get<std::string>();
    // The path in the answer has to lie directly in worker-screens and name a file that really
    // exists there.
    EXPECT_EQ(frame.parent_path(), runtime / "worker-screens");
    EXPECT_TRUE(std::filesystem::is_regular_file(frame));
  }
  // The group is still granted from the last row, so this error comes from the capture behind the
  // gate.
  platform->fail_with("no X11 display: DISPLAY is not set");
  const auto failed = call("worker.screen.subscribe", Json{{"workerId", "w-never-started"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to enumerate monitors: no X11 display: DISPLAY is not set");
  // Asking for frames does not bring a session into being for a worker that was never started.
  EXPECT_FALSE(std::filesystem::exists(runtime / "worker-sessions/w-never-started.json"));
}

}  // namespace
}  // namespace velkor::router
