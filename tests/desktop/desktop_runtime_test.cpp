/*
 * Drives the desktop runtime and its two backends through one helper that runs each gated
 * operation once and collects the errors in a fixed order. A runtime that has not been started
 * must refuse by itself without reaching a backend; once started, it passes the call to the
 * backend chosen by kind and hands back that backend's answer. The later tests put the real
 * backends behind a started runtime and compare the exact refusal at each position of the helper's
 * list, so that order is shared by the whole file.
 */
#include "desktop/desktop_runtime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/desktop_texts.h"
#include "desktop/fake_desktop.h"
#include "desktop/zizudi_backend.h"
#include "desktop/zizudi_read.h"

namespace velkor::desktop {
namespace {

const Json kRuntimeAction = {{"kind", "typeText"}, {"text", "hi"}};

// The reader's result is dereferenced unchecked, here and in the three builders below, so each
// literal must keep the fields its reader demands.
ActionRequest action_request() { return *read_action_request({{"ownerWorkerId", "w1"}, {"action", kRuntimeAction}}); }
DesktopTransaction transaction_request() {
  // The empty steps list is accepted by the reader and refused only later, by the backend, which
  // one of the tests below relies on.
  return *read_desktop_transaction({{"id", "t1"},
                                    {"ownerWorkerId", "w1"},
                                    {"scope", Json::object()},
                                    {"observedClock", {{"eventSeq", 0}, {"semanticRevision", 1}, {"frameId", 0}}},
                                    {"readSet", Json::array()},
                                    {"steps", Json::array()},
                                    {"timeoutMs", 10},
                                    {"onMismatch", "abort"}});
}
QueryRequest query_request() { return *read_query_request({{"selector", Json::object()}}); }
InspectRequest inspect_request() { return *read_inspect_request({{"target", {{"nodeId", "n1"}}}}); }

// The seven gated operations, each run once on the runtime; the answers' errors in order.
std::vector<std::optional<DesktopError>> run_all(const DesktopRuntime& runtime, DesktopBackendKind kind) {
  // Positions matter to the callers: 0 observe, 1 query, 2 inspect, 3 crop, 4 execute, 5
  // transaction, 6 watch. Moving a call here shifts the expected texts in the tests that index the
  // result.
  std::vector<std::optional<DesktopError>> out;
  // The lambda is generic so that one body can take the results of operations with different
  // answer types; it needs just ok() and error(). A success is kept as an empty optional, so the
  // list has seven entries either way.
  const auto keep = [&](const auto& result) {
    out.push_back(result.ok() ? std::nullopt : std::optional<DesktopError>(result.error()));
  };
  keep(runtime.observe(kind, ObserveRequest{}));
  keep(runtime.query(kind, query_request()));
  keep(runtime.inspect(kind, inspect_request()));
  keep(runtime.crop(kind, CropRequest{}));
  keep(runtime.execute(kind, action_request()));
  keep(runtime.transaction(kind, transaction_request()));
  keep(runtime.watch(kind, WatchRequest{}));
  return out;
}

TEST(DesktopRuntime, BeforeTheStartEveryGatedOperationAnswersRuntimeStopped) {
  // One fake fills both backend slots, so its single counter covers both kinds: fourteen attempts
  // must leave it at 0.
  auto fake = std::make_shared<FakeDesktopBackend>();
  const auto runtime = DesktopRuntime::create(fake, fake);
  for (const auto kind : {DesktopBackendKind::kLegacy, DesktopBackendKind::kZizuDi}) {
    for (const auto& error : run_all(*runtime, kind)) {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error,
                (DesktopError{"Desktop runtime is not started.", true, false, DesktopErrorCode::kRuntimeStopped}));
    }
  }
  EXPECT_EQ(fake->calls(), 0);
  // Health is not gated: it answers before the start too, with running false and no start time.
  const auto health = runtime->health(DesktopBackendKind::kZizuDi);
  EXPECT_FALSE(health.running);
  EXPECT_EQ(health.started_at, std::nullopt);
}

TEST(DesktopRuntime, AfterTheStartTheChosenBackendAnswersUnchanged) {
  auto legacy = std::make_shared<FakeDesktopBackend>();
  auto zizudi = std::make_shared<FakeDesktopBackend>();
  const auto runtime = DesktopRuntime::create(legacy, zizudi);
  // Taken before start() and in milliseconds since the epoch, the unit of started_at, so it is a
  // lower bound for the recorded start.
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  runtime->start();
  for (const auto& error : run_all(*runtime, DesktopBackendKind::kZizuDi)) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, DesktopErrorCode::kNotSupported);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. The prefix shows that the text came from the backend and not from the runtime.
    EXPECT_EQ(error->message.rfind("fake backend: ", 0), 0u) << error->message;
  }
  // Seven calls on the chosen backend and none on the other show that the kind alone decides where
  // an operation goes.
  EXPECT_EQ(zizudi->calls(), 7);
  EXPECT_EQ(legacy->calls(), 0);

  const auto health = runtime->health(DesktopBackendKind::kZizuDi);
  EXPECT_TRUE(health.running);
  EXPECT_EQ(health.active_backend, "zizudi");
  EXPECT_EQ(health.message, std::string(texts::kZizuDiHealth));
  ASSERT_TRUE(health.started_at);
  EXPECT_GE(*health.started_at, static_cast<std::uint64_t>(before));
  const auto legacy_health = runtime->health(DesktopBackendKind::kLegacy);
  EXPECT_EQ(legacy_health.active_backend, "legacy");
  EXPECT_EQ(legacy_health.message, std::string(texts::kLegacyHealth));
}

