#include "redaction/declarations.h"

#include <gtest/gtest.h>

#include <string>

#include "redaction/redaction.h"
#include "support/redaction_roads.h"

namespace velkor::redaction {
namespace {

using velkor::testing::logged;
using velkor::testing::without_white_space;

struct DeclarationCase {
  std::string in;
  std::string secret;  // must not survive
  std::string kept;    // must survive
};

// What a secret's variable falls back on or is declared with, in the languages that write it so.
TEST(RedactDeclaredLiterals, HidesFallbacksAndDeclarations) {
  const DeclarationCase cases[] = {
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
  for (const DeclarationCase& c : cases) {
    for (int road = 0; road < 3; ++road) {
      const std::string out = logged(c.in, road);
      EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
    }
    EXPECT_NE(redact_text(c.in).find(c.kept), std::string::npos) << redact_text(c.in);
  }
}

// Fallbacks of other names, empty ones and variables, and declarations without a literal stay.
TEST(RedactDeclaredLiterals, LeavesOtherFallbacks) {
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
  };
  for (const std::string& text : cases) {
    for (int road = 0; road < 3; ++road) {
      EXPECT_EQ(without_white_space(logged(text, road)), without_white_space(text)) << text;
    }
  }
}

}  // namespace
}  // namespace velkor::redaction
