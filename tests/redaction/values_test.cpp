#include "redaction/values.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::redaction {
namespace {

TEST(RedactionValues, NamesAreJudgedByWhatTheyName) {
  struct Case {
    const char* name;
    NameSecrecy secrecy;
  };
  const Case cases[] = {
      {"password", NameSecrecy::kCertain},
      {"DB_PASS", NameSecrecy::kCertain},
      {"PGPASSWORD", NameSecrecy::kCertain},
      {"client_secret", NameSecrecy::kCertain},
      {"X-Api-Key", NameSecrecy::kCertain},
      {"accountKey", NameSecrecy::kCertain},
      {"TS_AUTHKEY", NameSecrecy::kCertain},
      {"_auth", NameSecrecy::kCertain},
      {"_authToken", NameSecrecy::kCertain},
      {"BEARER", NameSecrecy::kCertain},
      {"Authentication", NameSecrecy::kCertain},
      {"Proxy-Authorization", NameSecrecy::kCertain},
      {"X-Honeycomb-Team", NameSecrecy::kCertain},
      {"X-Hub-Signature-256", NameSecrecy::kCertain},
      {"MYSQL_PWD", NameSecrecy::kCertain},
      // Rails's "SECRET_KEY_BASE" is the key itself, not a base of one.
      {"SECRET_KEY_BASE", NameSecrecy::kCertain},
      {"credentials", NameSecrecy::kCertain},
      {"Circle-Token", NameSecrecy::kCertain},
      // Compounds ending in "pw", session cookies by name, and a session's or a community's value.
      {"bindpw", NameSecrecy::kCertain},
      {"SMTP_ROOTPW", NameSecrecy::kCertain},
      {"sessionid", NameSecrecy::kCertain},
      {"PHPSESSID", NameSecrecy::kCertain},
      {"sessionId", NameSecrecy::kNone},
      {"BW_SESSION", NameSecrecy::kLikely},
      {"OP_SESSION_team", NameSecrecy::kLikely},
      {"snmp_community", NameSecrecy::kLikely},
      {"SESSION_TIMEOUT", NameSecrecy::kLikely},
      // Plural names of secrets name a list of them.
      {"passwords", NameSecrecy::kCertain},
      {"api_keys", NameSecrecy::kCertain},
      {"apiKeys", NameSecrecy::kCertain},
      {"auth_tokens", NameSecrecy::kCertain},
      {"refreshTokens", NameSecrecy::kCertain},
      {"authtokens", NameSecrecy::kCertain},
      {"keys", NameSecrecy::kLikely},
      {"tokens", NameSecrecy::kNone},
      {"input_tokens", NameSecrecy::kNone},
      {"maxtokens", NameSecrecy::kNone},
      // A secret word that is not what the name names, or a key of no known kind.
      {"TOKEN_TTL_SECONDS", NameSecrecy::kLikely},
      {"TURKEY_TIMEZONE", NameSecrecy::kLikely},
      {"key", NameSecrecy::kLikely},
      {"STRIPE_KEY", NameSecrecy::kLikely},
      {"PWD", NameSecrecy::kLikely},
      // A key of data: of a cache, an index, a sort, a map.
      {"sortKey", NameSecrecy::kNone},
      {"sort_keys", NameSecrecy::kNone},
      {"cache_key", NameSecrecy::kNone},
      {"partition-key", NameSecrecy::kNone},
      // Compounds ending in "pass" with a head that names what it logs in to; others end alike.
      {"dnpass", NameSecrecy::kCertain},
      {"bindpass", NameSecrecy::kCertain},
      {"bypass", NameSecrecy::kNone},
      {"compass", NameSecrecy::kNone},
      {"authentication-key", NameSecrecy::kCertain},
      // A mail's public signature, and a secret that exists elsewhere.
      {"DKIM-Signature", NameSecrecy::kNone},
      {"db.existingSecret", NameSecrecy::kNone},
      // Nothing secret, or the secret's id, path or name.
      {"TEAM", NameSecrecy::kNone},
      {"max_tokens", NameSecrecy::kNone},
      {"KEYBOARD", NameSecrecy::kNone},
      {"OLDPWD", NameSecrecy::kNone},
      {"SSH_KEY_PATH", NameSecrecy::kNone},
      {"SECRET_NAME", NameSecrecy::kNone},
      // What describes a secret's form.
      {"PASSWORD_MIN_LENGTH", NameSecrecy::kNone},
      {"PASSWORD_RULE", NameSecrecy::kNone},
      {"tokenPattern", NameSecrecy::kNone},
      {"api_key_hint", NameSecrecy::kNone},
      // A name ending in "pwd" is a password's.
      {"CURLOPT_USERPWD", NameSecrecy::kCertain},
      {"dbpwd", NameSecrecy::kCertain},
      {"AWS_ACCESS_KEY_ID", NameSecrecy::kNone},
      {"token_type", NameSecrecy::kNone},
      {"", NameSecrecy::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(name_secrecy(c.name), c.secrecy) << c.name;
}

TEST(RedactionValues, OrdinaryValuesAreWordsNumbersDurationsPathsAndFlags) {
  for (const char* value : {"",
                            "reset",
                            "bucket",
                            "ls",
                            "src/",
                            "'src/'",
                            "Europe/Istanbul",
                            "3600",
                            "12",
                            "0x1F",
                            "30s",
                            "250ms",
                            "10MB",
                            "1.2.3-beta.4",
                            "--force",
                            "-p",
                            "app-tls",
                            "getUserName",
                            "argon2",
                            "id_ed25519",
                            "https://example.test/reset?page=2",
                            "~/.ssh/id",
                            "ctrl+shift+p",
                            "two plain words",
                            "Enter"}) {
    EXPECT_TRUE(is_ordinary_value(value)) << value;
  }
  for (const char* value : {"Xk7Qp2Lm9w", "FAKEnetrcPw1", "a1b2c3", "QpZrTmWnYvLsKd", "9fceb02d0ae598e95dc9",
                            "wJalrXUtnFEMI/K7MDENG/bPxRfiCYFAKEKEY", "words and Xk7Qp2Lm9w"}) {
    EXPECT_FALSE(is_ordinary_value(value)) << value;
  }
}

TEST(RedactionValues, TokenShapesAreLongMixedAndRandom) {
  for (const char* value : {"8e4863d3fd4f92b40b0df75348c7a112", "Xk7Qp2Lm9wRt5Vb8Nc3Hd6Jf",
                            "123e4567-e89b-42d3-a456-426614174000", "\"ZmFrZTpGQUtFcGFzcw0aQ1bC2dE3\","}) {
    EXPECT_TRUE(is_token_shaped(value)) << value;
  }
  for (const char* value : {"Xk7Qp2Lm9w", "aaaaaaaaaaaaaaaaaaaaaaaa", "MyApplicationConfigurationLoader",
                            "https://example.test/a/b/c", "0123456789012345678901234"}) {
    EXPECT_FALSE(is_token_shaped(value)) << value;
  }
}

// A value after a secret's name is code when it is an expression, a reference or a type, and a
// literal otherwise, whatever its words.
TEST(RedactionValues, CodeIsToldFromLiterals) {
  for (const char* value : {"getpass.getpass('Password: ')",
                            "os.environ['WEATHER_API_KEY']",
                            "req.headers.authorization?.split(' ')[1];",
                            "errors.New(\"invalid token\")",
                            "config.getProperty(\"db.password\");",
                            "process.env.API_KEY",
                            "std::env::var(\"API_KEY\")?;",
                            "Token { kind }",
                            "Option<String>,",
                            "str = Field(...)",
                            "&str",
                            "new Credentials(user)",
                            "await vault.read('db')",
                            "apiKey;",
                            "$DB_PASSWORD",
                            "${DB_PASSWORD}",
                            "$(cat /run/secrets/db)",
                            "%DB_PASSWORD%",
                            "{{ secrets.DEPLOY_TOKEN }}",
                            "\"$API_TOKEN\"",
                            "f\"{prefix}-{name}\"",
                            "`Bearer ${token}`",
                            "'WEATHER_API_KEY'",
                            "\"db.password\"",
                            "(user, password)",
                            "{token}",
                            "%s",
                            "%w",
                            "%+v",
                            "$1",
                            "?",
                            ":password",
                            "!vault |",
                            "Token,",
                            "password"}) {
    EXPECT_TRUE(is_code_value(value, 0)) << value;
  }
  for (const char* value :
       {"sunflower", "602915", "'purple monkey dishwasher'", "Wq7rT2mZk9", "\"Zx8!mQ2vL7pe\"", "sunflower;",
        "'sunflower'", "`plain`", "\"SUNFLOWER\"", "'my-secret-token'", "Bearer abc", "(user, 'sunflower')",
        "Sunflower", "{ user: 'x' }", "", "$1abc", "?Xk7Qp", "%wq7rT2", "$1$Qx7Ld2pa$Vh3kZ9mWq1rT5yB8nC0sF"}) {
    EXPECT_FALSE(is_code_value(value, 0)) << value;
  }
}

// A sentence after a label keeps its words; a passphrase or a value with words after it does not.
TEST(RedactionValues, SentencesAreToldFromValues) {
  for (const char* text : {"click the link", "the next lexical token", "rotated every 30 days",
                           "all authentication tokens updated successfully.", "see the Settings page\nnext: x"}) {
    EXPECT_TRUE(reads_as_prose(text, 0)) << text;
  }
  for (const char* text : {"correct horse battery staple", "sunflower", "Wq7rT2mZk9 is the one", "the", "",
                           "purple monkey dishwasher", "the $PASSWORD"}) {
    EXPECT_FALSE(reads_as_prose(text, 0)) << text;
  }
}

TEST(RedactionValues, SettingWordsChooseASetting) {
  for (const char* value : {"none", "None", "required", "true", "off", "argon2id", "RS256", "\"bcrypt\"", "~"}) {
    EXPECT_TRUE(is_setting_word(value)) << value;
  }
  for (const char* value : {"sunflower", "602915", "bearer", "basic", "argon2id2", ""}) {
    EXPECT_FALSE(is_setting_word(value)) << value;
  }
}

// A generated body is long, mixes letters and digits and reads as no words; a hash, a name with a
// number or two and a long word are none.
TEST(RedactionValues, GeneratedBodiesAreLongMixedAndWordless) {
  for (const char* body : {"cxLMboGuEsBO14yb3VkH6MxyzgP4ULRFIq0P", "mwu4zy9zlyvxzn0a471h1ezafr6cae",
                           "CL2NALCWLPZBB9CZOTS74LQC4NJBI3L9HS982R2U", "aqTApjKScUhWcrunRj2KpQ32cKJlbgkW"}) {
    EXPECT_TRUE(is_generated_body(body)) << body;
  }
  for (const char* body : {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", "handlesLongNamesWithMoreThan30Characters2",
                           "someVeryLongCamelCaseFunctionNameHere", "cxLMboGuEsBO14yb3VkH6Mxyzg", "",
                           "cxLMboGuEsBO14yb3VkH6MxyzgP4ULRF-q0P"}) {
    EXPECT_FALSE(is_generated_body(body)) << body;
  }
}

}  // namespace
}  // namespace velkor::redaction
