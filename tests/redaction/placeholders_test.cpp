#include "redaction/placeholders.h"

#include <gtest/gtest.h>

#include <string>

#include "redaction/redaction.h"
#include "support/redaction_roads.h"

namespace velkor::redaction {
namespace {

using velkor::testing::logged;
using velkor::testing::without_white_space;

// What is never a secret stays on every road, though it stands where a secret would.
TEST(RedactPlaceholders, NeverSecretStaysOnEveryRoad) {
  const std::string cases[] = {
      "curl -H 'Authorization: Bearer <access-token>' https://api.example.org",
      "Authorization: Bearer YOUR_ACCESS_TOKEN",
      "api_token: \"{{ secrets.deploy_token }}\"",
      "DB_PASSWORD=${DB_PASSWORD:?unset}",
      "set API_KEY=%API_KEY%",
      "STRIPE_SECRET=put-your-key-here",
      "Password: ************",
      "{\"password\": \"••••••••\"}",
      "  + db_password = (sensitive value)",
      "Usage: tool --api-token <token> [--verbose]",
      "  -s, --secret[=VALUE]    the shared secret; asked for when left out",
      "  --access-token TOKEN    the token to call the API with",
      "PublicKey = mX2pQ9vL4tR8wK1zB6nJ3cF7hD0sA5gY2eU8iO4kL1M=",
      "\"public_key\": \"Qk9Lm2Xv8Rt4Wn6Ky1Bd5Hf0Jg3Mc7Ne2Sa8Ub4Vi=\"",
      "recipient: age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj",
      "authorized: ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJx4Lm9Qp2Wv7Rt3Yz8Kb1Nc5Fd0Gh6Jk2Mn4Pq8St ops@host",
      // Credentials masked after their prefix, a marker already in place, names standing for
      // values, captions, settings and a bracketed usage line's argument.
      "PAYMENT_KEY=sk_live_************************9f2a",
      "  token: ghp_********",
      "WEBHOOK_SECRET=whsec_xxxxxxxxxxxxxxxx",
      "curl -H \"Authorization: Bearer sk_test_...\" https://api.example.com/v1/items",
      "{'Cookie': '[REDACTED]', 'Accept': 'text/html'}",
      "AMQP_URL=amqp://USER:PASSWORD@broker:5672/",
      "smtp_password: SMTP_PASSWORD",
      "{\"form.password\": \"Kennwort\", \"form.user\": \"Benutzer\"}",
      "{\"label_password\": \"Contraseña\"}",
      "permissions:\n  id-token: write\n  contents: read",
      "usage: fetch [--client-secret SECRET] [--dry-run] URL",
      // An option without an argument, then its description a column further on.
      "Options:\n  -W, --password          force password prompt\n      --no-password       never prompt for it",
      // A structure under a name that only likely names a secret.
      "const TOKEN_LIMITS = [\n  { scope: \"read\", max: 100 },\n  { scope: \"admin\", max: 5 },\n];",
      // A format string's hole, a mask showing its last characters, a name and the file that
      // holds its value, a parameter's type.
      "engine = create_engine(f\"postgresql://analyst:{password}@pg-dw/dw\")",
      "secret_key     ****************Nk8x shared-credentials-file",
      "LoadCredential=tls_key:/etc/credstore/tls.key",
      "export function validatePassword(pw: string): string | null {",
      "{\"message\":\"Invalid API Key provided: sk_live_****...a9Qx\"}",
      // A way of authenticating, and a secret kept elsewhere named to be found there.
      "vault:\n  authentication: KUBERNETES\n  kubernetes:\n    role: orders-app",
      "postgresql:\n  auth:\n    username: app\n    existingSecret: app-db-credentials",
      // A file the value is read from, a secret's name in a store's spelling, a secret kept elsewhere.
      "vault kv put secret/app password=@password.txt",
      "gcloud secrets versions access latest --secret=db-password",
      "helm upgrade app ./chart --set db.existingSecret=app-db --set db.passwordKey=password",
      // A key's fingerprint, masks of two wide signs or before an escaped line end, a list of
      // names, a sign in quotes that a password may start with.
      "你的公钥指纹是 SHA256:Hn4q2sT8uVw0xYz1aBcDeFgHiJkLmNoPqRsTuVwXyZ8，请确认一下。",
      "D OkHttp  : Authorization: ██\nD OkHttp  : X-Device-Id: 8c2f4a7e1b9d3f60",
      "{\"outputs\": [{\"text\": [\"OpenAI API key: ········\\n\"]}]}",
      "services:\n  db:\n    secrets: [pg_pw, api_key]",
      "Use -p=secret if the first character of the password is '-'.",
      // Names that build and release tools fill in.
      "<add key=\"ClientSecret\" value=\"#{ClientSecret}#\" />",
      "spring.datasource.password=@db.password@",
      "\"ApiKey\": \"__ApiKey__\"",
      "command_line $USER1$/check_http -H $HOSTADDRESS$ -a admin:$USER3$",
      // The store a secret is kept in, named in a sentence.
      "パスワードは1Passwordの「本番DB」項目を参照してください。",
      "Пароль в 1Password, ищи по названию prod-db",
      // A secret store's reference, a pattern of wildcards, a cookie header of settings.
      "database:\n  password: vault:secret/data/prod/db#password",
      "redis-cli --scan --pattern 'session:*' | head -20",
      "Cookie: theme=dark; lang=de; consent=analytics:false",
      // Keys of a store as paths, an image's digest, files named beside a user.
      "redis-cli --scan --pattern 'token:user:*' | head -5\nredis-cli TTL token:user:48213",
      "docker pull ghcr.io/acme/secret-sync@sha256:9b2f4c7e1a3d5f60e8b1c2d4a6f7e9b0c3d5e7f91a2b4c6d8e0f1a3b5c7d9e1f",
      "[database]\nuser = myapp\npassword_file = /run/secrets/db_password",
      // A token's header alone, a hasher's class path, a compound word after a label, a word of
      // another script after a name.
      "The header decodes to {\"alg\":\"HS256\"}, which encodes to eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.",
      "PASSWORD_HASHERS = [\"django.contrib.auth.hashers.Argon2PasswordHasher\"]",
      "Re-enabled refresh-token cronjob; no credentials changed.",
      "APIトークンは環境変数 API_TOKEN から読み込まれます。有効期限は90日です。",
      "redis-cli HGET apikey:meta:tenant-77 created_at",
  };
  for (const std::string& text : cases) {
    for (int road = 0; road < 3; ++road) {
      EXPECT_EQ(without_white_space(logged(text, road)), without_white_space(text)) << "road " << road;
    }
  }
}

// A real value beside such words still goes.
TEST(RedactPlaceholders, RealValuesStillGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer Xk7Qp2Lm9wRt4Vn8", "Xk7Qp2Lm9wRt4Vn8"},
      {"Password: Zq!8mLp2", "Zq!8mLp2"},
      {"PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="},
      {"--password HUNTER2X", "HUNTER2X"},
      // A value a column after its option on a command line, and on a continued one.
      {"mysql --password  hunter2 -h db", "hunter2"},
      {"  --password    s3cretPw   \\\n  --host db", "s3cretPw"},
      {"PAYMENT_KEY=sk_live_Qx7Lm2Pv9Rt4Wn6Ky1Bd5Hf0", "Qx7Lm2Pv9Rt4Wn6Ky1Bd5Hf0"},
      {"{\"password\": \"Kennwort42!\"}", "Kennwort42!"},
  };
  for (const auto& [text, secret] : cases) {
    const std::string out = redact_text(text);
    EXPECT_EQ(out.find(secret), std::string::npos) << text << " -> " << out;
  }
}

TEST(RedactPlaceholders, AskedOfARange) {
  const std::string text = "token=<paste here> pw=xxxxxxxx key=AbC123dEf";
  EXPECT_TRUE(is_never_secret(text, text.find('<'), text.find('>') + 1));
  EXPECT_TRUE(is_never_secret(text, text.find("paste"), text.find("paste") + 5));
  EXPECT_TRUE(is_never_secret(text, text.find("xxxxxxxx"), text.find("xxxxxxxx") + 8));
  EXPECT_FALSE(is_never_secret(text, text.find("AbC"), text.size()));
}

}  // namespace
}  // namespace velkor::redaction
