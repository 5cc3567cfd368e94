/*
 * Exercises the desktop sign-in commands with a fake shell that records events and a temporary
 * directory for the files. Sign-in has two halves joined by pending-auth-state.json:
 * auth.startEmbeddedLogin records the state and opens the page, then auth.exchangeCode compares
 * the callback's state with that record, writes session.json, removes the record and emits
 * desktop.auth.session. auth.updateSessionToken edits the stored session and emits it again, while
 * auth.signOut removes both files without an event.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "router/router.h"
#include "store/documents.h"
#include "support/env_guard.h"
#include "support/fake_opener.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::router {
namespace {

namespace fs = std::filesystem;

class AuthCommands : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};

  Result<Json> call(std::string command, Json payload = Json::object()) {
    return desktop_invoke_sync(app, DesktopInvokeRequest{std::move(command), std::move(payload)});
  }
  fs::path runtime() const { return tmp.path() / "runtime"; }
  fs::path session_file() const { return runtime() / "session.json"; }
  fs::path pending_file() const { return runtime() / "pending-auth-state.json"; }
  // Takes the place of the first half of sign-in, so no page has to open. The stream is a
  // temporary, so the file is closed and complete before the next command reads it.
  void set_pending(const std::string& state) {
    fs::create_directories(runtime());
    std::ofstream(pending_file()) << Json{{"state", state}, {"createdAt", "1"}}.dump();
  }
  std::optional<Json> stored_session() {
    auto r = store::read_json(session_file());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : std::nullopt;
  }
  size_t session_events() const {
    size_t n = 0;
    for (const auto& [name, _] : shell->events()) n += name == "desktop.auth.session";
    return n;
  }
  Json exchange_ok(const std::string& url) {
    auto r = call("auth.exchangeCode", {{"callbackUrl", url}});
    EXPECT_TRUE(r.ok()) << url << ": " << r.error();
    return r.ok() ? r.value() : Json();
  }
};

TEST_F(AuthCommands, ExchangeReadsTheQueryByEachKeysRepeatRule) {
  struct Case {
    const char* query;
    Json expected;  // the members of the session checked
  };
  // The last repeat wins for state, clerk_id, profile_name and both refresh fields; token and
  // access_token share one place where the first wins, so t1 beats t2 and t3. Without clerk_id the
  // profile is null. The last expiry is picked before it is parsed, so 7 followed by soon gives
  // null, not 7, and 9223372036854775808 is one too large for a signed 64-bit integer. In the last
  // row Token=z comes first, yet t is taken, so case matters in names.
  const Case cases[] = {
      {"state=s&token=t",
       {{"accessToken", "t"}, {"state", "s"}, {"profile", nullptr}, {"refreshTokenExpiresAt", nullptr}}},
      {"state=x&state=s&token=t1&access_token=t2&token=t3", {{"accessToken", "t1"}, {"state", "s"}}},
      {"access_token=a&state=s&token=t", {{"accessToken", "a"}}},
      {"state=s&token=", {{"accessToken", ""}}},
      {"state=s&token=t&profile_email=e%40x", {{"profile", nullptr}}},
      {"state=s&token=t&clerk_id=u1",
       {{"profile", {{"clerkId", "u1"}, {"email", ""}, {"imageUrl", ""}, {"name", ""}, {"username", ""}}}}},
      {"state=s&token=t&clerk_id=u0&clerk_id=u1&profile_name=Ana+Mar%C3%ADa&profile_name=J%C3%B6+%2B+K"
       "&profile_username=jk&profile_email=j%40k.example&profile_image=https%3A%2F%2Fimg.example%2Fa.png",
       {{"profile",
         {{"clerkId", "u1"},
          {"email", "j@k.example"},
          {"imageUrl", "https://img.example/a.png"},
          {"name", "J\u00f6 + K"},
          {"username", "jk"}}}}},
      {"state=s&token=t&desktop_refresh_token=r1&desktop_refresh_token=r2&desktop_refresh_expires_at=%2B42",
       {{"refreshToken", "r2"}, {"refreshTokenExpiresAt", 42}}},
      {"state=s&token=t&desktop_refresh_expires_at=-9223372036854775808", {{"refreshTokenExpiresAt", INT64_MIN}}},
      {"state=s&token=t&desktop_refresh_expires_at=7&desktop_refresh_expires_at=soon",
       {{"refreshTokenExpiresAt", nullptr}}},
      {"state=s&token=t&desktop_refresh_expires_at=9223372036854775808", {{"refreshTokenExpiresAt", nullptr}}},
      {"state=s&token=t&desktop_refresh_expires_at=1.5", {{"refreshTokenExpiresAt", nullptr}}},
      {"state=s&token=t&desktop_refresh_expires_at=", {{"refreshTokenExpiresAt", nullptr}}},
      {"STATE=z&state=s&Token=z&token=t&extra=1", {{"accessToken", "t"}, {"state", "s"}}},
  };
  for (const auto& c : cases) {
    // Many rows reuse state s and token t, and a callback that repeats the stored session is
    // answered with that session, so a leftover could hide what the next row reads.
    fs::remove(session_file());
    set_pending("s");
    const Json session = exchange_ok(std::string("velkor://auth/callback?") + c.query);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(session[key], value) << c.query << " " << key;
    EXPECT_EQ(session["deviceId"], "velkor-desktop");
    EXPECT_EQ(session["expiresAt"], "2099-01-01T00:00:00.000Z");
    EXPECT_EQ(session["workspaceIds"], Json::array());
    EXPECT_EQ(stored_session(), session) << c.query;
    EXPECT_FALSE(fs::exists(pending_file())) << c.query;
  }
}

TEST_F(AuthCommands, ExchangeAcceptsEitherSchemeInAnyCaseWithAnyHostOrPath) {
  for (const char* url : {"velkor://auth/callback?state=s&token=t", "velkor-dev://x/y/z?state=s&token=t",
                          "VELKOR:/?state=s&token=t", "Velkor-Dev:opaque?state=s&token=t"}) {
    fs::remove(session_file());
    set_pending("s");
    exchange_ok(url);
  }
}

TEST_F(AuthCommands, ExchangeWithoutARefreshTokenMintsOneFromTheClock) {
  set_pending("s");
  const Json session = exchange_ok("velkor://auth/callback?state=s&token=t");
  const std::string refresh = session["refreshToken"];
  ASSERT_EQ(refresh.rfind("desktop-refresh-", 0), 0u);
  const std::string seconds = refresh.substr(16);
  EXPECT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NEAR(std::stod(seconds), static_cast<double>(std::time(nullptr)), 5.0);
}

TEST_F(AuthCommands, ExchangeRefusalsLeaveBothDocumentsAsTheyWere) {
  struct Case {
    Json payload;
    const char* text;
  };
  // Names and values are matched whole: tokens is not token, and s+ decodes to s and a space,
  // which differs from the pending s because nothing is trimmed.
  const Case cases[] = {
      {Json::object(), "Missing callback URL for auth exchange."},
      {{{"callbackUrl", 5}}, "Missing callback URL for auth exchange."},
      {{{"callbackUrl", "auth/callback?state=s&token=t"}}, "Invalid callback URL: relative URL without a base"},
      {{{"callbackUrl", "https://auth/callback?state=s&token=t"}},
       "Desktop auth callback must use the velkor:// or velkor-dev:// scheme."},
      {{{"callbackUrl", "velkorx://auth/callback?state=s&token=t"}},
       "Desktop auth callback must use the velkor:// or velkor-dev:// scheme."},
      {{{"callbackUrl", "velkor://auth/callback?token=t"}}, "Missing state in desktop auth callback."},
      {{{"callbackUrl", "velkor://auth/callback"}}, "Missing state in desktop auth callback."},
      {{{"callbackUrl", "velkor://auth/callback?state=s&tokens=t"}}, "Missing token in desktop auth callback."},
      {{{"callbackUrl", "velkor://auth/callback?state=other&token=t"}},
       "Desktop auth state mismatch. Start sign-in from the desktop app again."},
      {{{"callbackUrl", "velkor://auth/callback?state=s+&token=t"}},
       "Desktop auth state mismatch. Start sign-in from the desktop app again."},
  };
  for (const auto& c : cases) {
    set_pending("s");
    const auto r = call("auth.exchangeCode", c.payload);
    ASSERT_FALSE(r.ok()) << c.payload.dump();
    EXPECT_EQ(r.error(), c.text) << c.payload.dump();
    EXPECT_FALSE(fs::exists(session_file()));
    // A stray or wrong callback must not use up the pending record, or it would cancel the sign-in
    // that is under way.
    EXPECT_TRUE(fs::exists(pending_file()));
  }
  EXPECT_EQ(session_events(), 0u);
  // The right callback still succeeds after the refusals.
  exchange_ok("velkor://auth/callback?state=s&token=t");
}

TEST_F(AuthCommands, ExchangeWithoutAPendingStateIsRefused) {
  const auto r = call("auth.exchangeCode", {{"callbackUrl", "velkor://auth/callback?state=s&token=t"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No pending desktop auth state was found. Start sign-in from the desktop app again.");
}

TEST_F(AuthCommands, TheSameCallbackTwiceAnswersTheStoredSessionAndEmitsAgain) {
  set_pending("s");
  const Json first = exchange_ok("velkor://auth/callback?state=s&token=t&clerk_id=u");
  // Something the host does not know about, kept by the repeated delivery.
  Json changed = first;
  changed["note"] = "kept";
  ASSERT_TRUE(store::write_json(session_file(), changed).ok());
  // The first exchange removed the pending record, so this succeeds by matching the stored session
  // instead. The URL has no clerk_id, yet the profile stays, because the answer comes from the
  // file and not from the query.
  const Json second = exchange_ok("velkor://auth/callback?state=s&token=t");
  EXPECT_EQ(second, changed);
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("desktop.auth.session"), first));
  EXPECT_EQ(events[1], std::make_pair(std::string("desktop.auth.session"), changed));
  // A repeated delivery also drops a newer pending sign-in.
  set_pending("newer");
  exchange_ok("velkor://auth/callback?state=s&token=t");
  EXPECT_FALSE(fs::exists(pending_file()));
}

TEST_F(AuthCommands, ADamagedSessionBlocksSignInUntilSignOut) {
  set_pending("s");
  fs::create_directories(runtime());
  std::ofstream(session_file()) << "{\"accessToken\":";
  // The stored session is read before a new one is written, so a file that doesn't parse stops
  // even a callback whose state matches.
  const auto r = call("auth.exchangeCode", {{"callbackUrl", "velkor://auth/callback?state=s&token=t"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to parse ", 0), 0u) << r.error();
  // Sign-out removes the file without needing to parse it. It drops the pending record too, hence
  // the new one on the next line.
  ASSERT_EQ(call("auth.signOut").value(), (Json{{"ok", true}}));
  set_pending("s");
  exchange_ok("velkor://auth/callback?state=s&token=t");
}

TEST_F(AuthCommands, SessionAndPendingStateArePrivateFiles) {
  set_pending("s");
  exchange_ok("velkor://auth/callback?state=s&token=t");
  struct stat st {};
  ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(session_file());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Dumping the parsed text again with an indent of 2 must give the same bytes, which also rules
  // out a final newline.
  EXPECT_EQ(text, Json::parse(text).dump(2)) << "pretty, keys sorted";
}

TEST_F(AuthCommands, UpdateSessionTokenChangesOnlyTheTokens) {
  EXPECT_EQ(call("auth.updateSessionToken", {{"token", "n"}}).error(), "Session path does not exist.");
  // There is still no session file, so this error shows that the payload is checked before the
  // disk.
  EXPECT_EQ(call("auth.updateSessionToken", {{"token", 5}}).error(), "Missing token.");
  fs::create_directories(runtime());
  std::ofstream(session_file()) << " \n";
  EXPECT_EQ(call("auth.updateSessionToken", {{"token", "n"}}).error(), "Session does not exist on disk.");

  set_pending("s");
  fs::remove(session_file());
  Json session =
      exchange_ok("velkor://auth/callback?state=s&token=t&desktop_refresh_token=r&desktop_refresh_expires_at=9");
  session["unknown"] = {1, 2};
  ASSERT_TRUE(store::write_json(session_file(), session).ok());

  struct Case {
    Json payload;
    Json expected_changes;
  };
  // The token must be a string but may be empty. The optional members are ignored, not refused,
  // when unusable: a blank or non-string refreshToken, or an expiry that is no integer or exceeds
  // INT64_MAX. A usable refresh token keeps its surrounding spaces.
  const Case cases[] = {
      {{{"token", "a1"}}, {{"accessToken", "a1"}}},
      {{{"token", ""}, {"refreshToken", "   "}, {"refreshTokenExpiresAt", 1.5}}, {{"accessToken", ""}}},
      {{{"token", "a2"}, {"refreshToken", " r2 "}, {"refreshTokenExpiresAt", -5}},
       {{"accessToken", "a2"}, {"refreshToken", " r2 "}, {"refreshTokenExpiresAt", -5}}},
      {{{"token", "a3"}, {"refreshToken", 7}, {"refreshTokenExpiresAt", "12"}}, {{"accessToken", "a3"}}},
      {{{"token", "a4"}, {"refreshTokenExpiresAt", 9223372036854775808ULL}}, {{"accessToken", "a4"}}},
      {{{"token", "a5"}, {"refreshTokenExpiresAt", 9223372036854775807LL}},
       {{"accessToken", "a5"}, {"refreshTokenExpiresAt", INT64_MAX}}},
  };
  for (const auto& c : cases) {
    // A row starts from what the row before left. The refresh token and the -5 set with a2 must
    // therefore still be there after a3 and a4, until a5 replaces the expiry.
    const auto before = stored_session().value();
    Json expected = before;
    for (const auto& [k, v] : c.expected_changes.items()) expected[k] = v;
    const auto r = call("auth.updateSessionToken", c.payload);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), expected) << c.payload.dump();
    EXPECT_EQ(stored_session(), expected);
    EXPECT_EQ(shell->events().back(), std::make_pair(std::string("desktop.auth.session"), expected));
  }
}

TEST_F(AuthCommands, UpdateOnAStoredNullBuildsAnObjectAndLeavesOtherShapesAlone) {
  fs::create_directories(runtime());
  // A stored null is filled in like an empty session, whereas the blank file in the test above is
  // refused.
  std::ofstream(session_file()) << "null";
  EXPECT_EQ(call("auth.updateSessionToken", {{"token", "n"}}).value(), (Json{{"accessToken", "n"}}));
  std::ofstream(session_file()) << "[1]";
  EXPECT_EQ(call("auth.updateSessionToken", {{"token", "n"}}).error(), "Session document is not a JSON object.");
  EXPECT_EQ(stored_session(), Json::array({1}));
}

TEST_F(AuthCommands, SignOutDropsBothDocumentsAndEmitsNothing) {
  EXPECT_EQ(call("auth.signOut").value(), (Json{{"ok", true}}));
  set_pending("s");
  exchange_ok("velkor://auth/callback?state=s&token=t");
  // The exchange used up its record, so another is needed for the call below to have both files to
  // remove.
  set_pending("again");
  const size_t events = shell->events().size();
  EXPECT_EQ(call("auth.signOut", nullptr).value(), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_EQ(shell->events().size(), events);
}

TEST_F(AuthCommands, ATokenUpdateRacingASignOutNeverBringsTheSessionBack) {
  // An update reads, changes and writes the file; if sign-out deleted it between the read and the
  // write, the write would bring it back. One after the other, either order ends without a file:
  // sign-out deletes the updated session, or the update finds none and is refused.
  for (int round = 0; round < 100; ++round) {
    set_pending("s");
    fs::remove(session_file());
    exchange_ok("velkor://auth/callback?state=s&token=t");
    // The result is dropped because success and refusal are both right here, depending on which
    // thread comes first.
    std::thread update([&] { (void)call("auth.updateSessionToken", {{"token", "u" + std::to_string(round)}}); });
    std::thread sign_out([&] { ASSERT_TRUE(call("auth.signOut").ok()); });
    update.join();
    sign_out.join();
    ASSERT_FALSE(fs::exists(session_file())) << "round " << round;
  }
}

// Starting sign-in opens the page; it starts a program, so it lives in its own suite.
class AuthStartLogin : public AuthCommands {
 protected:
  // Must be declared before opener, which is constructed from it and so is also destroyed first.
  testing::EnvGuard env;
  testing::FakeOpener opener{env};
};

TEST_F(AuthStartLogin, RecordsTheFirstStateAndOpensTheSerialisedUrl) {
  EXPECT_EQ(call("auth.startEmbeddedLogin", {{"url", "HTTPS://Example.COM/sign in?state=a&state=b"}}).value(),
            (Json{{"ok", true}}));
  // Parsing lowers the case of the scheme and host and encodes the space as %20. The opened
  // program runs apart from the call, so its arguments have to be waited for.
  EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{"https://example.com/sign%20in?state=a&state=b"});
  // The first state wins here, while the exchange takes the last one.
  EXPECT_EQ(Json::parse(std::ifstream(pending_file()))["state"], "a");
  // A blank state clears the record and the page still opens.
  ASSERT_TRUE(call("auth.startEmbeddedLogin", {{"url", "https://example.com/?state=+%20"}}).ok());
  // The plus and %20 both decode to spaces, which makes the state blank, but the page gets the
  // query as written.
  EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{"https://example.com/?state=+%20"});
  EXPECT_FALSE(fs::exists(pending_file()));
}

TEST_F(AuthStartLogin, RefusalsTable) {
  struct Case {
    Json payload;
    const char* text;
    bool pending_written;
  };
  // The last column shows the order of the steps: a URL must parse before its state is recorded,
  // and its scheme is judged after that, so the file and mailto rows leave a record although
  // nothing opens.
  const Case cases[] = {
      {Json::object(), "Missing auth URL.", false},
      {{{"url", nullptr}}, "Missing auth URL.", false},
      {{{"url", "file:///etc/passwd?state=f"}}, "Unsupported auth URL scheme: file", true},
      {{{"url", "mailto:a@b.example?state=m"}}, "Unsupported auth URL scheme: mailto", true},
      {{{"url", "::garbage::?state=g"}}, "Invalid auth URL: relative URL without a base", false},
  };
  for (const auto& c : cases) {
    // The mailto row leaves a record that would make the next row, which expects none, fail.
    fs::remove(pending_file());
    const auto r = call("auth.startEmbeddedLogin", c.payload);
    ASSERT_FALSE(r.ok()) << c.payload.dump();
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(fs::exists(pending_file()), c.pending_written) << c.payload.dump();
  }
  EXPECT_FALSE(fs::exists(opener.output()));
}

}  // namespace
}  // namespace velkor::router
