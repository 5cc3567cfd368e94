#include "redaction/commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "redaction/redaction.h"
#include "support/redaction_cases.h"
#include "support/redaction_roads.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using OptionCase = velkor::testing::RoadCase;

// Options named as secrets in every spelling, user:secret pairs, programs' own short options,
// keywords and standard input, and the last word of "--secret NAME VALUE".
TEST(RedactCommandOptions, HidesPasswordsByNameAndByProgram) {
  const OptionCase cases[] = {
      {"tool -password Qv8!mN2z -v", "Qv8!mN2z", "tool -password"},
      {"tool -authkey=Lr4-Tx9-Wq", "Lr4-Tx9-Wq", "tool -authkey="},
      {"setup.exe /AdminPassword:Pw7#kQ2x /quiet", "Pw7#kQ2x", "/quiet"},
      {"client -auth ops:Hx3-Vn8-Kq -port 1", "Hx3-Vn8-Kq", "-auth ops:"},
      {"client --proxy-cred ops:Rt5!Lm2", "Rt5!Lm2", "--proxy-cred ops:"},
      {"plink -batch -pw Yw2!Qs7x root@host", "Yw2!Qs7x", "root@host"},
      {"schtasks /create /tn Backup /ru CORP\\svc /rp Sk4#Tq9m /sc daily", "Sk4#Tq9m", "/sc daily"},
      {"wmic /node:h /user:admin /password:Wm7!Zx3c os get name", "Wm7!Zx3c", "os get name"},
      {"db2 connect to PROD user app using Dp3!Lk8q", "Dp3!Lk8q", "user app using"},
      {"echo 'Kr7!Bt2m' | kinit ops@CORP.EXAMPLE", "Kr7!Bt2m", "kinit ops@CORP.EXAMPLE"},
      {"cryptsetup open /dev/sdb2 data <<< 'Lk5#Vw8n'", "Lk5#Vw8n", "cryptsetup open"},
      {"pulumi config set --secret dbPassword 'Pl9!Rt4w'", "Pl9!Rt4w", "--secret dbPassword"},
      {"composer config --auth http-basic.repo.example deploy 'Cm3!Pw8z'", "Cm3!Pw8z", "deploy"},
      // Glued options, a community string, positional passwords and keywords of several words.
      {"rar a -hpHd9!Rar backup.rar docs/", "Hd9!Rar", "backup.rar docs/"},
      {"snmpget -v 2c -c Pr1v@teComm 192.0.2.7 sysName.0", "Pr1v@teComm", "192.0.2.7 sysName.0"},
      {"snmpset -v1 -cW0rk#Comm router1 1.3.6.1.2.1.1.5.0 s new", "W0rk#Comm", "router1"},
      {"mkpasswd -m sha-512 -R 5000 'Yes!Crypt7'", "Yes!Crypt7", "-m sha-512 -R 5000"},
      {"openssl passwd -6 -salt xyz Sh4!Pass", "Sh4!Pass", "-salt xyz"},
      {"qpdf --encrypt Usr#Pdf4 Own#Pdf8 128 -- a.pdf b.pdf", "Own#Pdf8", "128 -- a.pdf b.pdf"},
      {"qpdf --encrypt Usr#Pdf4 Own#Pdf8 128 -- a.pdf b.pdf", "Usr#Pdf4", "--encrypt"},
      {"ansible-vault encrypt_string --name db_pw 'Av!lt-42x'", "Av!lt-42x", "--name db_pw"},
      {"isql -v ShopDSN shop 'Is9l!Odbc'", "Is9l!Odbc", "ShopDSN shop"},
      {"gcloud secrets versions add db-pw --data-file=- <<< 'Gc!Sm-77q'", "Gc!Sm-77q", "db-pw"},
      {"SetEnv API_TOKEN Ap4ch3-Tk!n", "Ap4ch3-Tk!n", "SetEnv API_TOKEN"},
      {"fastcgi_param DB_PASSWORD Ngx!Fcgi9;", "Ngx!Fcgi9", "fastcgi_param DB_PASSWORD"},
      {"ENV REDIS_PASSWORD R3dis-Dock!er", "R3dis-Dock!er", "ENV REDIS_PASSWORD"},
      {"seedbox-cli 10.1.2.3 --auth ops:Sb4!Seed -l", "Sb4!Seed", "--auth ops:"},
      {"op signin --account team --raw <<< 'Op1!Pass9'", "Op1!Pass9", "op signin"},
      // A command that sets a variable named as a secret is fed its value; what is piped into a
      // file named as a secret's, decoded or through tee, is that secret; a Windows-style key.
      {"railway variables add STRIPE_SECRET_KEY <<< 'Rw4!lyQp9Zx'", "Rw4!lyQp9Zx", "STRIPE_SECRET_KEY"},
      {"echo 'Nt7!fyQz2Lw' | netlify env:set MAILGUN_API_KEY", "Nt7!fyQz2Lw", "MAILGUN_API_KEY"},
      {"echo 'c2VjcmV0UGFzczEyMw==' | base64 -d > ~/.ssh/deploy_pass", "c2VjcmV0UGFzczEyMw==", "base64 -d"},
      {"printf '%s' 'Mq3!vT8pLz' | sudo tee /run/keys/smtp_password", "Mq3!vT8pLz", "sudo tee"},
      {"echo 9f1c2e7d4b8a3c6e > config/credentials/production.key", "9f1c2e7d4b8a3c6e", "production.key"},
      {"setup.exe /quiet /key:QW3R-8TY2-ZX7C-4VB9", "QW3R-8TY2-ZX7C-4VB9", "/quiet /key:"},
      // A Windows program named with ".exe" in any case; expect's "assword:" prompt.
      {"PsExec.exe \\\\WS-014 -u CORP\\helpdesk -p Hd#Tue55x -h cmd", "Hd#Tue55x", "-u CORP"},
      {"expect -c 'spawn ssh admin@sw1; expect \"assword:\"; send \"Sw1tch-Core!\\r\"; interact'", "Sw1tch-Core!",
       "spawn ssh admin@sw1"},
      // A list of settings is no program's name; "-p" once a user was named; a generated key given
      // to "login" or "unseal".
      {"ldapsearch -x -D \"cn=svc,ou=services,dc=corp,dc=net\" -w 'Olive*Branch*19' -b \"ou=people\"",
       "Olive*Branch*19", "cn=svc,ou=services"},
      {"xcrun altool --upload-app -f Runner.ipa -u release@acme-mobile.io -p 'hqzr-wxvb-plmk-tnfd'",
       "hqzr-wxvb-plmk-tnfd", "-u release@acme-mobile.io"},
      {"pip install -q wandb && wandb login e41b9c07d25a8f3316c0b7e94a2d5f81c3e6079b",
       "e41b9c07d25a8f3316c0b7e94a2d5f81c3e6079b", "wandb login"},
      {"vault operator unseal 'q2RrW8vK7nT1yPz0mXc4BfLg9sHdJ3eA6uQiVoN5wZkY'",
       "q2RrW8vK7nT1yPz0mXc4BfLg9sHdJ3eA6uQiVoN5wZkY", "operator unseal"},
      {"cargo login --registry crates-io ciot5eXQA0PjHVWCALJSoSuUkMLIChpt", "ciot5eXQA0PjHVWCALJSoSuUkMLIChpt",
       "--registry crates-io"},
      // What a pipe feeds a password option that reads standard input.
      {"echo 'Pelican_Dune_63' | mariadb -h galera-1 -u backup_user --password=\"$(cat)\" -e 'SHOW STATUS'",
       "Pelican_Dune_63", "--password="},
      // Items of an argument list written as an array; the values a format that names a secret fills in.
      {"command: [\"redis-server\", \"--appendonly\", \"yes\", \"--requirepass\", \"Cinder-Moth-5529\"]",
       "Cinder-Moth-5529", "\"--appendonly\", \"yes\""},
      {"mysqldump --defaults-extra-file=<(printf '[client]\\nuser=backup\\npassword=%s\\n' 'Plover9^Ridge') shop",
       "Plover9^Ridge", "--defaults-extra-file="},
      // A program run in a command substitution; a private key piped into wg; SQL*Plus's CONNECT in
      // a heredoc.
      {"export BW_SESSION=\"$(bw unlock 'Amber sloth mirrors the quay' --raw)\" && bw list items",
       "Amber sloth mirrors the quay", "--raw"},
      {"echo 'ovrxXIX2B/+mP/cf1rQ7Pxvz+jnRp/Ej/hz43WjSbpw=' | wg pubkey",
       "ovrxXIX2B/+mP/cf1rQ7Pxvz+jnRp/Ej/hz43WjSbpw=", "wg pubkey"},
      {"sqlplus -s /nolog <<'EOF'\nCONNECT app_owner/Tiger_Rapids_77@//ora-scan.corp:1521/ORCLPDB1\nEXIT\nEOF",
       "Tiger_Rapids_77", "@//ora-scan.corp:1521/ORCLPDB1"},
      {"influx query --org acme -t 'Xq3v-Lm8K_pR2tZw9Nb4Yc7Hd1Fs6Ge0Ja5Ui-oPe4Rt7Wy2Ux9Ia3Sd6Fg1Hj==' "
       "'from(bucket:\"iot\")'",
       "Xq3v-Lm8K_pR2tZw9Nb4Yc7Hd1Fs6Ge0Ja5Ui", "--org acme"},
      {"echo 'umber falcon nine cedar' | gpg --batch --pinentry-mode loopback --passphrase-fd 0 -d s.tar.gpg | tar x",
       "umber falcon nine cedar", "--passphrase-fd 0"},
  };
  for (const OptionCase& c : cases) {
    const std::string out = redact_text(c.in);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << " -> " << out;
  }
}

