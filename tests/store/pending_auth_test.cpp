/*
 * Covers the sign-in helpers: normalising a site URL, keeping the state parameter of an auth URL
 * in runtime/pending-auth-state.json, and handing a URL to the system browser. Capturing writes
 * the record or, when the URL has no usable state, clears it; reading returns the stored state or
 * none. Faulty file calls and a folder in the record's place show that clearing succeeds even when
 * the file cannot be deleted. The browser tests use a fake opener to see exactly what would be
 * launched.
 */
#include "store/pending_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "store/documents.h"
#include "support/env_guard.h"
#include "support/fake_opener.h"
#include "support/fake_shell.h"
#include "support/faulty_document_files.h"
#include "support/temp_dir.h"

namespace velkor::store {
namespace {

namespace fs = std::filesystem;

// The order of the steps shows in the results. " / " is trimmed to "/", loses its slash and, being
// empty, gives none. "/ /" has nothing to trim and loses its last slash, and the space now at the
// end stays because there is no second trim. The suffix is replaced wherever it occurs, not only
// at the end, and trimming covers Unicode spaces such as U+00A0 and U+2003.
TEST(ConvexSiteUrl, TrimsOnceThenDropsTrailingSlashesAndSwapsTheSuffix) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" / ", std::nullopt},
      {"///", std::nullopt},
      {"/ /", "/ "},
      {"https://a.example/ ", "https://a.example"},
      {"https://a.example /", "https://a.example "},
      {"  https://happy-cat-1.convex.cloud//  ", "https://happy-cat-1.convex.site"},
      {"https://x.convex.cloud/p.convex.cloud", "https://x.convex.site/p.convex.site"},
      {"https://x.convex.site", "https://x.convex.site"},
      {"\u00a0https://x.example\u2003", "https://x.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_convex_site_url(c.in), c.out) << '"' << c.in << '"';
}

class PendingAuthState : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  fs::path file() const { return tmp.path() / "runtime" / "pending-auth-state.json"; }
  // A failed read is recorded as a test failure and then looks like none, so callers can compare
  // the result directly.
  std::optional<std::string> pending() {
    auto r = read_pending_auth_state(app);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : std::nullopt;
  }
};

// The first state parameter wins, "+" and percent escapes are decoded, and the value is stored
// with its spaces. A value that is blank after decoding counts as missing, and the parameter name
// is case-sensitive.
TEST_F(PendingAuthState, CaptureKeepsTheFirstDecodedStateUntrimmed) {
  struct Case {
    const char* url;
    std::optional<std::string> stored;  // none: the record is cleared
  };
  const Case cases[] = {
      {"https://auth.example/sign-in?state=a&state=b", "a"},
      {"https://auth.example/?state=%20x%20&other=1", " x "},
      {"https://auth.example/?state=caf%C3%A9+au+lait", "caf\u00e9 au lait"},
      {"https://auth.example/?state=", std::nullopt},
      {"https://auth.example/?state=+++", std::nullopt},
      {"https://auth.example/?state=%20%09", std::nullopt},
      {"https://auth.example/sign-in", std::nullopt},
      {"https://auth.example/?State=x", std::nullopt},
  };
  for (const auto& c : cases) {
    // An older record is put in place first, so a URL without a state has to remove it and not
    // merely skip writing.
    ASSERT_TRUE(capture_pending_auth_state(app, "https://auth.example/?state=older").ok());
    auto captured = capture_pending_auth_state(app, c.url);
    ASSERT_TRUE(captured.ok()) << c.url << ": " << captured.error();
    EXPECT_EQ(pending(), c.stored) << c.url;
    EXPECT_EQ(fs::exists(file()), c.stored.has_value()) << c.url;
  }
}

