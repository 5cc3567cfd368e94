/*
 * Table-driven checks of how raw text becomes browser modes, session ids and profile ids, and of
 * how a worker's JSON settings combine those into session ids. The first tests pin down the
 * single-value rules for trimming, letter case and blank input. The worker tests build on them,
 * since a worker's id joins a profile, a board and the worker, and the cleanup list gathers the
 * ids built that way. Each row is independent and no state is shared between tests.
 */
#include "browser/session_ids.h"

#include <gtest/gtest.h>

namespace velkor::browser {
namespace {

using Opt = std::optional<std::string>;

// Quotes a present value so that a failure message tells an empty string from an absent one.
std::string show(const Opt& v) { return v ? "\"" + *v + "\"" : "(absent)"; }

// Absent input stays absent, while blank or unrecognised text becomes "stealth-headless". Matching
// ignores surrounding white space and ASCII case, so " Personal " is read as "personal" and gives
// "user-chrome".
TEST(BrowserMode, Normalisation) {
  const std::pair<Opt, Opt> cases[] = {
      {std::nullopt, std::nullopt},
      {" Personal ", "user-chrome"},
      {"personal", "user-chrome"},
      {"USER-BROWSER", "user-chrome"},
      {"user-chrome", "user-chrome"},
      {"\xC2\xA0user-chrome\xE3\x80\x80", "user-chrome"},  // Unicode white space around it
      {"", "stealth-headless"},
      {"   ", "stealth-headless"},
      {"chrome", "stealth-headless"},
      {"stealth-visible", "stealth-headless"},
      {"Headed", "stealth-headless"},
      {"headless", "stealth-headless"},
      {"nodriver", "stealth-headless"},
      {"stealth", "stealth-headless"},
      {"sandbox", "stealth-headless"},
      {"stealth-headless", "stealth-headless"},
      {"user chrome", "stealth-headless"},
      // Folding is ASCII only: a dotted capital I is not an "i".
      {"\xC4\xB0"
       "ndeed",
       "stealth-headless"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_browser_mode_for_runtime(in), out) << show(in);
}

// Only the ends are trimmed: the space inside "a b", the case of "Default" and the "::" separators
// all survive. Trimming covers Unicode white space, as in the blank row that ends in a line
// separator.
TEST(BrowserSessionId, Normalisation) {
  const std::pair<Opt, std::string> cases[] = {
      {std::nullopt, "default"}, {"", "default"}, {" \t\n\xE2\x80\xA8", "default"}, {"  abc  ", "abc"},
      {"Default", "Default"},    {"a b", "a b"},  {"work::b1::w1", "work::b1::w1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_browser_session_id(in), out) << show(in);
}

// The id is normalised first and then compared with "default" exactly. So " default " and an
// absent id both turn into "velkor-managed" outside "user-chrome", while "Default" passes through
// in either mode.
TEST(BrowserSessionId, UnderAMode) {
  struct Case {
    Opt id;
    const char* mode;
    const char* out;
  } cases[] = {
      {"default", "stealth-headless", "velkor-managed"},
      {"default", "user-chrome", "default"},
      {" default ", "stealth-headless", "velkor-managed"},
      {std::nullopt, "stealth-headless", "velkor-managed"},
      {std::nullopt, "user-chrome", "default"},
      {"  ", "stealth-headless", "velkor-managed"},
      {"Default", "stealth-headless", "Default"},
      {"Default", "user-chrome", "Default"},
      {" abc ", "stealth-headless", "abc"},
      {" abc ", "user-chrome", "abc"},
      // Only the exact Personal Chrome mode keeps "default"; callers pass normalised modes.
      {"default", "User-Chrome", "velkor-managed"},
      {"default", "", "velkor-managed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(browser_session_id_for_mode(c.id, c.mode), c.out) << show(c.id) << " " << c.mode;
}

// Text is trimmed and lower-cased, each unsupported character becomes "-", and separators left at
// the ends are dropped. "Work Profile!" goes through "work-profile-" to "work-profile". When
// nothing but separators remains, as with "__", the result is absent rather than empty.
TEST(BrowserProfileId, Normalisation) {
  const std::pair<Opt, Opt> cases[] = {
      {std::nullopt, std::nullopt},
      {"Work Profile!", "work-profile"},
      {"a--b", "a--b"},
      {"__x__", "x"},
      {"__", std::nullopt},
      {"-.-", std::nullopt},
      {"\xC3\x9C", std::nullopt},  // "Ü"
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "n-code"},  // "Ünïcode": one "-" per character
      {"a\xE2\x82\xAC"
       "b",
       "a-b"},  // three-byte euro sign
      {"a\xF0\x9F\x98\x80"
       "b",
       "a-b"},  // four-byte emoji
      {"  My.Profile_2  ", "my.profile_2"},
      {"\xC2\xA0x\xC2\xA0", "x"},  // no-break spaces are trimmed, not replaced
      {"a b", "a-b"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_browser_profile_id(in), out) << show(in);
}

struct WorkerCase {
  const char* worker;
  const char* settings;
  // A profile gives profile::board::worker, or the profile alone in "user-chrome" mode. Without
  // one, that mode gives the scoped id, and otherwise "velkor-managed-" is followed by the board,
  // or by the worker if there is no board.
  const char* session;  // worker_browser_session_id
  // Depends on neither profile nor mode: board::worker, or just the worker. Trimming applies to
  // the joined text, so worker " w1 " alone gives "w1" but with board b1 keeps its inner space,
  // "b1:: w1".
  const char* scoped;   // worker_scoped_browser_session_id
};

TEST(WorkerBrowserSessionId, FromTheWorkersSettings) {
  const WorkerCase cases[] = {
      {"w1", R"({"browserProfileId": "Work", "boardId": "b1"})", "work::b1::w1", "b1::w1"},
      {"w1", R"({"browserProfileId": "Work", "boardId": "b1", "browserMode": "personal"})", "work", "b1::w1"},
      {"w1", R"({"browserProfileId": "Work"})", "work::w1", "w1"},
      {"w1", R"({"browserProfileId": "Work", "browserMode": "user-chrome"})", "work", "w1"},
      {"w1", R"({"boardId": "b1"})", "velkor-managed-b1", "b1::w1"},
      {"w1", R"({})", "velkor-managed-w1", "w1"},
      {"w1", R"({"boardId": "b1", "browserMode": "personal"})", "b1::w1", "b1::w1"},
      {"w1", R"({"browserMode": "user-chrome"})", "w1", "w1"},
      {"  ", R"({})", "velkor-managed", "default"},
      {"  ", R"({"browserMode": "personal"})", "default", "default"},
      {" w1 ", R"({})", "velkor-managed-w1", "w1"},
      {" w1 ", R"({"boardId": " b1 "})", "velkor-managed-b1", "b1:: w1"},
      {" w1 ", R"({"browserProfileId": "p"})", "p:: w1", "w1"},
      // Blank, mistyped or unknown settings count as absent or as Camoufox.
      {"w1", R"({"browserMode": "  ", "boardId": "  "})", "velkor-managed-w1", "w1"},
      {"w1", R"({"browserMode": "headed"})", "velkor-managed-w1", "w1"},
      {"w1", R"({"browserMode": 1})", "velkor-managed-w1", "w1"},
      {"w1", R"({"browserProfileId": 5, "boardId": 7})", "velkor-managed-w1", "w1"},
      {"w1", R"({"browserProfileId": null, "boardId": null})", "velkor-managed-w1", "w1"},
      {"w1", R"({"browserProfileId": {}, "boardId": {"id": "b1"}})", "velkor-managed-w1", "w1"},
      {"w1", R"({"browserProfileId": "__"})", "velkor-managed-w1", "w1"},
      {"w1", R"(["browserProfileId", "Work"])", "velkor-managed-w1", "w1"},
      {"w1", R"(null)", "velkor-managed-w1", "w1"},
  };
  for (const auto& c : cases) {
    // Parsing throws on malformed text, so the rows for bad settings use valid JSON of the wrong
    // type or shape.
    const Json settings = Json::parse(c.settings);
    EXPECT_EQ(worker_browser_session_id(c.worker, settings), c.session) << c.worker << " " << c.settings;
    EXPECT_EQ(worker_scoped_browser_session_id(c.worker, settings), c.scoped) << c.worker << " " << c.settings;
  }
}

// The expected order is the worker's session id, "velkor-managed", the scoped id, then the plain
// worker id, with later repeats dropped. For w1 with empty settings the last two are both "w1",
// which leaves three entries.
TEST(WorkerBrowserSessionId, CleanupListKeepsFirstOccurrences) {
  struct Case {
    const char* worker;
    const char* settings;
    std::vector<std::string> ids;
  } cases[] = {
      {"w1", R"({})", {"velkor-managed-w1", "velkor-managed", "w1"}},
      {"w1", R"({"browserMode": "user-chrome"})", {"w1", "velkor-managed"}},
      {"w1", R"({"browserProfileId": "work", "boardId": "b1"})", {"work::b1::w1", "velkor-managed", "b1::w1", "w1"}},
      {"  ", R"({})", {"velkor-managed", "default"}},
      {"  ", R"({"browserMode": "personal"})", {"default", "velkor-managed"}},
      {"w1", R"({"browserMode": "personal", "browserProfileId": "velkor-managed"})", {"velkor-managed", "w1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_browser_cleanup_session_ids(c.worker, Json::parse(c.settings)), c.ids)
        << c.worker << " " << c.settings;
  }
}

}  // namespace
}  // namespace velkor::browser
