// Every credential shape of shapes.json down every road a worker's tool arguments take
// (a command string, environment names and values, a fetch URL and its headers, a search pattern,
// MCP arguments, nested arrays): the logged copy keeps none of it, while the ordinary texts of the
// same file come back as they were sent. The black-box suite reads the same table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "redaction/redaction.h"

namespace velkor::redaction {
namespace {

Json read_table(const char* file) {
  std::ifstream in(std::filesystem::path(VELKOR_TESTS_DIR) / "redaction" / file);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

const Json& shapes_table() {
  static const Json kTable = read_table("shapes.json");
  return kTable;
}

// Secrets recognised by what they are (after an authorization header or scheme, a secret-named
// key, flag, element or variable, a generated value beside a secret word) and vendors' documented
// token formats, beside ordinary texts that hold the same words; the black-box suite reads it too.
const Json& families_table() {
  static const Json kTable = read_table("families.json");
  return kTable;
}

// Secrets known by their context alone (a keyword or option of a command line or file format, a
// configuration assignment, a plural member), each with values of every kind: random lower-case
// words, digits, passphrases and mixed ones; and code and settings that name secrets without
// holding one. The black-box suite reads it too.
const Json& contexts_table() {
  static const Json kTable = read_table("contexts.json");
  return kTable;
}

// Each context with each value: the value in place of "{value}", wrapped in the context's quote
// when it holds a blank; every word of the value is a secret.
Json expand_contexts(const Json& table) {
  Json out = Json::array();
  for (const Json& context : table.at("contexts")) {
    const std::string text = context.at("text");
    const std::string quote = context.at("quote");
    const size_t at = text.find("{value}");
    for (const Json& entry : table.at("values")) {
      const std::string value = entry.at("value");
      const std::string placed = value.find(' ') == std::string::npos ? value : quote + value + quote;
      Json secrets = Json::array();
      for (size_t start = 0; start < value.size();) {
        const size_t end = std::min(value.find(' ', start), value.size());
        secrets.push_back(value.substr(start, end - start));
        start = end + 1;
      }
      const std::string name = std::string(context.at("name")) + " / " + std::string(entry.at("kind"));
      out.push_back(
          Json{{"name", name}, {"text", text.substr(0, at) + placed + text.substr(at + 7)}, {"secrets", secrets}});
    }
  }
  return out;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

struct Road {
  const char* name;
  std::function<Json(const std::string&)> args;
};

// The places a text reaches the log through, in the shapes the tools take their arguments.
const std::vector<Road>& roads() {
  static const std::vector<Road> kRoads = {
      {"command",
       [](const std::string& t) {
         return Json{{"command", t}, {"cwd", "/srv/app"}};
       }},
      {"env value",
       [](const std::string& t) {
         return Json{{"command", "make"}, {"env", {{"SETTING", t}}}};
       }},
      {"env line",
       [](const std::string& t) {
         return Json{{"env", Json::array({"TZ=UTC", "SETTING=" + t})}};
       }},
      {"env name",
       [](const std::string& t) {
         return Json{{"env", {{t, "1"}}}};
       }},
      {"fetch url",
       [](const std::string& t) {
         return Json{{"url", "https://ci.example.test/run?cmd=" + percent_encoded(t)}};
       }},
      {"header value",
       [](const std::string& t) {
         return Json{{"url", "https://x.test"}, {"headers", {{"X-Note", t}}}};
       }},
      {"header name",
       [](const std::string& t) {
         return Json{{"url", "https://x.test"}, {"headers", {{t, "1"}}}};
       }},
      {"grep pattern",
       [](const std::string& t) {
         return Json{{"pattern", t}, {"path", "."}};
       }},
      {"mcp arguments",
       [](const std::string& t) {
         return Json{{"serverId", "s1"}, {"toolName", "run"}, {"arguments", {{"input", {{"text", t}}}}}};
       }},
      {"nested arrays",
       [](const std::string& t) {
         return Json{{"items", Json::array({1, Json::array({Json::array({t})})})}};
       }},
  };
  return kRoads;
}

void expect_hidden_on_every_road(const Json& shapes) {
  for (const Json& shape : shapes) {
    const std::string name = shape.at("name");
    const std::string text = shape.at("text");
    for (const Road& road : roads()) {
      const Json args = road.args(text);
      const std::string logged = redact_tool_args_log_text(args);
      EXPECT_NE(logged.find("[REDACTED"), std::string::npos) << name << " / " << road.name << ": " << logged;
      for (const std::string secret : shape.at("secrets")) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << name << " / " << road.name << ": " << logged;
        EXPECT_EQ(logged.find(percent_encoded(secret)), std::string::npos)
            << name << " / " << road.name << ": " << logged;
      }
    }
  }
}

TEST(RedactionRoads, EveryShapeIsHiddenOnEveryRoad) {
  const Json& shapes = shapes_table().at("shapes");
  ASSERT_GE(shapes.size(), 60u);
  expect_hidden_on_every_road(shapes);
}

TEST(RedactionRoads, EverySecretFamilyIsHiddenOnEveryRoad) {
  const Json& secrets = families_table().at("secrets");
  ASSERT_GE(secrets.size(), 50u);
  expect_hidden_on_every_road(secrets);
}

// A value whose context says it is a secret goes whatever it reads like: "machine h login u
// password sunflower", "mysqladmin -u root password 602915", "--sftp-pass 'purple monkey
// dishwasher'", "<add key=\"StorageAccountKey\" value=\"...\"/>", "{\"api_keys\": [...]}".
TEST(RedactionRoads, StructuredContextsAreHiddenOnEveryRoad) {
  const Json cases = expand_contexts(contexts_table());
  ASSERT_GE(cases.size(), 300u);
  expect_hidden_on_every_road(cases);
}

// A variable or header whose name says it holds a secret loses its value however it is given.
void expect_named_values_hidden(const Json& table) {
  for (const Json& named : table) {
    const std::string name = named.at("name");
    const std::string value = named.at("value");
    std::vector<Json> cases = {
        Json{{"env", {{name, value}}}},
        Json{{"headers", {{name, value}}}},
        Json{{"headers", Json::array({Json::array({name, value})})}},
        Json{{"headers", Json::array({Json{{"name", name}, {"value", value}}})}},
        Json{{"command", "curl -H '" + name + ": " + value + "' https://x.test"}},
    };
    // A variable's name in an environment list and a command line; a header name is no variable name.
    if (name.find('-') == std::string::npos) {
      cases.push_back(Json{{"env", Json::array({name + "=" + value})}});
      cases.push_back(Json{{"command", "env " + name + "=" + value + " ./run.sh"}});
    }
    for (const Json& args : cases) {
      const std::string logged = redact_tool_args_log_text(args);
      EXPECT_EQ(logged.find(value), std::string::npos) << logged;
    }
  }
}

TEST(RedactionRoads, ValuesOfSecretNamesAreHidden) {
  expect_named_values_hidden(shapes_table().at("named"));
  expect_named_values_hidden(families_table().at("named"));
}

// Ordinary texts that look like the shapes above come back as sent on every road that carries
// them as values (a member name holding a label hides its member's value by the member rule).
void expect_kept_on_every_road(const Json& texts) {
  for (const std::string text : texts) {
    for (const Road& road : roads()) {
      if (std::string_view(road.name).ends_with(" name")) continue;
      const Json args = road.args(text);
      EXPECT_EQ(redact_tool_args_log_text(args), dump_lossy(args)) << road.name << ": " << text;
    }
  }
}

TEST(RedactionRoads, OrdinaryTextsAreKeptOnEveryRoad) { expect_kept_on_every_road(shapes_table().at("kept")); }

// Texts where a secret word stands as a word of a sentence, a command or a setting that is no
// secret: its neighbour is an ordinary word, number, duration, path or flag.
TEST(RedactionRoads, OrdinaryTextsWithSecretWordsAreKeptOnEveryRoad) {
  const Json& kept = families_table().at("kept");
  ASSERT_GE(kept.size(), 40u);
  expect_kept_on_every_road(kept);
}

// Code that names secrets without holding one (a call, an index, a member access, a quoted name
// of a variable or key, a type, a variable reference) and settings ("auth: none", "argon2id")
// come back as they were sent, as do sentences where a command's or file's keyword is a word.
TEST(RedactionRoads, CodeAndSettingsAreKeptOnEveryRoad) {
  const Json& kept = contexts_table().at("kept");
  ASSERT_GE(kept.size(), 40u);
  expect_kept_on_every_road(kept);
}

// Members with plural secret names hold a list of secrets: they are hidden whole, as "password"
// is, wherever they stand; counts of tokens and lists of key names stay.
TEST(RedactionRoads, PluralSecretMembersAreHiddenWhole) {
  const Json args = Json::parse(R"({
      "passwords": ["sunflower", "602915"],
      "arguments": {"api_keys": ["quietmeadow"], "authTokens": {"ci": "purple monkey"}, "secrets": [["Wq7rT2mZk9"]]},
      "usage": {"max_tokens": 4096, "input_tokens": 12, "tokens": ["a", "b"], "keys": ["ctrl", "c"], "sort_keys": ["name"]}
  })");
  const Json expected = Json::parse(R"({
      "passwords": "[REDACTED]",
      "arguments": {"api_keys": "[REDACTED]", "authTokens": "[REDACTED]", "secrets": "[REDACTED]"},
      "usage": {"max_tokens": 4096, "input_tokens": 12, "tokens": ["a", "b"], "keys": ["ctrl", "c"], "sort_keys": ["name"]}
  })");
  EXPECT_EQ(redact_tool_args_log_text(args), dump_lossy(expected));
}

// Ordinary variable and header names keep their values, and names that are no credential stay.
TEST(RedactionRoads, OrdinaryNamesAreKept) {
  const Json cases[] = {
      Json::parse(R"({"env": {"PWD": "/home/dev", "OLDPWD": "/tmp", "SSH_KEY_PATH": "~/.ssh/id", "GPG_KEY_ID": "0x1F",
                              "KEYBOARD": "us", "SKIP_TESTS": "1"}})"),
      Json::parse(R"({"env": ["PWD=/home/dev", "SSH_KEY_PATH=~/.ssh/id", "SECRET_NAME=app-tls", "MODE=dev"]})"),
      Json::parse(R"({"headers": {"Accept": "*/*", "Content-Type": "text/plain", "X-Request-Id": "7f3a2b1c",
                                  "Keep-Alive": "timeout=5", "Sec-Fetch-Mode": "cors"}})"),
      Json::parse(R"({"headers": [["Accept", "*/*"], {"name": "X-Request-Id", "value": "7f3a"}]})"),
      Json::parse(R"({"arguments": {"key": "Enter", "submitKey": "Enter", "sortKey": "name", "keys": ["ctrl", "c"]}})"),
  };
  for (const Json& args : cases) {
    EXPECT_EQ(redact_tool_args_log_text(args), dump_lossy(args)) << args.dump();
  }
}

// A member name that is itself a credential is logged as a marker; two such names stay two
// members (numbered in the order of the names as sent).
TEST(RedactionRoads, SecretMemberNamesBecomeMarkers) {
  const Json args = Json::parse(R"({
      "env": {"ghp_FAKEu8jzPde0IgxLd6GncfBAepfJBd0Kh8": "1", "gho_FAKEKLzdocJ2isAjIhKtJ0RlgLKOmxgJTeKd": "2", "TZ": "UTC"},
      "headers": {"xoxb-2048123456-1234567890123-FAKEb0tB0dy42xyzQ": "x", "Accept": "*/*"}
  })");
  EXPECT_EQ(redact_tool_args_log_text(args), dump_lossy(Json::parse(R"json({
      "env": {"TZ": "UTC", "[REDACTED]": "2", "[REDACTED] (2)": "1"},
      "headers": {"Accept": "*/*", "[REDACTED]": "x"}
  })json")));
}

}  // namespace
}  // namespace velkor::redaction
