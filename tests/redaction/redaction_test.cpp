#include "redaction/redaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace velkor::redaction {
namespace {

struct PlainTextCase {
  std::string in;
  std::string out;
};

// Texts that look plain at a glance but still change: white space of every kind, and
// credentials after other words.
TEST(RedactText, PlainLookingTextsStillChangeWhereTheyMust) {
  const PlainTextCase cases[] = {
      {"row 1", "row 1"},
      {"", ""},
      {"&<", "&<"},
      {" row", "row"},
      {"row ", "row"},
      {"a  b", "a b"},
      {"a\tb", "a b"},
      {"a\u00A0b", "a b"},
      {"a\u3000b", "a b"},
      {"x sk-12345678", "x [REDACTED]"},
      {"x ghp_12345", "x [REDACTED]"},
      {"Token abc", "Token abc"},
      {"Token a1b2c3d4", "Token [REDACTED]"},
      {"PASSWD=abc", "PASSWD=[REDACTED]"},
      {"-----BEGIN RSA PRIVATE KEY----- a -----END RSA PRIVATE KEY-----", "[REDACTED PRIVATE KEY]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST(RedactText, WordsAreJoinedBySingleBlanks) {
  const PlainTextCase cases[] = {
      {"a\n  b\r\n\tc", "a b c"},
      {"   ", ""},
      {"  lead and trail  ", "lead and trail"},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       "a b c"},
      {"caf\xE9 au lait", "caf\xE9 au lait"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST(RedactJsonValue, WalksValuesAndKeepsScalars) {
  const Json in = Json::parse(R"({
      "b": [["token: abc", 1, null, true, 2.5], {"x": ["sk-abcd1234", "plain  text"]}],
      "a": "note",
      "n": null
  })");
  const Json expected = Json::parse(R"({
      "a": "note",
      "b": [["token: [REDACTED]", 1, null, true, 2.5], {"x": ["[REDACTED]", "plain text"]}],
      "n": null
  })");
  EXPECT_EQ(redact_json_value(in), expected);
  EXPECT_EQ(redact_json_value(Json(7)), Json(7));
  EXPECT_EQ(redact_json_value(Json("password: x")), Json("password: [REDACTED]"));
}

TEST(RedactJsonValue, CredentialNamedMembersLoseTheirWholeValue) {
  const Json in = Json::parse(R"({
      "headers": {"Authorization": "Bearer x", "Cookie": "sid=1; theme=dark", "Accept": "text/html"},
      "password": "hunter2",
      "userPassword": {"value": "p"},
      "Set-Cookie": ["a=1"],
      "API_KEY": 12345,
      "clientSecret": null,
      "url": "https://example.test/?q=1"
  })");
  const Json expected = Json::parse(R"({
      "headers": {"Authorization": "[REDACTED]", "Cookie": "[REDACTED]", "Accept": "text/html"},
      "password": "[REDACTED]",
      "userPassword": "[REDACTED]",
      "Set-Cookie": "[REDACTED]",
      "API_KEY": "[REDACTED]",
      "clientSecret": "[REDACTED]",
      "url": "https://example.test/?q=1"
  })");
  EXPECT_EQ(redact_json_value(in), expected);
}

TEST(RedactToolArgsForLog, BulkyArgumentsBecomeTheirSize) {
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += "abcde\n";
  ASSERT_EQ(ten_lines.size(), 60u);
  const Json args = {{"path", "notes/a.md"}, {"content", ten_lines}, {"new_string", "token: abc"},
                     {"old_string", ""},     {"patch", 5},           {"nested", {{"content", "kept"}}}};
  const Json expected = {{"path", "notes/a.md"},
                         {"content", "[REDACTED] (59 bytes)"},
                         {"new_string", "[REDACTED] (17 bytes)"},
                         {"old_string", "[REDACTED] (0 bytes)"},
                         {"patch", 5},
                         {"nested", {{"content", "kept"}}}};
  EXPECT_EQ(redact_tool_args_for_log(args), expected);
  EXPECT_EQ(redact_tool_args_for_log(Json::object({{"content", {{"a", "token: x"}}}})),
            Json::object({{"content", {{"a", "token: [REDACTED]"}}}}));
  EXPECT_EQ(redact_tool_args_for_log(Json::array({"token: x"})), Json::array({"token: [REDACTED]"}));
}

TEST(RedactToolArgsForLog, CopyComesOutWithSortedKeys) {
  const Json args = Json::parse(R"({"z": 1, "a": 2, "m": 3})");
  EXPECT_EQ(redact_tool_args_for_log(args).dump(), R"({"a":2,"m":3,"z":1})");
}

// The log's text is written straight from the arguments; it must be exactly the compact text of
// the redacted copy.
TEST(RedactToolArgsForLog, LogTextIsTheCompactTextOfTheCopy) {
  const Json cases[] = {
      Json::parse(R"({"path": "a.md", "content": "x\n y\n", "patch": 5, "nested": {"content": "token: k"}})"),
      Json::parse(R"({"headers": {"Authorization": "Bearer abc", "Accept": "*"}, "password": "p", "n": [1, 2.5, true,
                      null, "ghp_1234567890abcdefghij1234", {"secret": 1}], "content": {"a": "b"}})"),
      Json::parse(R"({"sheets": [{"name": "Data", "rows": [[1, 1.25, true, "row 1", "&<", null, {"k": "v"}]]}]})"),
      Json::parse(R"({"text": "quote \" back \\ tab\t bell\u0007 \u00e9 \u2028 end", "content": "\u00e9  \u00e9"})"),
      Json::parse(R"(["token: x", {"content": "kept as text"}])"),
      Json::parse(R"("password=hunter2")"),
      Json::parse("7"),
      Json(nullptr),
      Json::object(),
      Json{{"bad", std::string("\xFF ok")}, {"content", std::string("\xC3")}},
  };
  for (const Json& args : cases) {
    EXPECT_EQ(redact_tool_args_log_text(args), dump_lossy(redact_tool_args_for_log(args))) << dump_lossy(args);
  }
}

