#include "redaction/named_values.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redaction_cases.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using velkor::testing::expect_each_kept;
using velkor::testing::RoadCase;

// A name indexed by a constant, and a literal alone in brackets, still name their value.
TEST(RedactNamedValues, ReadsIndexesAndGroupedLiterals) {
  const RoadCase cases[] = {
      {"env[SMTP_PASSWORD] = Pool!Smtp4", "Pool!Smtp4", "env[SMTP_PASSWORD] ="},
      {"SESSION_KEY = (\n    \"sk-sess-9Qx2\"\n    \"Lm7Rv4Wn8Zp3\"\n)", "Lm7Rv4Wn8Zp3", "SESSION_KEY = ("},
      {"DB_PASSWORD = (\"Grp#Pw-117\")", "Grp#Pw-117", "DB_PASSWORD = ("},
      {"{\"password\": {\"type\": \"string\", \"default\": \"Sch3ma!Dflt\"}}", "Sch3ma!Dflt", "{\"password\":"},
      // make's assignments.
      {"REGISTRY_PASS := Mk-Reg1stry-Osprey", "Mk-Reg1stry-Osprey", "REGISTRY_PASS :="},
      {"API_SECRET ?= Qz8!wPm3Lt", "Qz8!wPm3Lt", "API_SECRET ?="},
      {"DEPLOY_TOKEN ::= Dp7!tKz2Wq", "Dp7!tKz2Wq", "DEPLOY_TOKEN ::="},
      // A passphrase of words and a number joined by dots is no member access.
      {"ansible-playbook site.yml -e 'ansible_user=deploy ansible_become_pass=Birch.Canyon.61'", "Birch.Canyon.61",
       "ansible_user=deploy"},
      {"Environment=\"SMTP_USER=relay@example.net\" \"SMTP_PASSWORD=Quince.Ledger.72\"", "Quince.Ledger.72",
       "SMTP_USER"},
      // A compound that names a password by what it logs in to; a device's "set" line; a
      // capitalised builder after an empty list; a label's value after an aside in brackets.
      {"dn = cn=dovecot,ou=Service,dc=corp\ndnpass = Dove-Ldap-Sable7", "Dove-Ldap-Sable7", "dn = cn=dovecot"},
      {"set protocols bgp group transit-a neighbor 203.0.113.9 authentication-key \"Bgp-Md5-Quail42\"",
       "Bgp-Md5-Quail42", "neighbor 203.0.113.9"},
      {"Auth: []ssh.AuthMethod{ssh.Password(\"GoSsh-Marlin-57\")},", "GoSsh-Marlin-57", "[]ssh.AuthMethod{"},
      {"- token API temporaneo (scade il 30/03): crm_tmp_Q7mZ2vLr9TkWp4NbY8cJ", "crm_tmp_Q7mZ2vLr9TkWp4NbY8cJ",
       "(scade il 30/03)"},
      // LDIF gives a value in base64 after "::".
      {"mail: marie.durand@corp.local\nuserPassword:: UXVpbGwtSGFyYm9yLTY2MjA=", "UXVpbGwtSGFyYm9yLTY2MjA=",
       "userPassword::"},
      // A literal added to a scheme's variable.
      {"config.httpAdditionalHeaders = [\n    \"Authorization\": prefix +\n        "
       "\"b39ODQHZgkzoLzV3p9HkRfa0XRIh\",\n]",
       "b39ODQHZgkzoLzV3p9HkRfa0XRIh", "prefix +"},
      // LDAP's "olcRootPW"; an app password as Google shows it, in groups.
      {"replace: olcRootPW\nolcRootPW: Slapd-Toucan-1186", "Slapd-Toucan-1186", "replace: olcRootPW"},
      {"account gmail\nuser backup.reports@gmail.com\npassword wxkq ptzr hvnm ybsd", "wxkq ptzr hvnm ybsd",
       "backup.reports@gmail.com"},
      // A key given by a macro of bytes; a name that says "signing" alone.
      {"let key = hex!(\"9f3c1a7e2b4d6f80a1c3e5b7d9f1a3c5\");", "9f3c1a7e2b4d6f80a1c3e5b7d9f1a3c5", "hex!("},
      {"const SIGNING = 'f3Kq9Lm2Xv7Wb4Rz8Tn1Pc5Yd6Hs0Ja3Ge9Ui2Oo';", "f3Kq9Lm2Xv7Wb4Rz8Tn1Pc5Yd6Hs0Ja3Ge9Ui2Oo",
       "const SIGNING ="},
      // A device's commands typed as one line; configuration set key by key in a chain of calls.
      {"ssh admin@sw-core-1 'configure terminal ; username netops privilege 15 secret 0 Cr0ssB@r-Switch9 ; end'",
       "Cr0ssB@r-Switch9", "configure terminal"},
      {"new SparkConf()\n  .set(\"spark.hadoop.fs.s3a.access.key\", \"AKIA4EXAMPLEM2N7QZK3\")\n  "
       ".set(\"spark.hadoop.fs.s3a.secret.key\", \"q9Lm2Xz7Tv4Rk8Pw1Nc5Yb3Hs0Jd6Fa2Eu7Gi9O\")",
       "q9Lm2Xz7Tv4Rk8Pw1Nc5Yb3Hs0Jd6Fa2Eu7Gi9O", "spark.hadoop.fs.s3a.secret.key"},
  };
  expect_each_hidden(cases);
}

