/*
 * Drives the desktop command bridge through its two entry points, the command call and the worker
 * tool, over a real runtime with a fake backend and a fake shell. A test plants a handler on the
 * fake, sends JSON under a command name, then checks the JSON answer and the events and window
 * operations the shell recorded. A request that is refused or fails still gives an ok result with
 * the error inside its JSON, whereas an unknown name makes the call itself fail. The app must hold
 * the runtime, and the runtime must be started, before gated commands reach the fake.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/desktop_texts.h"
#include "desktop/fake_desktop.h"
#include "desktop/zizudi_commands.h"
#include "desktop/zizudi_write.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::desktop {
namespace {

const Json kClock = {{"eventSeq", 3}, {"semanticRevision", 1}, {"frameId", 3}};
const Json kAction = {{"kind", "typeText"}, {"text", "hi"}};

// Built anew on each call, so a test may erase the owner or add a member without touching
// another's copy.
Json transaction_json() {
  return Json{{"id", "t1"},
              {"ownerWorkerId", "w1"},
              {"scope", Json::object()},
              {"observedClock", kClock},
              {"readSet", Json::array()},
              {"steps", Json::array()},
              {"timeoutMs", 1000},
              {"onMismatch", "abort"}};
}

// The frame number goes into the clock and the change alike, so deltas for different frames give
// different texts and a mix-up would show.
DesktopStateDelta delta_at(std::uint64_t frame) {
  DesktopStateDelta delta;
  delta.clock = DesktopClock{frame, 1, frame};
  delta.visual_changes.push_back(DesktopVisualChange{"monitor:0", frame, {DesktopRect{0, 0, 640, 400}}, std::nullopt});
  return delta;
}

// Both flags are set, retryable and in need of elevation. The second makes the bridge raise an
// event, and the first is copied into it.
DesktopError elevated(std::string message) {
  return DesktopError{std::move(message), true, true, DesktopErrorCode::kPermissionDenied};
}

class DesktopBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state().manage(runtime);
    // A fixed start time lets the health test compare the whole answer, startedAt included.
    runtime->start(1'700'000'000'000);
  }

  // An ok result means that the name was known, not that the request succeeded. A failed call is
  // recorded and yields null, so the test goes on without reading a missing value.
  Json answer(std::string_view name, const Json& payload) {
    auto result = desktop_runtime_command(app, name, payload);
    EXPECT_TRUE(result.ok()) << name << ": " << result.error();
    return result.ok() ? *result : Json();
  }
  // The default w9 differs from the w1 of transaction_json, so an owner filled in by the bridge
  // can be told from one sent along.
  Json tool(std::string_view name, const Json& args, const std::string& worker = "w9") {
    auto result = desktop_runtime_worker_tool(app, worker, name, args);
    EXPECT_TRUE(result.ok()) << name << ": " << result.error();
    return result.ok() ? *result : Json();
  }
  // Reads the emitted text and not a parsed value, because the order of the keys is part of what
  // the tests compare.
  std::vector<std::string> delta_texts() const {
    std::vector<std::string> out;
    for (const auto& [event, text] : shell->event_texts()) {
      if (event == texts::kLiveDeltaEvent) out.push_back(text);
    }
    return out;
  }
  std::vector<Json> elevation_events() const {
    std::vector<Json> out;
    for (const auto& [event, payload] : shell->events()) {
      if (event == texts::kElevationRequiredEvent) out.push_back(payload);
    }
    return out;
  }
  void add_overlay(const char* label, bool visible) {
    app::WindowState state;
    state.label = label;
    state.visible = visible;
    shell->add_window(state);
  }

  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  std::shared_ptr<FakeDesktopBackend> fake = std::make_shared<FakeDesktopBackend>();
  std::shared_ptr<DesktopRuntime> runtime = DesktopRuntime::create(std::make_shared<LegacyDesktopBackend>(), fake);
};

TEST_F(DesktopBridge, ObserveAlwaysEmitsItsDeltaAsDeclaredOrderText) {
  fake->on_observe = [](ObserveRequest request) -> DesktopResult<DesktopObservation> {
    EXPECT_EQ(request.include_windows, false);
    return DesktopObservation{DesktopClock{0, 1, 0}, DesktopStateDelta{DesktopClock{0, 1, 0}}};
  };
  const Json value = answer("desktop.observe", {{"includeWindows", false}});
  EXPECT_EQ(value, to_json_value(DesktopObservation{DesktopClock{0, 1, 0}, DesktopStateDelta{DesktopClock{0, 1, 0}}}));
  // The delta carries no changes, just its clock, and is emitted all the same.
  ASSERT_EQ(delta_texts().size(), 1u);
  EXPECT_EQ(delta_texts()[0], to_declared_text(DesktopStateDelta{DesktopClock{0, 1, 0}}));
  EXPECT_EQ(delta_texts()[0].rfind("{\"clock\":", 0), 0u);
}

TEST_F(DesktopBridge, WatchEmitsOnlyWhenItHasADelta) {
  std::optional<DesktopStateDelta> next;
  // The handler reads next by reference: setting it below changes the second answer without a new
  // handler.
  fake->on_watch = [&](WatchRequest) -> DesktopResult<WatchResult> { return WatchResult{true, next, std::nullopt}; };
  EXPECT_EQ(answer("desktop.watch", {{"timeoutMs", 5}}), (Json{{"delta", nullptr}, {"error", nullptr}, {"ok", true}}));
  EXPECT_TRUE(delta_texts().empty());
  next = delta_at(7);
  EXPECT_EQ(answer("desktop.watch", Json::object())["delta"], to_json_value(*next));
  EXPECT_EQ(delta_texts(), std::vector<std::string>{to_declared_text(*next)});
}

TEST_F(DesktopBridge, ActEmitsItsDeltaAndElevationOnlyForAFailureThatNeedsIt) {
  // The owner id picks the outcome: a failure with or without need of elevation, a result with an
  // error inside, or a plain success with a delta.
  fake->on_execute = [](ActionRequest request) -> DesktopResult<ActionResult> {
    if (request.owner_worker_id == "elevate") return elevated("Run as administrator.");
    if (request.owner_worker_id == "plain") return not_supported("No.");
    ActionResult result{true, "Typed.", DesktopClock{4, 1, 4}, delta_at(4), std::nullopt};
    // An error inside a successful result raises no event.
    if (request.owner_worker_id == "inner") {
      result.delta.reset();
      result.error = DesktopErrorPayload{"permission_denied", "inner", true, true};
    }
    return result;
  };
  const Json ok = answer("desktop.act", {{"ownerWorkerId", "w1"}, {"action", kAction}});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["output"], "Typed.");
  EXPECT_EQ(delta_texts(), std::vector<std::string>{to_declared_text(delta_at(4))});

  const Json inner = answer("desktop.act", {{"ownerWorkerId", "inner"}, {"action", kAction}});
  EXPECT_EQ(inner["error"]["requiresElevation"], true);
  EXPECT_EQ(answer("desktop.act", {{"ownerWorkerId", "plain"}, {"action", kAction}}),
            not_supported("No.").to_response_value());
  EXPECT_TRUE(elevation_events().empty());

  EXPECT_EQ(answer("desktop.act", {{"ownerWorkerId", "elevate"}, {"action", kAction}}),
            elevated("Run as administrator.").to_response_value());
  EXPECT_EQ(
      elevation_events(),
      (std::vector<Json>{{{"message", "Run as administrator."}, {"retryable", true}, {"toolName", "desktop.act"}}}));
  // Still the one delta of the first call: the inner result had its delta taken out, and the two
  // failures carry none.
  EXPECT_EQ(delta_texts().size(), 1u);
}

TEST_F(DesktopBridge, TransactionEmitsDeltaThenElevationForAnErrorInItsResult) {
  bool fail = false;
  // The first call answers a result that holds an error, the second an error in place of a result;
  // both must raise the event.
  fake->on_transaction = [&](DesktopTransaction transaction) -> DesktopResult<TransactionResult> {
    EXPECT_EQ(transaction.id, "t1");
    if (fail) return elevated("Needs rights.");
    TransactionResult result;
    result.output = "Stopped.";
    result.delta = delta_at(2);
    // Unlike an action, a transaction raises the event for an error inside its result. Retryable
    // is false here and must reach the event unchanged.
    result.error = DesktopErrorPayload{"permission_denied", "Blocked by elevation.", false, true};
    return result;
  };
  const Json value = answer("desktop.transaction", transaction_json());
  EXPECT_EQ(value["completedStepCount"], 0);
  EXPECT_EQ(delta_texts(), std::vector<std::string>{to_declared_text(delta_at(2))});
  EXPECT_EQ(elevation_events(),
            (std::vector<Json>{
                {{"message", "Blocked by elevation."}, {"retryable", false}, {"toolName", "desktop.transaction"}}}));
  fail = true;
  EXPECT_EQ(answer("desktop.transaction", {{"transaction", transaction_json()}}),
            elevated("Needs rights.").to_response_value());
  EXPECT_EQ(elevation_events().size(), 2u);
  EXPECT_EQ(elevation_events()[1]["message"], "Needs rights.");
}

TEST_F(DesktopBridge, TheTransactionMemberIsReadWhenPresentWhateverItHolds) {
  int calls = 0;
  fake->on_transaction = [&](DesktopTransaction) -> DesktopResult<TransactionResult> {
    ++calls;
    return TransactionResult{};
  };
  answer("desktop.transaction", {{"transaction", transaction_json()}});
  answer("desktop.transaction", transaction_json());
  EXPECT_EQ(calls, 2);
  // A number, a string and a null each take the member's place while the top level stays complete.
  // Falling back to the top level would reach the handler and raise calls above 2.
  for (const Json& member : {Json(5), Json("t"), Json(nullptr)}) {
    Json payload = transaction_json();
    payload["transaction"] = member;  // beside a valid top level
    const Json value = answer("desktop.transaction", payload);
    EXPECT_EQ(value["error"]["code"], "invalid_request") << member;
    EXPECT_EQ(value["output"].get<std::string>().rfind("Invalid ZizuDI request: ", 0), 0u) << value;
  }
  EXPECT_EQ(calls, 2);
}

TEST_F(DesktopBridge, QueryAnswersAnArrayAndInspectANodeOrNull) {
  DesktopNode node;
  node.id = "n1";
  node.role = "button";
  fake->on_query = [&](QueryRequest) -> DesktopResult<std::vector<DesktopNode>> {
    return std::vector<DesktopNode>{node, node};
  };
  std::optional<DesktopNode> found;
  fake->on_inspect = [&](InspectRequest) -> DesktopResult<std::optional<DesktopNode>> { return found; };
  EXPECT_EQ(answer("desktop.query", {{"selector", Json::object()}}),
            Json::array({to_json_value(node), to_json_value(node)}));
  const Json target = {{"target", {{"nodeId", "n1"}}}};
  // Not finding the node is an answer, null, and not an error.
  EXPECT_EQ(answer("desktop.inspect", target), Json(nullptr));
  found = node;
  EXPECT_EQ(answer("desktop.inspect", target), to_json_value(node));
  EXPECT_TRUE(delta_texts().empty());
}

TEST_F(DesktopBridge, CapabilitiesAndHealthAnswerTheirRecords) {
  DesktopCapabilitySet set;
  set.platform = "linux";
  set.capture_window = true;
  fake->on_capabilities = [&] { return set; };
  // Neither command minds its payload: a string, which desktop.observe refuses, and a null, which
  // desktop.crop refuses, both pass here.
  EXPECT_EQ(answer("desktop.capabilities", Json("ignored")), to_json_value(set));
  EXPECT_EQ(answer("desktop.live.health", Json(nullptr)), (Json{{"activeBackend", "zizudi"},
                                                                {"message", texts::kZizuDiHealth},
                                                                {"running", true},
                                                                {"startedAt", 1'700'000'000'000ULL}}));
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(DesktopBridge, AnUnreadablePayloadIsRefusedBeforeTheRuntimeAndTheOverlays) {
  // A crop hides a visible overlay, so the empty operation list at the end proves that the payload
  // was refused first.
  add_overlay("screen-control-hud", true);
  // Each payload fails in its own way: a wrong JSON type, a missing selector, owner or transaction
  // field, 4294967296, which is one more than 32 unsigned bits hold, or 1.5 where a whole number
  // is needed.
  for (const auto& [name, payload] :
       std::vector<std::pair<std::string, Json>>{{"desktop.crop", Json(nullptr)},
                                                 {"desktop.crop", {{"maxWidth", 4294967296ULL}}},
                                                 {"desktop.observe", Json("x")},
                                                 {"desktop.watch", {{"timeoutMs", 1.5}}},
                                                 {"desktop.query", Json::object()},
                                                 {"desktop.inspect", Json::array()},
                                                 {"desktop.act", {{"action", kAction}}},
                                                 {"desktop.transaction", Json::object()}}) {
    const Json value = answer(name, payload);
    EXPECT_EQ(value["ok"], false) << name;
    EXPECT_EQ(value["error"]["code"], "invalid_request") << name;
    EXPECT_EQ(value["error"]["retryable"], false) << name;
    const std::string output = value["output"];
    EXPECT_EQ(output.rfind("Invalid ZizuDI request: ", 0), 0u) << output;
    // Longer than the bare prefix: the answer must also say what could not be read.
    EXPECT_GT(output.size(), std::string("Invalid ZizuDI request: ").size()) << name;
  }
  EXPECT_EQ(fake->calls(), 0);
  EXPECT_TRUE(shell->window_ops().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(DesktopBridge, ANameOutsideTheNineIsAnErrorText) {
  // Names match exactly: another case, a trailing space and an empty name are all refused, with
  // the same text from both entry points.
  for (const char* name : {"desktop.Act", "DESKTOP.OBSERVE", "desktop.act ", "desktop.listWindows", ""}) {
    const auto result = desktop_runtime_command(app, name, Json::object());
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), std::string("Unsupported ZizuDI command: ") + name);
    const auto tool_result = desktop_runtime_worker_tool(app, "w1", name, Json::object());
    ASSERT_FALSE(tool_result.ok()) << name;
    EXPECT_EQ(tool_result.error(), result.error());
  }
  EXPECT_EQ(fake->calls(), 0);
}

TEST_F(DesktopBridge, TheWorkerToolFillsInTheOwner) {
  std::vector<std::string> owners;
  fake->on_execute = [&](ActionRequest request) -> DesktopResult<ActionResult> {
    owners.push_back(request.owner_worker_id);
    return ActionResult{true, "ok"};
  };
  fake->on_transaction = [&](DesktopTransaction transaction) -> DesktopResult<TransactionResult> {
    owners.push_back(transaction.owner_worker_id);
    return TransactionResult{};
  };
  const Json act = {{"action", kAction}};
  EXPECT_EQ(tool("desktop.act", act)["ok"], true);
  Json given = act;
  given["ownerWorkerId"] = "other";
  tool("desktop.act", given);
  // An existing key of another type is kept, so the request does not read.
  given["ownerWorkerId"] = 5;
  EXPECT_EQ(tool("desktop.act", given)["error"]["code"], "invalid_request");
  EXPECT_EQ(act, (Json{{"action", kAction}}));  // the caller's arguments stay as they were

  // The transaction goes out in both forms without an owner. Wrapped, the owner is filled into the
  // inner object; bare, into the top level.
  Json inner = transaction_json();
  inner.erase("ownerWorkerId");
  tool("desktop.transaction", {{"transaction", inner}});
  tool("desktop.transaction", inner);
  // Filled in at the top level beside an inner object, the owner is missing inside it.
  const Json beside = tool("desktop.transaction", {{"transaction", 1}, {"id", "t1"}});
  EXPECT_EQ(beside["error"]["code"], "invalid_request");
  // Four calls reached a handler. The refused ones, with owner 5 and with a number in place of the
  // transaction, add nothing.
  EXPECT_EQ(owners, (std::vector<std::string>{"w9", "other", "w9", "w9"}));
  // Arguments that are not an object pass unchanged.
  EXPECT_EQ(tool("desktop.act", Json::array({"w1"}))["error"]["code"], "invalid_request");
}

TEST_F(DesktopBridge, ACropHidesOnlyTheVisibleHud) {
  add_overlay("screen-control-hud", true);
  // Already hidden, so the crop must neither hide it nor show it afterwards.
  add_overlay("screen-control-veil", false);
  fake->on_crop = [&](CropRequest) -> DesktopResult<VisualCrop> {
    // Checked inside the handler, while the picture is being taken; after the call the overlay is
    // back.
    EXPECT_FALSE(shell->window_state("screen-control-hud")->visible);
    return VisualCrop{"monitor:0", DesktopRect{0, 0, 2, 2}, "png", "AA==", 2, 2, 1};
  };
  EXPECT_EQ(answer("desktop.crop", Json::object())["monitorId"], "monitor:0");
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"hide screen-control-hud", "show screen-control-hud"}));
  EXPECT_FALSE(shell->window_state("screen-control-veil")->visible);
  // A failed crop shows the overlay again too.
  fake->on_crop = [](CropRequest) -> DesktopResult<VisualCrop> { return backend_unavailable("gone"); };
  EXPECT_EQ(answer("desktop.crop", Json::object())["error"]["code"], "backend_unavailable");
  // Without the show after a failure, one failed crop would leave the overlay hidden for good.
  EXPECT_TRUE(shell->window_state("screen-control-hud")->visible);
}

TEST_F(DesktopBridge, TwoCropsKeepTheHudHiddenUntilTheSecondEnds) {
  add_overlay("screen-control-hud", true);
  // The promises fix the order: both crops are inside the backend before the first may leave, and
  // the second leaves on its own signal.
  std::promise<void> both_in;
  std::shared_future<void> both_in_future = both_in.get_future().share();
  std::atomic<int> entered{0};
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();
  std::promise<void> release_second;
  std::shared_future<void> second_released = release_second.get_future().share();
  fake->on_crop = [&](CropRequest request) -> DesktopResult<VisualCrop> {
    // Whichever crop comes second gives the signal. The atomic increment returns 2 to one thread
    // alone, and set_value may be called just once.
    if (++entered == 2) both_in.set_value();
    (request.monitor_id == std::optional<std::string>("1") ? first_released : second_released).wait();
    return VisualCrop{};
  };
  std::thread first([&] { (void)desktop_runtime_command(app, "desktop.crop", {{"monitorId", "1"}}); });
  std::thread second([&] { (void)desktop_runtime_command(app, "desktop.crop", {{"monitorId", "2"}}); });
  both_in_future.wait();
  release_first.set_value();
  first.join();
  // The first crop has ended and the second is still running; showing the overlay now would put it
  // into the second picture.
  EXPECT_FALSE(shell->window_state("screen-control-hud")->visible);
  release_second.set_value();
  second.join();
  EXPECT_TRUE(shell->window_state("screen-control-hud")->visible);
  // Two crops, yet one hide and one show: the first in hides and the last out shows.
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"hide screen-control-hud", "show screen-control-hud"}));
}

// Stands outside the fixture, whose SetUp would already have started the runtime.
TEST(DesktopBridgeBeforeStart, GatedCommandsAnswerRuntimeStoppedWhileCapabilitiesAndHealthAnswer) {
  testing::TempDir tmp;
  auto shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  auto fake = std::make_shared<FakeDesktopBackend>();
  auto runtime = DesktopRuntime::create(std::make_shared<LegacyDesktopBackend>(), fake);
  app.state().manage(runtime);

  const auto observe = desktop_runtime_command(app, "desktop.observe", Json::object());
  ASSERT_TRUE(observe.ok());
  // The same text appears as output and as message. Retryable is true, for the command can be sent
  // again once the runtime has started.
  EXPECT_EQ(*observe, (Json{{"ok", false},
                            {"output", "Desktop runtime is not started."},
                            {"error",
                             {{"code", "runtime_stopped"},
                              {"message", "Desktop runtime is not started."},
                              {"retryable", true},
                              {"requiresElevation", false}}}}));
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(fake->calls(), 0);
  const auto health = desktop_runtime_command(app, "desktop.live.health", Json::object());
  EXPECT_EQ((*health)["running"], false);
  // Null, not 0, until a start has set a time.
  EXPECT_EQ((*health)["startedAt"], nullptr);
  EXPECT_TRUE(desktop_runtime_command(app, "desktop.capabilities", Json::object()).ok());
  // The one call comes from capabilities, which asks the backend even before the start; health
  // answers without it.
  EXPECT_EQ(fake->calls(), 1);

  runtime->start(1000);
  // Later starts, with or without a time, change nothing: the health answer keeps 1000 from the
  // first.
  runtime->start(2000);
  runtime->start();
  EXPECT_EQ((*desktop_runtime_command(app, "desktop.live.health", Json::object()))["startedAt"], 1000);
}

}  // namespace
}  // namespace velkor::desktop