// A workbook's rows run to megabytes; the log (300 entries, rewritten on each append) keeps each
// large member by its size alone and stays valid JSON, while small members stay as they were.
TEST(RedactToolArgsForLog, LogTextHoldsLargeMembersToTheirSize) {
  Json rows = Json::array();
  for (int n = 0; n < 2000; ++n) rows.push_back(Json::array({n, "x" + std::string(40, 'y')}));
  const Json sheets = Json::array({Json{{"name", "Data"}, {"rows", rows}}});
  const std::string long_text(70 * 1024, 'a');
  const Json args{{"path", "r.xlsx"}, {"sheets", sheets}, {"markdown", long_text}, {"title", "T"}};
  const Json logged = Json::parse(redact_tool_args_log_text(args));
  EXPECT_EQ(logged["path"], "r.xlsx");
  EXPECT_EQ(logged["title"], "T");
  EXPECT_EQ(logged["markdown"], "[REDACTED] (71680 bytes)");
  EXPECT_EQ(logged["sheets"], "[REDACTED] (" + std::to_string(dump_lossy(sheets).size()) + " bytes)");

  // A bulky text past the bound still counts its redacted bytes, as every bulky text does.
  const Json bulky{{"content", "password: hunter2 " + std::string(70 * 1024, 'd')}};
  EXPECT_EQ(redact_tool_args_log_text(bulky), dump_lossy(redact_tool_args_for_log(bulky)));

  // Just under the bound a member is kept whole.
  const Json small{{"markdown", std::string(64 * 1024, 'b')}};
  EXPECT_EQ(redact_tool_args_log_text(small), dump_lossy(redact_tool_args_for_log(small)));

  // Many members each under the bound: the whole text becomes one marker.
  Json many = Json::object();
  for (int n = 0; n < 5; ++n) many["m" + std::to_string(n)] = std::string(60 * 1024, 'c');
  const std::string text = redact_tool_args_log_text(many);
  EXPECT_EQ(Json::parse(text), "[REDACTED] (" + std::to_string(dump_lossy(many).size()) + " bytes)");
}