// Indexes by variables, tuples of several items and calls stay as they are.
TEST(RedactNamedValues, LeavesIndexesByVariablesAndTuples) {
  const std::string cases[] = {
      "tokens[i] = next_token()",
      "env[APP_ENV] = production",
      "PASSWORD_FIELDS = (\"old\", \"new\")",
      // A schema's definition of a secret's field, and a note in brackets of where it is kept.
      "{\"password\": {\"type\": \"string\", \"minLength\": 12}}",
      "properties:\n  apiToken: {type: string, format: password}",
      "; password = (set in the vault)",
      // A sentence after a secret's name, and names that describe a secret's form.
      "auth: user bob logged in via password from 10.0.3.7",
      "const PASSWORD_RULE = /^(?=.*[a-z])(?=.*\\d).{12,64}$/;",
      "TOKEN_PATTERN = r'^[A-Za-z0-9]{32}$'",
      // A key set's public keys, and an id glued to its own name near a secret's word.
      "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"Km0GRzeS2BkhZhYYtwVu\",\"e\":\"AQAB\",\"n\":\"J5Ll7gPfLQQ3CqNF-IBnrP6_"
      "aaioTAADUA3gCnSELXZNXHj0BcSbo\"}]}",
      "INFO auth-service login ok user_id=48213 trace_id=609c3893352d242c185033b801a4b257 token_type=Bearer",
      // A program's message about the secret, a comment where a value would be, a key of a cache,
      // a mail's signature, a secret read by a command in backticks, flags of a Set-Cookie header.
      "$ sudo passwd deploy\npasswd: password updated successfully",
      "SMTP_USER=\nSESSION_SECRET=   # generate with: openssl rand -hex 32",
      "llm.call model=gpt-4o-mini prompt_tokens=1532 max_tokens=4096 cache_key=7f3a9c1e2b8d4f60",
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=hollin.net; "
      "s=mail;\n\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
      "set imap_pass = `pass show mail/hollin`\nset smtp_pass = $imap_pass",
      "set-cookie: roundcube_cookies=enabled; Path=/; Secure",
      // A cookie already hidden or being deleted, a status in hex, counts of a whole, a word that
      // says a value is hidden, a sentence after a label up to a URL, and LDIF's base64 of no secret.
      "> Cookie: sessionid=[REDACTED]; theme=dark; lang=de\n< Set-Cookie: csrftoken=; expires=Thu, 01 Jan 1970 "
      "00:00:00 GMT; Path=/",
      "Failure Reason:\t\tUnknown user name or bad password.\n\tStatus:\t\t\t0xC000006D",
      "disconnect from unknown[185.220.101.7] ehlo=1 auth=0/1 quit=1 commands=2/3",
      "Yeni şifre e-posta ile gönderilmez. Şifre: gizli.",
      "failed to fetch oauth token: unexpected status from GET request to https://registry.acme.io/service/token",
      "description:: VGhpcyBpcyBhIHRlc3Q=",
      "const token = base + \"/v1/items\";",
      // Sizes of a Secret's data, an operator whose value is on the next line, a variable of psql or
      // of code named for the secret, a key binding, a version constraint, wpa_supplicant's external
      // password, a setting in a cookie with its "=" encoded, a sentence of another language after a
      // label.
      "Data\n====\npassword:  24 bytes\nusername:  6 bytes\ntoken:     0 bytes",
      "secret_key_base =\n  System.get_env(\"SECRET_KEY_BASE\") ||\n    raise \"missing\"",
      "ALTER ROLE app WITH PASSWORD :'new_password' VALID UNTIL '2025-01-01';",
      "val ds = HikariDataSource().apply { username = \"orders\"; password = dbPassword }",
      "{ key = \"<leader>ff\", cmd = \"Telescope find_files\" },",
      "jsonwebtoken  <=8.5.1\nSeverity: high",
      "network={\n    identity=\"anna.berg\"\n    password=ext:office_eap\n}",
      "set-cookie: consent=analytics%3Dfalse; Path=/; Secure",
      "Gebruiker: testbeheer\nToken: wordt automatisch vernieuwd",
      "hasło: takie samo jak do starego NAS-a. token: jeszcze nie wygenerowany",
      // A digest named for what it checks, a deleted cookie, a mask after a credential's name, the
      // address of a secret in a store, a variable named for the secret and the code after it.
      "annotations:\n  checksum/secret: 2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
      "set-cookie: csrf_token=deleted; Path=/; Max-Age=0",
      "Authorization: AWS4-HMAC-SHA256 Credential=<redacted>/20240305/eu-west-1/s3/aws4_request, "
      "SignedHeaders=host, Signature=<redacted>",
      "@Microsoft.KeyVault(SecretUri=https://kv-acme-prod.vault.azure.net/secrets/DbPassword/"
      "7c3b9e1f2a4d4b8e9c6f0a2d5e8b1c3f)",
      "guard let token = refreshToken else {\n    return\n}",
      // A certificate's algorithm after "Signature", a test vector's counting key, a pointer to where
      // the value is, Azure's Key Vault reference, a kind of authentication, a variable named "key".
      "Certificate:\n    Data:\n        Signature Algorithm: sha256WithRSAEncryption\n        Issuer: CN=R11",
      "let key = hex!(\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\");",
      "Пароль: см. KeePass, запись «Роутер офис / admin». Логин тот же.",
      "\"AZURE_CLIENT_SECRET\": \"@Microsoft.KeyVault(SecretUri=https://kv-prod.vault.azure.net/secrets/api-secret/)\"",
      "Server=tcp:sql.database.windows.net;Database=orders;Authentication=Active Directory Managed Identity;",
      ".AddJwtBearer(o => o.TokenValidationParameters = new() { IssuerSigningKey = key, ValidIssuer = \"x\" });",
      // make's "$$NAME" in a recipe is a variable of the shell.
      "deploy:\n\t@read -s -p \"Registry password: \" REGISTRY_PASS; \\\n\techo \"$$REGISTRY_PASS\" | docker login "
      "$(REGISTRY) -u $(REGISTRY_USER) --password-stdin",
      // A value sops encrypted, a count before a script without blanks, a name replaced at release,
      // keys of a Secret named in a chart, a file an archiver names.
      "db:\n    password: ENC[AES256_GCM,data:q2Lm9XvR4kT1wQ==,iv:Zp8Nc3Bd6Jy0Gs5Ea1Ui8Ok2Qw4Er7Ty9Zx3Cv6Bn1M=,tag:"
      "k0Lp5Rg8Ud2Ie4Jf6Kg8Lh==,type:str]",
      "パスワードは90日ごとに変更してください。パスワード: 12文字以上、英大文字・小文字・数字を含めること。",
      "\"Default\": \"Server=sql01;User Id=billing_app;Password=#{BillingDbPassword}#;TrustServerCertificate=True\"",
      "grafana:\n  admin:\n    existingSecret: grafana-admin\n    userKey: admin-user\n    passwordKey: admin-password",
      "Enter password (will not be echoed):\nERROR: Wrong password : payroll/2025-09.xlsx",
      "mutation Login($email: String!, $password: String!) {\n  login(email: $email, password: $password) {",
  };
  expect_each_kept(cases);
}

}  // namespace
}  // namespace velkor::redaction