TEST(DesktopBackends, TheLegacyBackendRefusesAllButItsCapabilities) {
  LegacyDesktopBackend legacy;
  const auto set = legacy.capabilities();
  EXPECT_EQ(set.platform, "linux");
  EXPECT_TRUE(set.capture_monitor && set.physical_pointer && set.physical_keyboard && set.relative_pointer);
  // The flags are joined by OR under EXPECT_FALSE, so a single true one fails the check.
  EXPECT_FALSE(set.capture_window || set.capture_dirty_regions || set.semantic_tree || set.semantic_events ||
               set.semantic_actions || set.secure_desktop);

  auto runtime =
      DesktopRuntime::create(std::make_shared<LegacyDesktopBackend>(), std::make_shared<LegacyDesktopBackend>());
  // Without the start, the runtime would answer that it is stopped and the backend's own texts
  // would never be seen.
  runtime->start(1);
  // Listed in the order of run_all, since text i is compared with error i.
  const std::vector<std::string_view> texts = {texts::kLegacyObserve, texts::kLegacyQuery,   texts::kLegacyInspect,
                                               texts::kLegacyCrop,    texts::kLegacyExecute, texts::kLegacyTransaction,
                                               texts::kLegacyWatch};
  const auto errors = run_all(*runtime, DesktopBackendKind::kLegacy);
  // The sizes must agree before the loop uses one index for both lists.
  ASSERT_EQ(errors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(errors[i]);
    EXPECT_EQ(*errors[i], not_supported(std::string(texts[i])));
  }
}

TEST(DesktopBackends, TheZizuDiFrameRefusesSemanticsAndReportsThePlatformsReason) {
  // The test keeps its own pointer to the platform, so it can make it fail after the backend has
  // been built and can read its input log at the end.
  auto platform = std::make_shared<FakeDesktopPlatform>();
  auto backend = std::make_shared<ZizuDiBackend>(platform);
  const auto set = backend->capabilities();
  EXPECT_EQ(set.platform, "linux");
  EXPECT_TRUE(set.capture_monitor && set.capture_window && set.physical_pointer && set.physical_keyboard &&
              set.relative_pointer);
  EXPECT_FALSE(set.capture_dirty_regions || set.semantic_tree || set.semantic_events || set.semantic_actions ||
               set.secure_desktop);

  // From here on this reason is what the platform reports. The backend places it between a prefix
  // naming the step that failed and a hint about X11, so one reason yields three different
  // messages below.
  platform->fail_with("no X11 display: DISPLAY is not set");
  auto runtime = DesktopRuntime::create(std::make_shared<LegacyDesktopBackend>(), backend);
  runtime->start(1);
  const auto errors = run_all(*runtime, DesktopBackendKind::kZizuDi);
  // Query and inspect answer not_supported even though the display is failing too: the missing
  // feature is reported, not the broken platform.
  EXPECT_EQ(*errors[1], not_supported(std::string(texts::kSemanticQuery)));
  EXPECT_EQ(*errors[2], not_supported(std::string(texts::kSemanticInspect)));
  const std::string capture =
      "Linux screen capture failed: no X11 display: DISPLAY is not set. Desktop control needs an X11 display: run "
      "the host in an X11 session, or set DISPLAY for XWayland.";
  const std::string input =
      "Could not initialize Linux input simulation: no X11 display: DISPLAY is not set. Desktop control needs an X11 "
      "display: run the host in an X11 session, or set DISPLAY for XWayland.";
  // An observation lists the windows first, so the window list's failure is what it answers.
  const std::string window_list =
      "Enumerating Linux windows through the X11 display failed: no X11 display: DISPLAY is not set. Desktop control "
      "needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland.";
  EXPECT_EQ(*errors[0], backend_unavailable(window_list));
  // Crop (3) and watch (6) both need a capture and so share its message.
  for (const std::size_t i : {3u, 6u}) EXPECT_EQ(*errors[i], backend_unavailable(capture)) << i;
  // Typing text needs the input side, so execute reports that input could not be initialized.
  EXPECT_EQ(*errors[4], backend_unavailable(input));
  // A transaction's shape is checked before anything else: this one has no steps.
  EXPECT_EQ(*errors[5], invalid_request(std::string(texts::kTransactionNoSteps)));
  // The typeText action was refused before any input reached the platform.
  EXPECT_TRUE(platform->input_log().empty());
}

}  // namespace
}  // namespace velkor::desktop
