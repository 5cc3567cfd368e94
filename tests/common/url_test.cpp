/*
 * Checks URL parsing, percent coding and form coding against a JSON table of expected results,
 * plus cases written out by hand. A table row passes through input_of, which restores its raw
 * bytes, and parse_row, which resolves it against its base if it has one; the tests then compare
 * the parts of the result or its error. The table is read once, on first use, and shared by the
 * tests as a constant. The long inputs at the end check running time as much as results, so they
 * rely on a time limit set outside the code.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

namespace velkor::url {
namespace {

// Every error text the parser may give; none of them can carry any part of the input.
const std::set<std::string> kErrorTexts = {
    "relative URL without a base",
    "relative URL with a cannot-be-a-base base",
    "empty host",
    "invalid host character",
    "invalid domain character",
    "invalid international domain name",
    "invalid port number",
    "invalid IPv4 address",
    "invalid IPv6 address",
};

// The case table: expected results written by Node's URL and URLSearchParams (url_cases.mjs).
const nlohmann::json& cases() {
  // The static is filled on the first call only, so later tests reuse the parsed table. A file
  // that cannot be opened leaves the text empty, and parsing empty text throws, so a missing table
  // fails the test that asked for it instead of yielding no rows.
  static const nlohmann::json kCases = [] {
    std::ifstream in(std::string(VELKOR_TESTS_DIR) + "/common/url_cases.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }();
  return kCases;
}

// Takes two digits per step: "c3a9" gives the bytes C3 and A9. A single digit left at the end is
// ignored, and std::stoi throws on a pair that does not start with a hex digit.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// JSON strings must be valid UTF-8, so an input with other bytes has to be stored as hex. The key
// is tested before it is read because operator[] on a constant JSON object requires the key to
// exist.
std::string input_of(const nlohmann::json& row) {
  return row.contains("hex") ? from_hex(row["hex"].get<std::string>()) : row["input"].get<std::string>();
}

// A printable name for a row in failure messages.
std::string label_of(const nlohmann::json& row) {
  std::string label = row.contains("hex") ? "hex " + row["hex"].get<std::string>() : row["input"].dump();
  if (row.contains("base")) label += " against " + row["base"].dump();
  return label;
}

// A base that does not parse makes the whole row fail with the base's error, so a failure row may
// be wrong in either part. The base is a local that ends with this call, while the returned Url is
// read afterwards and must not refer to it.
Result<Url> parse_row(const nlohmann::json& row) {
  const std::string input = input_of(row);
  if (!row.contains("base")) return parse(input);
  Result<Url> base = parse(row["base"].get<std::string>());
  if (!base) return base;
  return parse(input, &base.value());
}

TEST(Url, MatchesNodeOnTheCaseTable) {
  const nlohmann::json& rows = cases()["urls"];
  // A floor on the row count, so that an emptied or cut table cannot pass by giving the loop
  // nothing to check.
  ASSERT_GT(rows.size(), 500u);
  for (const nlohmann::json& row : rows) {
    SCOPED_TRACE(label_of(row));
    const Result<Url> url = parse_row(row);
    if (row.value("failure", false)) {
      // The message reads the parsed value, which is fine here: gtest evaluates the streamed part
      // only when the expectation fails, and then the result does hold a Url.
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      continue;
    }
    if (!url.ok()) {
      // Records the failure and moves on instead of asserting, so one bad row does not hide the
      // rows after it. The continue also keeps the lines below from reading a Url that is not
      // there.
      ADD_FAILURE() << "failed: " << url.error();
      continue;
    }
    EXPECT_EQ(url->href(), row["href"]);
    // The table's protocol includes the colon and the parsed scheme does not: "http" is compared
    // as "http:".
    EXPECT_EQ(url->scheme + ":", row["protocol"]);
    EXPECT_EQ(url->username, row["username"]);
    EXPECT_EQ(url->password, row["password"]);
    EXPECT_EQ(url->host_and_port(), row["host"]);
    // The table has an empty string both for no host and for an empty host, so this comparison
    // cannot tell the two apart.
    EXPECT_EQ(url->host.value_or(""), row["hostname"]);
    // The port is an optional number here and text in the table: 8080 is compared as "8080", and
    // an absent port as "".
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", row["port"]);
    EXPECT_EQ(url->pathname(), row["pathname"]);
    EXPECT_EQ(url->search(), row["search"]);
    EXPECT_EQ(url->hash(), row["hash"]);
  }
}

TEST(Url, ErrorTextsAreFixedPhrases) {
  size_t failures = 0;
  for (const nlohmann::json& row : cases()["urls"]) {
    if (!row.value("failure", false)) continue;
    SCOPED_TRACE(label_of(row));
    const Result<Url> url = parse_row(row);
    ASSERT_FALSE(url.ok());
    // The whole message has to equal one of the fixed phrases. A new parser error therefore needs
    // an entry in kErrorTexts as well.
    EXPECT_TRUE(kErrorTexts.count(url.error())) << url.error();
    ++failures;
  }
  // Counts the rows really checked, since a table without failure rows would skip the whole loop
  // body.
  EXPECT_GT(failures, 100u);

  // A callback URL that fails keeps its token out of the error.
  for (const char* input : {"http://a:b@/cb?token=s3cr3t-t0k3n", "https://s3cr3t-t0k3n:99999/",
                            "https://[s3cr3t-t0k3n]/", "https://s3cr3t-t0k3n%00/", "s3cr3t-t0k3n"}) {
    const Result<Url> url = parse(input);
    ASSERT_FALSE(url.ok()) << input;
    // Searches for the first part of the token only, so an error that quoted a shortened token
    // would be caught too.
    EXPECT_EQ(url.error().find("s3cr3t"), std::string::npos) << url.error();
  }
}

TEST(Url, WhatSignInCallbacksRead) {
  const Result<Url> mixed = parse("HTTPS://Example.COM/sign in?state=a&state=b");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->href(), "https://example.com/sign%20in?state=a&state=b");
  // The query is held without its question mark, and repeated names stay in their order; choosing
  // between two "state" values is left to the caller.
  EXPECT_EQ(mixed->query, "state=a&state=b");

  const Result<Url> custom = parse("VELKOR://auth/callback?token=x");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->scheme, "velkor");
  EXPECT_FALSE(custom->is_special());
  // The host is an optional string, so this also fails when no host was parsed. In a non-special
  // URL the text after the two slashes is still the host, which leaves "/callback" as the path.
  EXPECT_EQ(custom->host, "auth");
  EXPECT_EQ(custom->pathname(), "/callback");
  ASSERT_TRUE(custom->query.has_value());
  const auto pairs = parse_form_urlencoded(*custom->query);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("token"), std::string("x")));

  const Result<Url> garbage = parse("garbage");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error(), "relative URL without a base");

  const Result<Url> mailto = parse("mailto:a@b");
  ASSERT_TRUE(mailto.ok());
  EXPECT_TRUE(mailto->has_opaque_path);
  EXPECT_EQ(mailto->opaque_path, "a@b");
  EXPECT_FALSE(mailto->host.has_value());
  // Here a base is given but has an opaque path, so there is no folder to resolve "x" against. The
  // error differs from the one above, where no base was given at all.
  const Result<Url> relative_to_opaque = parse("x", &mailto.value());
  ASSERT_FALSE(relative_to_opaque.ok());
  EXPECT_EQ(relative_to_opaque.error(), "relative URL with a cannot-be-a-base base");
}

TEST(Url, FormDecodingMatchesNode) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Traced by piece: the plus in "1+2" becomes a space, %41 becomes A while %zz stays as written,
  // the empty piece between the two ampersands gives no pair, "c" gets an empty value and "=d" an
  // empty name.
  EXPECT_EQ(parse_form_urlencoded("a=1+2&b=%41%zz&&c&=d"), (Pairs{{"a", "1 2"}, {"b", "A%zz"}, {"c", ""}, {"", "d"}}));
  // The form decoder turns the lone byte FF, which is not valid UTF-8, into U+FFFD; percent_decode
  // below returns the same byte unchanged.
  EXPECT_EQ(parse_form_urlencoded("%FF"), (Pairs{{"\xEF\xBF\xBD", ""}}));
  EXPECT_EQ(percent_decode("%41%zz%4%"), "A%zz%4%");
  // The length is given because the expected text contains a zero byte, at which a plain literal
  // would end.
  EXPECT_EQ(percent_decode("%ff%00"), std::string("\xFF\0", 2));
  EXPECT_EQ(percent_decode("a+b%2B%zz+%4"), "a+b+%zz+%4");
  // With the second argument set, a literal plus turns into a space, but the plus that comes from
  // %2B stays: plus signs must be replaced before or during decoding, not after it.
  EXPECT_EQ(percent_decode("a+b%2B%zz+%4", true), "a b+%zz %4");

  for (const nlohmann::json& row : cases()["form"]) {
    SCOPED_TRACE(label_of(row));
    Pairs expected;
    for (const nlohmann::json& pair : row["pairs"]) expected.emplace_back(pair[0], pair[1]);
    EXPECT_EQ(parse_form_urlencoded(input_of(row)), expected);
  }
}

TEST(Url, EncodingMatchesNode) {
  for (const nlohmann::json& row : cases()["serialize"]) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const nlohmann::json& pair : row["pairs"]) pairs.emplace_back(pair[0], pair[1]);
    EXPECT_EQ(serialize_form_urlencoded(pairs), row["output"]) << row["pairs"].dump();
  }
  for (const nlohmann::json& row : cases()["component"]) {
    EXPECT_EQ(percent_encode(row["input"].get<std::string>(), EncodeSet::kComponent), row["output"]) << row.dump();
  }
  // Invalid UTF-8 is encoded as U+FFFD.
  EXPECT_EQ(percent_encode("a\xFF", EncodeSet::kPath), "a%EF%BF%BD");
}

// The rows the case table leaves out because Node 20 answers them differently.
TEST(Url, WhereNodeDiffers) {
  // ".." keeps the empty segment of a non-special path, so the path does not vanish.
  struct Row {
    const char* input;
    const char* base;
    const char* href;
  };
  for (const Row& row : {Row{"sc:/..", nullptr, "sc:/"}, Row{"sc://a/..", nullptr, "sc://a/"},
                         Row{"../../..", "sc://h/a/b", "sc://h/"}, Row{"sc:/a/../..", nullptr, "sc:/"}}) {
    SCOPED_TRACE(row.input);
    // A row without a base still parses "sc:/" here, just so that one variable serves both kinds
    // of row; the next parse then ignores it.
    Result<Url> base = parse(row.base ? row.base : "sc:/");
    ASSERT_TRUE(base.ok());
    const Result<Url> url = row.base ? parse(row.input, &base.value()) : parse(row.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), row.href);
    EXPECT_EQ(url->pathname(), "/");
  }
  // ICU rejects "xn--" labels that decode to ASCII only, and holds every label of a domain with
  // right-to-left text to the right-to-left rules.
  for (const char* input : {"http://xn--abc--/", "http://xn--ab-.com/", "http://0a.\xD7\x90/",
                            "http://\xC3\xA9-.\xD7\x90/", "http://a!.\xD7\x90/"}) {
    const Result<Url> url = parse(input);
    ASSERT_FALSE(url.ok()) << input;
    EXPECT_EQ(url.error(), "invalid international domain name");
  }
  // The counterpart of "0a" above: beside a right-to-left label, a label may not begin with a
  // digit but may end with one, so "a0" passes.
  const Result<Url> rtl = parse("http://a0.\xD7\x90/");
  ASSERT_TRUE(rtl.ok());
  EXPECT_EQ(rtl->host, "a0.xn--4db");
}

// Mebibyte inputs of the shapes that could make a careless parser quadratic or recursive; the
// ctest time-out is the bound.
TEST(UrlLongInputs, ParseInLinearTime) {
  constexpr size_t kRepeat = 1 << 19;
  std::string dots = "http://h/";
  // Even steps enter a folder and odd steps leave it: 262144 pairs of five bytes, 1.25 MiB in all.
  // The last step is odd, so the path ends at the root.
  for (size_t i = 0; i < kRepeat; ++i) dots += i % 2 ? "../" : "a/";
  const Result<Url> climbed = parse(dots);
  ASSERT_TRUE(climbed.ok());
  EXPECT_EQ(climbed->pathname(), "/");

  const Result<Url> at_signs = parse("http://" + std::string(kRepeat, '@') + "h/");
  ASSERT_TRUE(at_signs.ok());
  // Only the last at sign ends the credentials. The kRepeat - 1 before it belong to the user name,
  // where each is written as the three bytes "%40".
  EXPECT_EQ(at_signs->username.size(), 3 * (kRepeat - 1));
  EXPECT_EQ(at_signs->host, "h");

  const Result<Url> long_host = parse("http://" + std::string(kRepeat, 'A') + "/");
  ASSERT_TRUE(long_host.ok());
  // Lower-casing keeps the length, and the host is accepted although it is far longer than a DNS
  // name may be.
  EXPECT_EQ(long_host->host->size(), kRepeat);

  std::string idn_host = "http://";
  // Gives 65536 short labels that need conversion, so work per label must not depend on the length
  // of the whole host.
  for (size_t i = 0; i < kRepeat / 8; ++i) idn_host += "\xC3\xA9.";
  EXPECT_TRUE(parse(idn_host + "/").ok());

  const Result<Url> no_scheme = parse(std::string(kRepeat, 'a'));
  ASSERT_FALSE(no_scheme.ok());

  const Result<Url> relative = parse(std::string(kRepeat, 'a'), &climbed.value());
  ASSERT_TRUE(relative.ok());
  // The relative text replaces what follows the last slash of the base path "/", hence one byte
  // more than the input.
  EXPECT_EQ(relative->pathname().size(), kRepeat + 1);

  std::string query = "http://h/?";
  for (size_t i = 0; i < kRepeat / 4; ++i) query += "a=b&";
  const Result<Url> queried = parse(query);
  ASSERT_TRUE(queried.ok());
  // The query ends in an ampersand, and the empty piece after it adds no pair: 131072 repeats give
  // exactly 131072 pairs.
  EXPECT_EQ(parse_form_urlencoded(*queried->query).size(), kRepeat / 4);

  EXPECT_FALSE(parse("http://[" + std::string(kRepeat, ':') + "]/").ok());
  // Half a million digits, as a host and then as a port, must be refused as out of range rather
  // than wrap around to a small number that looks valid.
  EXPECT_FALSE(parse("http://" + std::string(kRepeat, '1') + "/").ok());
  EXPECT_FALSE(parse("http://h:" + std::string(kRepeat, '1') + "/").ok());
}

}  // namespace
}  // namespace velkor::url
