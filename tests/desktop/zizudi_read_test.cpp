// The reader tables: every case file under tests/desktop/cases/ holds cases of one group (value
// records, requests, actions and targets, transactions). An accepted case, written back through
// the records' field lists, must equal its expected form in both writings and read back to the
// same record; a refused case must name what failed (the error holds the case's text).
#include "desktop/zizudi_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop/zizudi_write.h"

namespace velkor::desktop {
namespace {

struct Written {
  Json value;
  std::string text;
  bool reads_back = false;  // the value writing read again gives an equal record
};

template <class T>
std::function<Result<Written>(const Json&)> reader_of(Result<T> (*read)(const Json&)) {
  return [read](const Json& input) -> Result<Written> {
    Result<T> record = read(input);
    if (!record.ok()) return err(record.error());
    Written out{to_json_value(*record), to_declared_text(*record)};
    Result<T> again = read(out.value);
    out.reads_back = again.ok() && *again == *record;
    return out;
  };
}

const std::map<std::string, std::function<Result<Written>(const Json&)>>& readers() {
  static const std::map<std::string, std::function<Result<Written>(const Json&)>> table = {
      {"DesktopClock", reader_of(&read_desktop_clock)},
      {"DesktopRect", reader_of(&read_desktop_rect)},
      {"DesktopPoint", reader_of(&read_desktop_point)},
      {"DesktopScope", reader_of(&read_desktop_scope)},
      {"DesktopSelector", reader_of(&read_desktop_selector)},
      {"DesktopTarget", reader_of(&read_desktop_target)},
      {"DesktopAction", reader_of(&read_desktop_action)},
      {"DesktopPredicate", reader_of(&read_desktop_predicate)},
      {"DesktopReadDependency", reader_of(&read_desktop_read_dependency)},
      {"DesktopTransactionStep", reader_of(&read_desktop_transaction_step)},
      {"DesktopTransaction", reader_of(&read_desktop_transaction)},
      {"ObserveRequest", reader_of(&read_observe_request)},
      {"QueryRequest", reader_of(&read_query_request)},
      {"InspectRequest", reader_of(&read_inspect_request)},
      {"CropRequest", reader_of(&read_crop_request)},
      {"WatchRequest", reader_of(&read_watch_request)},
      {"ActionRequest", reader_of(&read_action_request)},
  };
  return table;
}

struct Case {
  std::string group;
  std::string name;
  Json body;
};

// A failing case prints as its group and name, not as bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.group << ": " << c.name; }

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  for (const char* group : {"values", "requests", "actions_targets", "transactions"}) {
    std::ifstream in(std::filesystem::path(VELKOR_TESTS_DIR) / "desktop" / "cases" / (std::string(group) + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    Result<Json> parsed = parse_json(text.str());
    if (!parsed.ok() || !parsed->is_array()) {
      cases.push_back({group, "unreadable case file", Json::object()});
      continue;
    }
    for (const Json& body : *parsed) cases.push_back({group, body.value("name", std::string("unnamed")), body});
  }
  return cases;
}

class ZizuDiReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ZizuDiReaderTable, ReadsOrRefuses) {
  const Case& c = GetParam();
  ASSERT_TRUE(c.body.contains("reader") && c.body.contains("input")) << c.group << ": " << c.name;
  auto reader = readers().find(c.body["reader"].get<std::string>());
  ASSERT_NE(reader, readers().end()) << "unknown reader in " << c.name;
  Result<Written> got = reader->second(c.body["input"]);
  if (c.body.contains("expect")) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(json_same_document(got->value, c.body["expect"]))
        << "written " << dump_lossy(got->value) << "\nexpected " << dump_lossy(c.body["expect"]);
    Result<Json> text = parse_json(got->text);
    ASSERT_TRUE(text.ok()) << got->text;
    EXPECT_TRUE(json_same_document(*text, c.body["expect"])) << "declared text " << got->text;
    EXPECT_TRUE(got->reads_back) << "the written value does not read back to the same record";
  } else {
    ASSERT_TRUE(c.body.contains("error")) << c.name;
    ASSERT_FALSE(got.ok()) << "accepted as " << dump_lossy(got->value);
    EXPECT_NE(got.error().find(c.body["error"].get<std::string>()), std::string::npos)
        << "error: " << got.error() << "\nwanted: " << c.body["error"].get<std::string>();
  }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.group + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZizuDiReaderTable, ::testing::ValuesIn(load_cases()), case_name);

// A tag from the request is quoted in the refusal cut to 64 bytes and escaped, so the error text
// stays one short line whatever the request held.
TEST(ZizuDiReaders, RefusalOfALongTagIsCutAndEscaped) {
  Json action = {{"kind", std::string(200, 'x') + "\"\n"}};
  Result<DesktopAction> got = read_desktop_action(action);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("unknown variant \"" + std::string(64, 'x') + "...\""), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find('\n'), std::string::npos);
}

TEST(ZizuDiReaders, ValuesBuiltInMemoryReadLikeParsedOnes) {
  // A signed non-negative integer only arises from a value built in code (the bridge's fill-ins):
  // it reads as an unsigned integer; a signed negative one does not.
  Result<DesktopClock> clock = read_desktop_clock(Json::array({Json(std::int64_t{4}), 1u, 4u}));
  ASSERT_TRUE(clock.ok()) << clock.error();
  EXPECT_EQ(clock->event_seq, 4u);
  EXPECT_FALSE(read_desktop_clock(Json::array({Json(std::int64_t{-4}), 1u, 4u})).ok());
}

TEST(ZizuDiReaders, RequestsKeepTextsAsReceived) {
  Result<ActionRequest> got = read_action_request(
      Json{{"ownerWorkerId", " w1 "}, {"action", {{"kind", "keyChord"}, {"keys", {"Ctrl", " c"}}}}});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->owner_worker_id, " w1 ");
  const auto* chord = std::get_if<DesktopAction::KeyChord>(&got->action.variant);
  ASSERT_NE(chord, nullptr);
  EXPECT_EQ(chord->keys, (std::vector<std::string>{"Ctrl", " c"}));
}

}  // namespace
}  // namespace velkor::desktop