// A credential option is read in every argument list, echoed or not: what echo or printf prints
// is the command a reader copies, and "cd ... &&", "time" and a clone URL before it change nothing.
TEST(RedactCommandOptions, ReadsEveryArgumentListEchoedOrNot) {
  const OptionCase cases[] = {
      {"echo curl -u alice:Tr0ub4dor https://example.invalid/", "Tr0ub4dor", "echo curl -u alice:"},
      {"cd /srv/app && echo curl -u alice:Tr0ub4dor https://example.invalid/", "Tr0ub4dor", "cd /srv/app &&"},
      {"time echo curl -u alice:Tr0ub4dor https://example.invalid/", "Tr0ub4dor", "time echo curl"},
      {"printf '%s\\n' curl -u alice:Tr0ub4dor https://example.invalid/", "Tr0ub4dor", "curl -u alice:"},
      {"cd /srv/app && curl -u alice:Tr0ub4dor https://example.invalid/", "Tr0ub4dor", "https://example.invalid/"},
      {"time curl -u alice:Tr0ub4dor https://example.invalid/", "Tr0ub4dor", "time curl -u alice:"},
      {"echo git clone https://alice:Tr0ub4dor@example.invalid/r.git", "Tr0ub4dor", "echo git clone https://alice:"},
      {"echo mysql -uroot -pTr0ub4dor shop", "Tr0ub4dor", "echo mysql -uroot -p"},
  };
  expect_each_hidden(cases);
  // What echo prints with no credential in it stays as it is.
  EXPECT_EQ(redact_text("echo curl -u alice https://example.invalid/"), "echo curl -u alice https://example.invalid/");
}

