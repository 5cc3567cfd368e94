// A bounded run of random inputs through every reader: no crash, no escaped exception, and every
// accepted record writes in both writings and reads back to itself. The inputs lean on the real
// keys and tags so that deep paths are reached, with every JSON kind in every place.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop/zizudi_read.h"
#include "desktop/zizudi_write.h"

namespace velkor::desktop {
namespace {

// With 17 readers this makes 25,500 inputs in all.
constexpr int kRunsPerReader = 1500;
// From this depth on only plain values are made, which guarantees that the recursion ends.
constexpr int kMaxDepth = 6;

// The member names that random objects draw from. Entirely random names would hardly ever hit a
// field a reader looks for. "monitor_id" and "Kind" are near misses of "monitorId" and "kind", so
// the readers also meet keys that only look right.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = {"kind",
                                               "eventSeq",
                                               "semanticRevision",
                                               "frameId",
                                               "left",
                                               "top",
                                               "width",
                                               "height",
                                               "x",
                                               "y",
                                               "windowId",
                                               "monitorId",
                                               "processName",
                                               "role",
                                               "name",
                                               "automationId",
                                               "className",
                                               "visible",
                                               "enabled",
                                               "nodeId",
                                               "expectedNodeRevision",
                                               "expectedFingerprint",
                                               "selector",
                                               "requireUnique",
                                               "target",
                                               "value",
                                               "desired",
                                               "horizontal",
                                               "vertical",
                                               "point",
                                               "button",
                                               "count",
                                               "text",
                                               "keys",
                                               "key",
                                               "state",
                                               "dx",
                                               "dy",
                                               "property",
                                               "equals",
                                               "contains",
                                               "rect",
                                               "afterFrameId",
                                               "nodeRevision",
                                               "fingerprint",
                                               "windowRevision",
                                               "visualHash",
                                               "action",
                                               "predicate",
                                               "timeoutMs",
                                               "id",
                                               "ownerWorkerId",
                                               "scope",
                                               "observedClock",
                                               "readSet",
                                               "steps",
                                               "onMismatch",
                                               "sinceClock",
                                               "includeWindows",
                                               "includeNodes",
                                               "includeVisual",
                                               "limit",
                                               "depth",
                                               "format",
                                               "maxWidth",
                                               "maxHeight",
                                               "monitor_id",
                                               "Kind"};
  return all;
}

// The words used for string values and for "kind". The action and predicate kinds come from the
// shared lists, so a kind added there is tried here without a change. "Click" with a capital and
// the empty string are mixed in as near misses.
const std::vector<std::string>& tags() {
  // The list is built once, on the first call, and callers get a reference to that same list.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out = {"Click", "", "action", "await", "verify", "node", "window", "region"};
    for (auto k : kDesktopActionKinds) out.emplace_back(k);
    for (auto k : kDesktopPredicateKinds) out.emplace_back(k);
    return out;
  }();
  return all;
}