std::string repeated(std::string_view piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// A mebibyte argument made of the starts of what each pass looks for, over and over, must not
// make any pass search the rest of the text again from each start. Each input takes about two
// seconds in the sanitizer build on an idle machine and over ten times that on a loaded two-core
// one, so the inputs are split over tests that each run as an entry of their own.
void expect_mebibyte_arguments_finish(std::span<const std::string_view> pieces,
                                      std::span<const std::string> whole_inputs = {}) {
  constexpr size_t kMebibyte = 1 << 20;
  std::vector<std::string> inputs;
  for (const std::string_view piece : pieces) inputs.push_back(repeated(piece, kMebibyte));
  inputs.insert(inputs.end(), whole_inputs.begin(), whole_inputs.end());
  for (const std::string& input : inputs) {
    const auto started = std::chrono::steady_clock::now();
    const Json logged = redact_tool_args_for_log(Json{{"command", input}});
    EXPECT_TRUE(logged.at("command").is_string());
    // A pass that searched again from each start would take hours, so this bound only has to
    // tell those apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(180)) << input.substr(0, 40);
  }
}

// The starts of credentials of known shapes, URLs and their signatures.
constexpr std::string_view kShapePieces[] = {
    "ghp_",
    "SG.a.",
    "eyJhbGciOiJ.",
    "eyJhbGciOiJ.eyJzdWIiOiJ.",
    "MTk4NjIyNDgzNDcxOTI1MjQ4.",
    "123456:",
    "bot123456:A",
    "abc_",
    "abc~",
    "0123456789abcdef0123456789abcdef-us",
    "AAAAabcdefg:APA91b",
    "abc1Q~",
    "abc1Q~abcdefghijklmnopqrstuvwxyz0123456789",
};

constexpr std::string_view kUrlPieces[] = {
    "a://b:c@",
    "https://x.test/hooks/",
    "hooks.slack.com/services/",
    "discord.com/api/v",
    "&sig=",
    "oauth_signature=\"",
    "https://0123456789abcdef0123456789abcdef@sentry",
    "://",
    "%2",
    "https://x/?q=%20+",
    "https://x/?q=%41",
    "a",
    " ",
    "\xC2\xA0",
};

// The starts of labels, named values, cookies and command-line passwords.
constexpr std::string_view kLabelPieces[] = {
    "token ",
    "password=\"",
    "cookie: ",
    "Cookie:'",
    "A_KEY=",
    "X-Api-Key: ",
    "\"STRIPE_KEY\":",
    "password = a.b(",
    "password := '",
    "password: [",
    "{\"passwords\": {",
    "os.environ['API_KEY'] = ",
    "token: the ",
    "token: a",
    // Labels of other languages, literals read whole, members of object literals and arrays.
    "mdp:mdp ",
    "Passwort: ",
    "\xE5\xAF\x86\xE7\xA0\x81\xEF\xBC\x9A",
    "contrase\xC3\xB1"
    "a='",
    "KEY = b'",
    "KEY = String::from(\"",
    "{a: 1, pwd: ",
    "'password' => '",
    "/run/secrets/db_password:",
};

constexpr std::string_view kCommandPieces[] = {
    "mysql -p'",
    "sshpass -p ",
    "curl -u a:",
    "curl -u a ",
    "curl -b '",
    "smbclient -U a ",
    "htpasswd -b ",
    "pass:",
    "<<<'",
    "<<< ",
    "echo a | docker login --password-stdin ",
    "vault login ",
    "dotnet user-secrets set a ",
    "requirepass ",
    "redis-cli AUTH ",
    "rabbitmqctl add_user a ",
    "poetry config http-basic.a b ",
    "az keyvault secret set --value ",
    "printf a | docker secret create ",
    "echo a > pass ",
    "expect \"password:\" send \"",
    "wpa_passphrase a ",
    "setx A_PASSWORD ",
    "mysqlsh --uri a:b@",
};

// The starts of what the passes that judge a value by its context look for.
constexpr std::string_view kContextPieces[] = {
    "a:1:b:c:",
    "machine a.b login c password ",
    "mysqladmin password ",
    "sqlplus a/",
    "mc alias set ",
    "net use \\\\a\\b ",
    "--sftp-pass ",
    "--user_pass=",
    "xfreerdp /p:",
    "<add key=\"password\" value=\"",
    "define('DB_PASSWORD', '",
    "IDENTIFIED BY ",
    "WITH PASSWORD '",
    "aws configure set aws_secret_access_key ",
    "echo a | chpasswd ",
    "Fernet(b'",
    "ConvertTo-SecureString '",
    "auth=('a', '",
    "login(\"a\", \"",
    "- name: DB_PASSWORD\n  value: ",
};

// The starts of the formats that hold a secret: hashes, cookie jars and maps, Kubernetes
// Secrets, YAML lists, connection strings, files made on the fly, passwords told in prose.
constexpr std::string_view kFormatPieces[] = {
    "$2y$",
    "=$1$a",
    "{SSHA}",
    "pbkdf2_sha256$",
    ".a\tTRUE\t/\tTRUE\t1\tn\t",
    "cookies: {",
    "cookies: {'a",
    "cookies: [",
    "cookies.set('",
    "kind: Secret\ndata:\n  a: ",
    "kind: Secret\ndata: {",
    "access_tokens:\n  - a\n",
    "pwd=",
    "Pwd={",
    "--password-file=<(echo ",
    "SET PASSWORD = '",
    "password set to '",
    "# pw ",
    "the password is ",
    "password for a is ",
    "pass: ",
    "pass 1234567 ",
    "The PIN is 1234 ",
    "TOTP JBSW Y3DP ",
    "DB_PASS || '",
    "${API_TOKEN:-",
    "getenv('API_TOKEN', '",
    "variable \"db_password\" {",
    "INSERT INTO t (password) VALUES ('",
    "sp_addlogin '",
    "a\tpassword\n",
    "-----END RSA PRIVATE KEY-----\n",
    "PASS=$(echo -",
    "a1 LOGIN u '",
};

// The starts of escapes, split values, clauses, options in every spelling and what is never a
// secret.
constexpr std::string_view kReadingPieces[] = {
    "\\npassword=",
    "\\u003d",
    "'abcdefgh' 'ijklmnop' ",
    "ghp_Qx7Lm2Pv9Rt4\n",
    "\"a\\\n",
    "Passwort lautet ",
    "密码是",
    "пароль теперь ",
    "password ${",
    "password <a ",
    "Password: ****",
    "(sensitive ",
    "--secret a ",
    "-auth a:",
    "/TargetPassword:",
    "db2 using ",
    "echo a | kinit ",
    "IDENTIFIED WITH a BY '",
    "PublicKey = ",
    "--token TOKEN ",
};

constexpr std::string_view kKeyFilePieces[] = {
    "PuTTY-User-Key-File-", "Private-Lines: 1 ", "Private-MAC: ",
    "-----BEGIN ",          "-----END ",         "-----BEGIN PUBLIC KEY-----",
};

TEST(RedactionLongInputs, ReadingStartsFinish) { expect_mebibyte_arguments_finish(kReadingPieces); }

TEST(RedactionLongInputs, ShapeStartsFinish) { expect_mebibyte_arguments_finish(kShapePieces); }

TEST(RedactionLongInputs, UrlStartsFinish) { expect_mebibyte_arguments_finish(kUrlPieces); }

TEST(RedactionLongInputs, LabelStartsFinish) { expect_mebibyte_arguments_finish(kLabelPieces); }

TEST(RedactionLongInputs, CommandStartsFinish) { expect_mebibyte_arguments_finish(kCommandPieces); }

TEST(RedactionLongInputs, ContextStartsFinish) { expect_mebibyte_arguments_finish(kContextPieces); }

TEST(RedactionLongInputs, FormatStartsFinish) { expect_mebibyte_arguments_finish(kFormatPieces); }

// The key files' starts, every start at once, and the inputs whose shape is more than one piece.
TEST(RedactionLongInputs, KeyFilesAndMixturesFinish) {
  constexpr size_t kMebibyte = 1 << 20;
  std::string mixture;
  while (mixture.size() < kMebibyte) {
    for (const auto& pieces :
         {std::span<const std::string_view>(kShapePieces), std::span<const std::string_view>(kUrlPieces),
          std::span<const std::string_view>(kLabelPieces), std::span<const std::string_view>(kCommandPieces),
          std::span<const std::string_view>(kContextPieces), std::span<const std::string_view>(kFormatPieces),
          std::span<const std::string_view>(kKeyFilePieces)}) {
      for (const std::string_view piece : pieces) mixture += piece;
    }
  }
  const std::string whole[] = {
      mixture,
      "https://x.test/run?cmd=" + repeated("mysql%20-uroot%20-pX%3B", kMebibyte),
      repeated("Private-Lines: 1 AAAA ", kMebibyte) + "Private-MAC: 00",
      "-----BEGIN X-----" + repeated("-----END", kMebibyte),
  };
  expect_mebibyte_arguments_finish(kKeyFilePieces, whole);
}

}  // namespace
}  // namespace velkor::redaction
