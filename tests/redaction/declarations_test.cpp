/*
 * Checks that a literal secret is hidden when code supplies it as a fallback or in a declaration,
 * and that similar code without such a secret is left alone. Each test builds one table and hands
 * it to a shared helper, so a new language form needs only a new row.
 */
#include "redaction/declarations.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redaction_cases.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using velkor::testing::expect_each_kept;
using velkor::testing::RoadCase;

// What a secret's variable falls back on or is declared with, in the languages that write it so.
TEST(RedactDeclaredLiterals, HidesFallbacksAndDeclarations) {
  // A row holds the whole text, the secret inside it and a fragment of code near the secret; the
  // last two must be copied exactly from the first. In the last row the encoded text itself counts
  // as the secret, since the command beside it turns it back into plain text.
  const RoadCase cases[] = {
      {"const apiKey = process.env.STRIPE_KEY ?? 'sk-dev-Fallb4ck';", "sk-dev-Fallb4ck", "process.env.STRIPE_KEY ??"},
      {"const jwtSecret = process.env[\"JWT_SECRET\"] || \"Jwt!Dev-Secret9\";", "Jwt!Dev-Secret9", "||"},
      {"DB_PASSWORD = os.getenv('DB_PASSWORD', 'Loc4l!Db')", "Loc4l!Db", "os.getenv('DB_PASSWORD',"},
      {"token = os.environ.get(\"GITHUB_TOKEN\") or \"Gh-Dev-7Xq2k\"", "Gh-Dev-7Xq2k", "or"},
      {"password = config.get('db', 'password', fallback='Cfg#Pw31')", "Cfg#Pw31", "fallback="},
      {"secret = ENV.fetch('SESSION_SECRET', 'Rb-Sess!on42')", "Rb-Sess!on42", "ENV.fetch("},
      {"mysql -u root -p\"${MYSQL_ROOT_PASSWORD:-R00t!Dflt}\"", "R00t!Dflt", "${MYSQL_ROOT_PASSWORD:-"},
      {"val token = System.getenv(\"BOT_TOKEN\") ?: \"Bot-Dflt!77\"", "Bot-Dflt!77", "?:"},
      {"String key = env.getOrDefault(\"API_SECRET\", \"Def4ult#Sec\");", "Def4ult#Sec", "getOrDefault"},
      {"    pub const SMTP_PASS: &str = \"Rs7!smtp-ci\";", "Rs7!smtp-ci", "SMTP_PASS: &str ="},
      {"let apiToken: string = 'Ts-Tok3n!x';", "Ts-Tok3n!x", "apiToken: string ="},
      {"variable \"admin_password\" {\n  type    = string\n  default = \"Tf#Adm1n-9\"\n}", "Tf#Adm1n-9", "default ="},
      {"DB_PASS=$(echo 'UzNjcjN0IQ==' | base64 --decode)", "UzNjcjN0IQ==", "base64 --decode"},
  };
  expect_each_hidden(cases);
}

// Fallbacks of other names, empty ones and variables, and declarations without a literal stay.
TEST(RedactDeclaredLiterals, LeavesOtherFallbacks) {
  // These are near misses of the rows above: `TOKEN_TTL` has a secret-like word in its name but
  // falls back on the number 3600, `$DEFAULT_PW` is a reference and not a value, and the last text
  // assigns a message for the user to a field called password.
  const std::string cases[] = {
      "const port = process.env.PORT || 3000;",
      "const apiKey = process.env.API_KEY || '';",
      "const host = process.env.DB_HOST ?? 'localhost';",
      "timeout = os.getenv('TOKEN_TTL', '3600')",
      "PGPASSWORD=\"${PGPASSWORD:-$DEFAULT_PW}\" psql",
      "echo \"${TOKEN_FILE:-/run/secrets/token}\"",
      "variable \"region\" {\n  default = \"eu-west-1\"\n}",
      "let retries: number = 3;",
      "DB_USER=$(echo admin)",
      "const label = isAdmin ? 'Admin' : 'User';",
      "errors.password = form.password || 'Password is required';",
  };
  expect_each_kept(cases);
}

}  // namespace
}  // namespace velkor::redaction
