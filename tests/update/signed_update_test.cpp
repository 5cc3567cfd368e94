/*
 * Checks the update path from server text to a chosen release: dates and versions are parsed, a
 * JSON manifest is built from them, and the running version and platform decide whether it yields
 * an update. Parsers and selection return results holding either a value or an error, so the tests
 * compare exact error sentences as well as values. Selection has a third outcome, success with an
 * empty optional, which means nothing newer exists. The last test covers the settings an updater
 * demands before it can be created.
 */
#include "update/signed_update.h"

#include <gtest/gtest.h>

namespace velkor::update {
namespace {

TEST(ReleaseDateText, FormatsAsTheUpdateSummaryShowsIt) {
  // The hour loses its leading zero while the year keeps four digits. A fraction drops trailing
  // zeros but keeps at least one digit, so .100 becomes .1 and a missing fraction becomes .0. The
  // offset gains seconds, and both Z and -00:00 come out as +00:00:00.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-12T09:05:00Z", "2025-03-12 9:05:00.0 +00:00:00"},
      {"2025-03-12T09:05:00+05:30", "2025-03-12 9:05:00.0 +05:30:00"},
      {"2025-03-12T09:05:00.25Z", "2025-03-12 9:05:00.25 +00:00:00"},
      {"2025-03-12t23:59:59.123456789-08:00", "2025-03-12 23:59:59.123456789 -08:00:00"},
      {"2024-02-29 00:00:00.100z", "2024-02-29 0:00:00.1 +00:00:00"},
      {"0999-01-01T10:00:00-00:00", "0999-01-01 10:00:00.0 +00:00:00"},
  };
  for (const auto& [in, out] : cases) {
    auto d = parse_rfc3339(in);
    ASSERT_TRUE(d.ok()) << in;
    EXPECT_EQ(format_release_date(*d), out) << in;
  }
}

TEST(ReleaseDateText, RefusesWhatIsNotAnRfc3339DateTime) {
  // Near misses, each broken in one place: 2025 is not a leap year, hour 24 is out of range, a
  // fraction needs one to nine digits, and a sign cannot stand in for a digit of the year.
  for (const char* bad : {"", "2025-03-12", "2025-03-12T09:05:00", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2025-03-12T24:00:00Z", "2025-03-12T09:05:00.Z", "2025-03-12T09:05:00.1234567890Z",
                          "2025-03-12T09:05:00+5:30", "2025-03-12T09:05:00Zjunk", "+025-03-12T09:05:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
  }
}

TEST(SemVerOrder, FollowsSemanticVersionPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"0.20.6",        "0.20.7-alpha",   "0.20.7-alpha.1", "0.20.7-alpha.beta",
                           "0.20.7-beta.2", "0.20.7-beta.11", "0.20.7-rc.1",    "0.20.7",
                           "0.20.10",       "0.21.0",         "1.0.0"};
  // Only neighbours are compared, in both directions, so a comparison that is not antisymmetric
  // fails too. Numeric identifiers compare as numbers: beta.2 precedes beta.11, though as text it
  // would follow it.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_semver(ordered[i]).value(), b = parse_semver(ordered[i + 1]).value();
    EXPECT_LT(compare_semver(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // A leading v is accepted, and build metadata takes no part in precedence.
  EXPECT_EQ(compare_semver(parse_semver("v1.2.3+build.5").value(), parse_semver("1.2.3").value()), 0);
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1.x.3", "1.2.3-", "-1.2.3", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

constexpr const char* kManifest = R"({"version": "0.21.0", "notes": "Fixes", "date": "2025-03-12T09:05:00Z",
  "packages": {"linux-x86_64": {"url": "https://example.test/v.tar.gz", "size": 10, "signature": "sig"}}})";

TEST(UpdateManifest, ReadsTheFieldsAndSelectsThisPlatform) {
  auto m = parse_update_manifest(kManifest);
  ASSERT_TRUE(m.ok()) << m.error();
  auto update = select_update(*m, "0.20.7");
  // The has_value() check matters because ok() alone also holds when there is no update, and the
  // lines below dereference the optional.
  ASSERT_TRUE(update.ok() && update->has_value());
  EXPECT_EQ((*update)->version, "0.21.0");
  EXPECT_EQ((*update)->notes, "Fixes");
  EXPECT_EQ((*update)->current_version, "0.20.7");
  EXPECT_EQ((*update)->package.url, "https://example.test/v.tar.gz");
  EXPECT_EQ((*update)->package.size, 10u);
  EXPECT_EQ((*update)->package.signature, "sig");
  // Not newer: no update, whatever the packages.
  for (const char* running : {"0.21.0", "0.22.0", "1.0.0-rc.1"}) {
    auto none = select_update(*m, running);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << running;
  }
  // With the running version older again, the missing package becomes an error instead of an empty
  // result. The darwin entry shows that another platform's package is not used as a substitute.
  m->packages.erase("linux-x86_64");
  m->packages["darwin-aarch64"] = {};
  EXPECT_EQ(select_update(*m, "0.20.7").error(),
            "Velkor could not find a release for linux-x86_64 on the update server.");
}

TEST(UpdateManifest, RefusesMalformedManifestsWithTheirReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "it is not JSON"},
      {"[]", "it is not a JSON object"},
      {R"({"packages": {}})", "\"version\" is missing or not a string"},
      {R"({"version": "next", "packages": {}})", "\"version\" is not a semantic version"},
      {R"({"version": "1.0.0"})", "\"packages\" is missing or not an object"},
      {R"({"version": "1.0.0", "notes": 5, "packages": {}})", "\"notes\" is not a string"},
      {R"({"version": "1.0.0", "date": "yesterday", "packages": {}})", "\"date\" is not an RFC 3339 date-time"},
      {R"({"version": "1.0.0", "packages": {"linux-x86_64": 1}})", "a package entry is not an object"},
      {R"({"version": "1.0.0", "packages": {"linux-x86_64": {"size": 1, "signature": "s"}}})",
       "a package has no \"url\""},
      {R"({"version": "1.0.0", "packages": {"linux-x86_64": {"url": "u", "size": -1, "signature": "s"}}})",
       "a package has no \"size\" in bytes"},
      {R"({"version": "1.0.0", "packages": {"linux-x86_64": {"url": "u", "size": 1}}})",
       "a package has no \"signature\""},
  };
  for (const auto& [body, why] : cases) {
    EXPECT_EQ(parse_update_manifest(body).error(), std::string("The update manifest is malformed: ") + why + ".")
        << body;
  }
  // A null "notes" counts as absent, unlike the number 5 above, which is refused. An empty
  // "packages" object is enough to parse, since a platform's entry is only looked for at
  // selection.
  auto bare = parse_update_manifest(R"({"version": "1.0.0", "notes": null, "packages": {}})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->notes || bare->date);
}

TEST(UpdateManifest, TheUpdaterNeedsAKeyAndAnHttpsLatestJsonEndpoint) {
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzNBQjIwNDg3MjU2NjdFRgpSV1R2WjFaeVNDQ3J3LzJvc1p2L1h0dVkxVzQ1"
      "Sng2bnRFZnlzeUpwQmN0d2IxdmZMSlpJZEo2Qgo=";
  // Returns an empty string on success and the error otherwise, so each expectation below fits on
  // one line.
  const auto create = [](std::string endpoint, std::string public_key, bool loopback) {
    UpdaterSettings s;
    s.endpoint = std::move(endpoint);
    s.public_key = std::move(public_key);
    s.allow_loopback_http = loopback;
    auto r = SignedUpdater::create(std::move(s));
    return r.ok() ? std::string() : r.error();
  };
  const std::string not_configured = "The updater is not configured in this build.";
  const std::string bad_endpoint = "The update endpoint must be an https URL whose last path segment is latest.json.";
  EXPECT_EQ(create("https://u.test/latest.json", "", false), not_configured);
  EXPECT_EQ(create("", key, false), not_configured);
  EXPECT_EQ(create("https://u.test/releases/latest.json", key, false), "");
  // The query is not part of the path, so the last segment is still latest.json. The trailing
  // slash in the next case adds an empty last segment and is refused.
  EXPECT_EQ(create("https://u.test/latest.json?x=1", key, false), "");
  EXPECT_EQ(create("https://u.test/latest.json/", key, false), bad_endpoint);
  EXPECT_EQ(create("https://u.test/manifest.json", key, false), bad_endpoint);
  EXPECT_EQ(create("http://127.0.0.1:8000/latest.json", key, false), bad_endpoint);
  EXPECT_EQ(create("http://127.0.0.1:8000/latest.json", key, true), "");
  EXPECT_EQ(create("http://example.test/latest.json", key, true), bad_endpoint);
  // The endpoint is valid here, so the error can only come from the key.
  EXPECT_EQ(create("https://u.test/latest.json", "bm90IGEga2V5", false), "The updater's public key is malformed.");
}

}  // namespace
}  // namespace velkor::update
