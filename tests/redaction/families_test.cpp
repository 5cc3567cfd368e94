// Families of secrets that a worker passes as tool arguments and that are known by how code,
// other languages, sentences and issuers write them, each with exactly what stays around the
// secret; and ordinary texts of the same look that must come through as they were.
#include <gtest/gtest.h>

#include <string>

#include "redaction/redaction.h"
#include "support/redaction_roads.h"

namespace velkor::redaction {
namespace {

using velkor::testing::without_white_space;

// One text and the complete result expected for it. Because `out` is the whole text and not a
// fragment, a row also fixes where the marker starts and ends, and whether the quotes around the
// secret stay.
struct FamilyCase {
  std::string in;
  std::string out;
};

// Exact equality catches both a secret that survives and a neighbour that is hidden by mistake.
// EXPECT_EQ does not stop the test, so the loops below go on to the remaining rows, and the
// printed input tells which row failed.
void expect_redacted(const FamilyCase& c) { EXPECT_EQ(redact_text(c.in), c.out) << c.in; }

// A literal is read as its reader reads it: the prefix, the wrapper call and the struct around it
// are code and stay; the text inside the quotes goes.
TEST(RedactionFamilies, LiteralsAreJudgedWhole) {
  // Two results are correct here, depending on the form. Prefixed strings, PowerShell strings and
  // positional arguments keep their quotes, as in `b'[REDACTED]'`, while struct fields, `=>`
  // entries and `String::from` lose them, as in `pwd: [REDACTED]`. In calls that take a user and a
  // password, the user stays and only the later argument goes. A new row has to follow the form it
  // belongs to.
  const FamilyCase cases[] = {
      {"SIGNING_KEY = b'Zq8Wm3NxT4vLr7Kp'", "SIGNING_KEY = b'[REDACTED]'"},
      {"webhook_secret = f\"whk-9Lq2Xv7Rt\"", "webhook_secret = f\"[REDACTED]\""},
      {"ADMIN_PASSWORD = u'blue-harbor-77'", "ADMIN_PASSWORD = u'[REDACTED]'"},
      {"db_pass = r'q9Lz!mR2'", "db_pass = r'[REDACTED]'"},
      {"HMAC_KEY = rb'Kx82nPq0wE'", "HMAC_KEY = rb'[REDACTED]'"},
      {"token: br\"Yv3Qm8Lr\"", "token: br\"[REDACTED]\""},
      {"var connectionPassword = @\"Pa55w0rd!\";", "var connectionPassword = @\"[REDACTED]\";"},
      {"$pw = ConvertTo-SecureString \"Winter2024!\" -AsPlainText -Force",
       "$pw = ConvertTo-SecureString \"[REDACTED]\" -AsPlainText -Force"},
      {"$s = ConvertTo-SecureString -String 'P@ssw0rd123' -AsPlainText -Force",
       "$s = ConvertTo-SecureString -String '[REDACTED]' -AsPlainText -Force"},
      {"cfg := minio.Options{AccessKey: \"minio\", SecretKey: \"m1ni0S3cr3tK3y\"}",
       "cfg := minio.Options{AccessKey: [REDACTED], SecretKey: [REDACTED]}"},
      {"let client_secret = String::from(\"cs_8fJq2LxM\");", "let client_secret = String::from([REDACTED]);"},
      {"f = Fernet(b'ZmFrZS1mZXJuZXQta2V5LWZvci10ZXN0aW5nLTEyMzQ=')", "f = Fernet(b'[REDACTED]')"},
      {"db.createUser({user: \"app\", pwd: \"tundra42\", roles: [\"readWrite\"]})",
       "db.createUser({user: \"app\", pwd: [REDACTED], roles: [\"readWrite\"]})"},
      {"var c = new NetworkCredential(\"svc\", \"Cr3dPass9\");",
       "var c = new NetworkCredential(\"svc\", \"[REDACTED]\");"},
      {"requests.get(url, auth=('admin', 'opal-river-5'))", "requests.get(url, auth=('admin', '[REDACTED]'))"},
      {"server.login(\"alerts@example.test\", \"mailpass77\")",
       "server.login(\"alerts@example.test\", \"[REDACTED]\")"},
      {"DriverManager.getConnection(url, \"app\", \"jdbcPw991\")",
       "DriverManager.getConnection(url, \"app\", \"[REDACTED]\")"},
      {"$db = new PDO($dsn, 'app', 'pdoSecret5');", "$db = new PDO($dsn, 'app', '[REDACTED]');"},
      {"'password' => 'phpArr55',", "'password' => [REDACTED],"},
      {"PASSWORD: str = \"hunter2xyz\"", "PASSWORD: str = [REDACTED]"},
      {"$pw = \"P@ssw0rd!\" | ConvertTo-SecureString -AsPlainText -Force",
       "$pw = \"[REDACTED]\" | ConvertTo-SecureString -AsPlainText -Force"},
      {"db.changeUserPassword(\"app\", \"n3wPass77\")", "db.changeUserPassword(\"app\", \"[REDACTED]\")"},
  };
  for (const FamilyCase& c : cases) expect_redacted(c);
}

// The words for password, secret, token and key in other languages, as labels.
TEST(RedactionFamilies, LabelsInOtherLanguagesHideTheirValues) {
  // The separators vary as much as the labels: `:`, `=`, a colon after a space, the full-width
  // colon, and verbs such as `ist`, `es` and the Chinese one, which touches the value with no
  // space. The value can also end at a full-width comma: in the row with `xiangrikui99` followed
  // by one, the words after the comma must survive.
  const FamilyCase cases[] = {
      {"Passwort: Sonnenblume7", "Passwort: [REDACTED]"},
      {"Kennwort = Tulpe2023", "Kennwort = [REDACTED]"},
      {"API-Schlüssel=k8sFz2Qp", "API-Schlüssel=[REDACTED]"},
      {"contraseña=girasol2024", "contraseña=[REDACTED]"},
      {"Clave API: ab12cd34ef", "Clave API: [REDACTED]"},
      {"mot de passe : tournesol9", "mot de passe : [REDACTED]"},
      {"mdp: chaussette42", "mdp: [REDACTED]"},
      {"senha: girassol55", "senha: [REDACTED]"},
      {"wachtwoord=zonnebloem3", "wachtwoord=[REDACTED]"},
      {"chiave segreta: girasole12", "chiave segreta: [REDACTED]"},
      {"пароль: подсолнух77", "пароль: [REDACTED]"},
      {"Пароль: Berezka1", "Пароль: [REDACTED]"},
      {"パスワード: himawari88", "パスワード: [REDACTED]"},
      {"サーバーのパスワード：sakura2024", "サーバーのパスワード：[REDACTED]"},
      {"密码：xiangrikui99，请保管", "密码：[REDACTED]，请保管"},
      {"令牌: tk9f2LmQ", "令牌: [REDACTED]"},
      {"비밀번호: haebaragi42", "비밀번호: [REDACTED]"},
      {"hasło: slonecznik5", "hasło: [REDACTED]"},
      {"şifre: aycicegi61", "şifre: [REDACTED]"},
      {"lösenord=solros44", "lösenord=[REDACTED]"},
      {"Das Passwort ist Sonnenblume7", "Das Passwort ist [REDACTED]"},
      {"La contraseña es girasol2024", "La contraseña es [REDACTED]"},
      {"密码是xiangrikui99", "密码是[REDACTED]"},
      {"token de acceso: tk-99xx", "token de acceso: [REDACTED]"},
  };
  for (const FamilyCase& c : cases) expect_redacted(c);
}

// A value told in a sentence goes whatever it reads like: a word, a number.
TEST(RedactionFamilies, PlainValuesToldInSentencesAreHidden) {
  // Here the wording around a value marks it, since `velvet` or `4821` alone looks like nothing
  // secret. The comma after `lemonade42` ends the value, so the rest of that sentence stays. A
  // pair such as `admin/hunter2` is replaced as one piece, whereas in `user: admin pass: letmein7`
  // the user has its own label and is kept.
  const FamilyCase cases[] = {
      {"root password set to velvet", "root password set to [REDACTED]"},
      {"pwd: harbor13", "pwd: [REDACTED]"},
      {"pass 52861065", "pass [REDACTED]"},
      {"login with password quartz", "login with password [REDACTED]"},
      {"the password is meadow", "the password is [REDACTED]"},
      {"The wifi password is lemonade42, ask Sam for the guest one.",
       "The wifi password is [REDACTED], ask Sam for the guest one."},
      {"user: admin pass: letmein7", "user: admin pass: [REDACTED]"},
      {"I changed the db password to pelican", "I changed the db password to [REDACTED]"},
      {"password for the staging db is orchid", "password for the staging db is [REDACTED]"},
      {"btw the admin pw is kestrel", "btw the admin pw is [REDACTED]"},
      {"The PIN is 4821", "The PIN is [REDACTED]"},
      {"door passcode: 998877", "door passcode: [REDACTED]"},
      {"credentials are admin/hunter2", "credentials are [REDACTED]"},
      {"Password was reset to velvet22", "Password was reset to [REDACTED]"},
      {"pwd=harbor13", "pwd=[REDACTED]"},
      {"the db pass is orange", "the db pass is [REDACTED]"},
      {"WiFi key: coffee2024", "WiFi key: [REDACTED]"},
  };
  for (const FamilyCase& c : cases) expect_redacted(c);
}

// Tokens by their issuers' prefixes, and one-time password seeds on a line that names them.
TEST(RedactionFamilies, VendorPrefixesAndOneTimePasswordSeeds) {
  // The first four rows must be recognised by the token's own prefix, as names like `HEROKU` or
  // `id` do not call it a secret. The two `LTAI` values are 22 and 16 characters long, so one
  // fixed length would not cover both. The last seed is written in four groups of four, and a
  // single marker must replace all the groups together with the spaces between them.
  const FamilyCase cases[] = {
      {"fly deploy -t fo1_q8Wm3NxT4vLr7Kp-Yc2Hd9Jf6Gb5Sa1Xe0Ru_3Ti7Ow", "fly deploy -t [REDACTED]"},
      {"HEROKU=HRKU-12ab34cd-56ef-78ab-90cd-12ef34ab56cd", "HEROKU=[REDACTED]"},
      {"aliyun configure set --access-key-id LTAI5tKq8Wm3NxT4vLr7Kp",
       "aliyun configure set --access-key-id [REDACTED]"},
      {"id LTAIq8Wm3NxT4vLr here", "id [REDACTED] here"},
      {"TOTP seed for the admin account: KRSXG5CTMVRXEZLU", "TOTP seed for the admin account: [REDACTED]"},
      {"2FA secret: JBSW Y3DP EHPK 3PXP", "2FA secret: [REDACTED]"},
  };
  for (const FamilyCase& c : cases) expect_redacted(c);
}

// Ordinary texts of the same look: code, commands, paths, public keys, placeholders and prose
// about passwords with no value in them.
TEST(RedactionFamilies, OrdinaryTextsStay) {
  // In these texts a secret-like name is followed by a command, a path, a lookup or a CI
  // placeholder, none of which is the secret itself. The PEM blocks are public keys, so their long
  // base64 lines must survive although they look like key material.
  const std::string texts[] = {
      "$password = Read-Host -AsSecureString",
      "$token = Invoke-RestMethod -Uri $authUrl -Method Post -Body $body",
      "$secret = Get-Content secret.txt",
      "$token = (Invoke-WebRequest -Uri $u).Content",
      "$apiKey = [System.Environment]::GetEnvironmentVariable(\"API_KEY\")",
      "kubectl create secret generic db --from-file=password=./secrets/db_password.txt",
      "docker run -v /run/secrets/db_password:/run/secrets/db_password:ro app",
      "  - ./secrets/db_password.txt:/run/secrets/db_password:ro",
      "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo\n-----END PUBLIC "
      "KEY-----",
      "-----BEGIN RSA PUBLIC KEY-----\nMIIBCgKCAQEA+xGZ/wcz9ugFpP07Nspo6U17l0YhFiFpxxU4pTk3Lifz9R3zsIsu\n"
      "-----END RSA PUBLIC KEY-----",
      "echo ${{ secrets.DOCKER_PASSWORD }} | docker login -u me --password-stdin",
  };
  // Both sides go through the same helper, so a change in spacing alone does not fail a row, but
  // any marker put into the text does.
  for (const std::string& text : texts)
    EXPECT_EQ(without_white_space(redact_text(text)), without_white_space(text)) << text;
}

}  // namespace
}  // namespace velkor::redaction
