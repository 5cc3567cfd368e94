#include "redaction/secret_files.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redaction_cases.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using velkor::testing::expect_each_kept;
using velkor::testing::RoadCase;

// What a here document writes to a file named as a secret's, and the lines after a note naming
// one, lose what reads as a value; names, comments and words stay.
TEST(RedactSecretFiles, HidesTheValuesOfASecretFilesLines) {
  const RoadCase cases[] = {
      {"cat > ~/.config/deploy/credentials <<'EOF'\nsvc-backup\nQv8!mTr2Lp\nEOF\nchmod 600 "
       "~/.config/deploy/credentials",
       "Qv8!mTr2Lp", "svc-backup"},
      {"sudo tee /etc/app/api_token >/dev/null <<EOF\nZr4Kp9Wq2Lm7Xv\nEOF", "Zr4Kp9Wq2Lm7Xv", "sudo tee"},
      {"cat <<-END > /etc/ppp/auth.conf\n\t# dial-up\n\tuser=dialer\n\tsecret=Pp3#Dial9\nEND", "Pp3#Dial9",
       "# dial-up"},
      {"# /etc/rsyncd.secrets\nbackup:Rs9!ncQw2\n\n# then: chmod 600 /etc/rsyncd.secrets", "Rs9!ncQw2", "# then"},
      {"// config/master.key\n8c1f0e7d2b9a4c3e6f5d4a3b2c1e0f9a", "8c1f0e7d2b9a4c3e6f5d4a3b2c1e0f9a", "master.key"},
      {"# /etc/rsyncd.secrets  (chmod 600)\nmirror:Rsync-Mirror-Gull42\n", "Rsync-Mirror-Gull42", "mirror:"},
      {"# /etc/chrony.keys\n# ID  TYPE  KEY\n1 SHA1 HEX:f635baeb51d9425cacc08c81fa2219be8d4a489f",
       "f635baeb51d9425cacc08c81fa2219be8d4a489f", "1 SHA1 HEX:"},
      // Escapes read through: the here document as a JSON member holds it.
      {"{\"cmd\": \"cat > /run/keys/smtp_pass <<EOF\\nSm7!pLq2Wz\\nEOF\"}", "Sm7!pLq2Wz", "smtp_pass"},
  };
  expect_each_hidden(cases);
}

// A value alone on its line after a line that names a secret and ends with ":" or is a command
// at a prompt.
TEST(RedactSecretFiles, HidesAValueToldOnItsOwnLine) {
  const RoadCase cases[] = {
      {"Use this password to unlock the setup wizard:\n\n7c0e2f9a1b8d4c6e", "7c0e2f9a1b8d4c6e", "setup wizard"},
      {"$ vault-cli operator initial-token\nhvx9Lq2Wm7Tz4Rk\n", "hvx9Lq2Wm7Tz4Rk", "initial-token"},
      {"Das neue Passwort lautet:\n    Hb8!kLm2Qz", "Hb8!kLm2Qz", "lautet"},
      {"Credenziale nuova per il NAS:\n  Fiume!Lago42\n", "Fiume!Lago42", "per il NAS"},
      {"I changed the password this morning, new one below, the dot matters:\n\nplumb.Oyster-Violin9\n",
       "plumb.Oyster-Violin9", "the dot matters"},
      {"Got the new credentials from the vendor, the string is below, paste it into the vault:\n\n    "
       "Fq8Zx2Lm7Rv4Tn9P\n",
       "Fq8Zx2Lm7Rv4Tn9P", "paste it"},
      {"Backup codes for the shared ops account (each works once):\n4f7a2-9c1d8 b83e0-6a2f5 1d9c7-e4b20\n",
       "b83e0-6a2f5", "each works once"},
      // A list of codes one to a line: the later ones go with the first.
      {"te paso los códigos de recuperación (guárdalos en el KeePass):\n  k7q2-9xwm-3pz8\n  r4tn-6vbc-1yhd\nUn saludo",
       "r4tn-6vbc-1yhd", "Un saludo"},
      {"przesyłam kody zapasowe do konta na GitHubie, gdybyś straciła telefon:\n4f7a2-9c1e3\nb8d06-2e5f1\nTrzymaj je",
       "b8d06-2e5f1", "Trzymaj je"},
      // What printf feeds a password option through a file, its escapes read through; a password
      // told in prose wrapped at its width.
      {"sudo openvpn --config branch.ovpn --auth-user-pass <(printf 'jdoe\\nWinter-Lantern-57\\n') --daemon",
       "Winter-Lantern-57", "--daemon"},
      {"The relay credentials were rendered in clear text (relay pass was\nPostfix-Relay-2290) into sasl_passwd.",
       "Postfix-Relay-2290", "into sasl_passwd"},
      // Codes as the items of a numbered list, under a label that opens with a capital beyond ASCII.
      {"Återställningskoder för GitHub-kontot (spara på säkert ställe):\n  1. 8f3a2-c91d4\n  2. 7be60-41fa9\nAnvänd en "
       "kod per inloggning.",
       "7be60-41fa9", "Använd en kod"},
  };
  expect_each_hidden(cases);
}

TEST(RedactSecretFiles, LeavesOtherFilesAndLines) {
  const std::string texts[] = {
      "cat > docs/author.txt <<EOF\nWritten by Ann Lee, 2024\nrev 3f2a9c7\nEOF",
      "cat > keys/release-public.key <<EOF\nmQINBGV1x2sBEADk7z9Qp\nEOF",
      "cat > ~/.config/app/token <<EOF\n${APP_TOKEN}\nEOF",
      "Enter password:\nAuthentication failed, try again",
      "The token expires at:\n2025-01-01T00:00:00Z",
      "# /etc/app/secrets.env\n# every value comes from the vault\n",
      "Build finished:\n3f2a9c7e1b4d",
  };
  expect_each_kept(texts);
}

}  // namespace
}  // namespace velkor::redaction