// The same programs and spellings without a password in them stay.
TEST(RedactCommandOptions, LeavesCommandsWithoutAPassword) {
  const std::string cases[] = {
      "pulumi config set --secret dbPassword",
      "plink -batch root@host uptime",
      "schtasks /query /tn Backup",
      "tool -password $PASSWORD -v",
      "tool --auth-type basic --verbose",
      "ls /run/secrets/token",
      "psexec \\\\host -s cmd.exe",
      // Options of dashes alone, as a diff's file lines are read.
      "--- a/a.txt",
      "tool --- -- -",
      "snmpwalk -v2c -c public localhost system",
      "mkpasswd -m help",
      "openssl passwd -help",
      "openssl rand -base64 32",
      "rar a -r -m5 backup.rar ./docs",
      "SetEnv APP_ENV production",
      "fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;",
      "ENV NODE_ENV production",
      "Usage: vault login [options] [AUTH K=V...]",
      // A file of another name, a variable's value, a documented default in a comment, a slash
      // word before an argument list.
      "echo 'hello' | base64 > notes/author.txt",
      "railway variables add STRIPE_SECRET_KEY <<< \"$STRIPE_SECRET_KEY\"",
      "# requirepass foobared",
      "U->>A: POST /token (client_id, code)",
      "setup.exe /quiet /key:license.txt",
      "kubectl create secret generic app-db --from-file=password=./db-password.txt --from-literal=username=shop",
      // "-p" after a user that is a port, a port mapping, a prompt or a flag; a commit after "log".
      "psql -U app -p 5432 -h db.internal shop",
      "docker run -u 1000 -p 8080:80 nginx",
      "sudo -u postgres -p 'Pass for %u:' psql",
      "cp -u -p notes2.txt /tmp/",
      "git log e41b9c07d25a8f3316c0b7e94a2d5f81c3e6079b",
      "gh auth login --hostname github.example.com",
      "args: [\"--config\", \"/etc/app.yaml\", \"--log-level\", \"debug\"]",
      "diff <(printf '%s\\n' alpha beta) <(echo gamma)",
      "DB_PASSWORD=$(pass show db/prod)",
      "wg show wg0 latest-handshakes",
      "we connect to the db over ssh, then CONNECT / AS SYSDBA",
  };
  for (const std::string& text : cases) EXPECT_EQ(redact_text(text), text);
}

// A word that is a lone quote at the very end of the text is read within the text: the pass may be
// handed a view of bytes that ends with no terminator after it.
TEST(RedactCommandOptions, ReadsALoneQuoteAtTheEndWithinTheText) {
  for (const std::string_view text : {"x '", "tool \"", "$cred = PSCredential(\"svc\", (ConvertTo-SecureString '"}) {
    const std::unique_ptr<char[]> bytes(new char[text.size()]);
    std::memcpy(bytes.get(), text.data(), text.size());
    EXPECT_EQ(redact_command_passwords(std::string_view(bytes.get(), text.size())), text);
  }
}

}  // namespace
}  // namespace velkor::redaction