// Makes random JSON from a fixed seed, so a failing run can be repeated. The numbers of mt19937
// are the same everywhere, but those of uniform_int_distribution may differ between standard
// libraries, so the inputs can differ too.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Json value(int depth) {
    // Choices 0 to 7 are plain values and 8 to 10 are containers. At the greatest depth only the
    // first eight can be drawn; above it an object is twice as likely as an array.
    switch (pick(depth >= kMaxDepth ? 8 : 11)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        // One time in five this is the largest 64-bit value, to reach the edge of the number
        // checks; otherwise it is a small number from 0 to 299.
        return static_cast<std::uint64_t>(pick(5) == 0 ? std::numeric_limits<std::uint64_t>::max() : pick(300));
      case 3:
        return -static_cast<std::int64_t>(pick(10) + 1);
      case 4:
        // 1e3 is a whole number held as floating point, so the readers meet that mixture as well
        // as a real fraction.
        return pick(2) == 0 ? 1.5 : 1e3;
      case 5:
        return tags()[pick(tags().size())];
      case 6:
        // The bytes FF and FE never occur in UTF-8, so this string tests how invalid text is
        // handled when reading and writing.
        return std::string("\xFF\xFE text");
      case 7:
        // 2^32 or 2^32 + 1, the first values that no longer fit in 32 bits.
        return static_cast<std::uint64_t>(4294967296ull + pick(2));
      case 8:
      case 9: {
        Json object = Json::object();
        const std::size_t members = pick(9);
        // A name that is drawn twice overwrites its earlier value, so the object can have fewer
        // members than drawn.
        for (std::size_t i = 0; i < members; ++i) object[keys()[pick(keys().size())]] = value(depth + 1);
        // About half of the objects get a "kind" from the tag list, replacing any drawn before.
        // Without this few inputs would get past the check of the kind.
        if (pick(2) == 0) object["kind"] = tags()[pick(tags().size())];
        return object;
      }
      default: {
        Json array = Json::array();
        const std::size_t elements = pick(10);
        for (std::size_t i = 0; i < elements; ++i) array.push_back(value(depth + 1));
        return array;
      }
    }
  }

 private:
  // The upper bound is inclusive, hence n - 1. The argument must not be 0, since the subtraction
  // would wrap round to the largest value; the callers here pass at least 2.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

// Turns a reader of any record type into a check of one common form, so that the different readers
// fit in one list. The counter is held by pointer and must outlive the returned function.
template <class T>
std::function<void(const Json&)> check_of(Result<T> (*read)(const Json&), int* accepted) {
  return [read, accepted](const Json& input) {
    Result<T> record = read(input);
    if (!record.ok()) {
      // Refusing is a normal outcome for random input, but it must come with a message.
      EXPECT_FALSE(record.error().empty());
      return;
    }
    ++*accepted;
    // The two writings are held to different rules: the declared text only has to parse as JSON,
    // while the value has to read back to an equal record.
    const Json value = to_json_value(*record);
    const std::string text = to_declared_text(*record);
    EXPECT_TRUE(parse_json(text).ok()) << text;
    Result<T> again = read(value);
    // The comparison is skipped if the second read failed, so there is always a record to compare.
    // The input is printed with dump_lossy because it may contain the invalid bytes.
    EXPECT_TRUE(again.ok() && *again == *record) << dump_lossy(input);
  };
}

TEST(ZizuDiRandomInput, EveryReaderSurvivesAndRoundTrips) {
  // One counter for the whole run: it is the sum over the readers and does not show how many
  // inputs each one accepted.
  int accepted = 0;
  const std::vector<std::function<void(const Json&)>> checks = {
      check_of(&read_desktop_clock, &accepted),
      check_of(&read_desktop_rect, &accepted),
      check_of(&read_desktop_point, &accepted),
      check_of(&read_desktop_scope, &accepted),
      check_of(&read_desktop_selector, &accepted),
      check_of(&read_desktop_target, &accepted),
      check_of(&read_desktop_action, &accepted),
      check_of(&read_desktop_predicate, &accepted),
      check_of(&read_desktop_read_dependency, &accepted),
      check_of(&read_desktop_transaction_step, &accepted),
      check_of(&read_desktop_transaction, &accepted),
      check_of(&read_observe_request, &accepted),
      check_of(&read_query_request, &accepted),
      check_of(&read_inspect_request, &accepted),
      check_of(&read_crop_request, &accepted),
      check_of(&read_watch_request, &accepted),
      check_of(&read_action_request, &accepted),
  };
  // One generator serves the whole list in turn, so adding or moving a reader changes the inputs
  // of the readers after it.
  Generator gen(20261214);
  for (const auto& check : checks) {
    for (int i = 0; i < kRunsPerReader; ++i) {
      const Json input = gen.value(0);
      // An exception that gets out of a reader or writer is reported as a failure of this test.
      EXPECT_NO_THROW(check(input));
      // Stops at the first failing input, so the report shows that one instead of thousands that
      // follow from the same cause.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The run is only worth something if some random inputs were accepted too.
  EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace velkor::desktop