TEST_F(PendingAuthState, RecordIsPrettyPrivateAndStampedInSeconds) {
  ASSERT_TRUE(capture_pending_auth_state(app, "https://auth.example/?state=s1").ok());
  auto doc = read_json(file());
  ASSERT_TRUE(doc.ok() && doc.value());
  EXPECT_EQ((*doc.value())["state"], "s1");
  // The stamp is stored as a string. Its value depends on the clock, so only its form is checked:
  // decimal digits and nothing else.
  const std::string created = (*doc.value())["createdAt"];
  EXPECT_FALSE(created.empty());
  EXPECT_EQ(created.find_first_not_of("0123456789"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The query may carry the secret state, and error texts can end up in logs, so the message names
// the problem without repeating the input.
TEST_F(PendingAuthState, InvalidUrlIsRefusedWithoutQuotingIt) {
  const auto r = capture_pending_auth_state(app, "not a url ?state=secret-token");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Invalid auth URL: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("secret-token"), std::string::npos);
}

// An empty or blank file, a value that is not an object and a state that is not a string all read
// as none. An empty string is still a state and comes back as "", not as none. Only text that
// cannot be parsed is an error.
TEST_F(PendingAuthState, OtherShapesReadAsNoneAndDamageIsAnError) {
  fs::create_directories(file().parent_path());
  const std::pair<const char*, std::optional<std::string>> shapes[] = {
      {"", std::nullopt},        {"   \n", std::nullopt},
      {"[]", std::nullopt},      {"{\"state\": 5}", std::nullopt},
      {"{\"state\": \"\"}", ""}, {"{\"state\": \" s \"}", " s "},
  };
  for (const auto& [bytes, expected] : shapes) {
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // bytes are on disk before the read.
    std::ofstream(file()) << bytes;
    EXPECT_EQ(pending(), expected) << bytes;
  }
  std::ofstream(file()) << "{\"state\": ";
  const auto damaged = read_pending_auth_state(app);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().rfind("Failed to parse ", 0), 0u) << damaged.error();
}

// A missing record is the normal case and must not produce a warning.
TEST_F(PendingAuthState, ClearingNothingSucceedsQuietly) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(clear_pending_auth_state(app).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PendingAuthState, ARecordThatCannotBeRemovedIsEmptiedInPlace) {
  ASSERT_TRUE(capture_pending_auth_state(app, "https://auth.example/?state=s1").ok());
  testing::FaultyDocumentFiles faulty;
  // Only the unlink fails, so the record can still be emptied. A file of zero bytes reads as none,
  // which means the old state is gone although the file remains; the caller gets success and the
  // failure shows only as a warning.
  faulty.fail(testing::FaultyDocumentFiles::Call::kUnlink, EBUSY);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(clear_pending_auth_state(app).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[warn] Failed to delete pending auth state: Device or resource busy\n");
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(fs::file_size(file()), 0u);
  EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(PendingAuthState, AFolderInTheRecordsPlaceStillClears) {
  // The inner folder keeps the path from being removed as an empty directory, and a directory
  // cannot be truncated like a file either. Clearing still reports success with a warning.
  fs::create_directories(file() / "inner");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(clear_pending_auth_state(app).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("[warn] Failed to delete pending auth state: ", 0), 0u);
}

// The opener gets the parsed and rewritten URL, not the input: scheme and host are lower-cased and
// the space becomes %20, while the query keeps both state parameters.
TEST(SystemBrowser, HandsTheSerialisedUrlToTheOpenerAsItsOnlyArgument) {
  testing::EnvGuard env;
  testing::FakeOpener opener(env);
  ASSERT_TRUE(open_url_in_system_browser("HTTPS://Example.COM/sign in?state=a&state=b").ok());
  EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{"https://example.com/sign%20in?state=a&state=b"});
  ASSERT_TRUE(open_url_in_system_browser("http://x.example/--help").ok());
  EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{"http://x.example/--help"});
}

// The scheme is checked after parsing, so it appears in lower case in the message. Text starting
// with a dash has no scheme and is refused as a relative URL, so it cannot reach the opener as an
// option.
TEST(SystemBrowser, RefusesOtherSchemesAndGarbage) {
  testing::EnvGuard env;
  testing::FakeOpener opener(env);
  const std::pair<const char*, const char*> cases[] = {
      {"file:///etc/passwd", "Unsupported auth URL scheme: file"},
      {"mailto:someone@example.com", "Unsupported auth URL scheme: mailto"},
      {"JavaScript:alert(1)", "Unsupported auth URL scheme: javascript"},
      {"-oProxyCommand=x", "Invalid auth URL: relative URL without a base"},
  };
  for (const auto& [in, text] : cases) {
    const auto r = open_url_in_system_browser(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error(), text);
  }
  // The opener's output file does not exist, so none of the refused inputs was passed on.
  EXPECT_FALSE(fs::exists(opener.output()));
}

TEST(SystemBrowser, ReportsAnOpenerThatCannotBeStarted) {
  testing::EnvGuard env;
  testing::TempDir empty;
  env.set("PATH", empty.path().string());
  const auto r = open_url_in_system_browser("https://example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to open browser: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace velkor::store
