// Inputs that stress the worker log's redaction: pieces that each start what a pass looks for, or
// that make a pass read far ahead (quotes, brackets, backslashes, label words without a value,
// runs of base64), for the long-input tests and the scaling bench to repeat into long texts.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace velkor::testing {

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

// The starts of escapes, split values, clauses, options in every spelling, what is never a secret,
// and secrets told by place.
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
    // Secrets told by where they are written, by the shape around them, or in the next sentence.
    "cat > a.key <<EOF\n",
    "# /a/b.secrets\n",
    "password:\n",
    "a:b1!c@",
    "connect('u', '",
    "setopt(h, CURLOPT_USERPWD, ",
    "printf 'AUTH ",
    "password. Neu: ",
    "Cookie: a=b; ",
    "A := ",
};

constexpr std::string_view kKeyFilePieces[] = {
    "PuTTY-User-Key-File-", "Private-Lines: 1 ", "Private-MAC: ",
    "-----BEGIN ",          "-----END ",         "-----BEGIN PUBLIC KEY-----",
};

// Shapes that make a pass read far ahead of where it stands, or start again and again: one long
// line of labels each taking the next as its value, many quotes and brackets that never close,
// backslashes, label words that each wait for a value, and runs of base64 that look generated.
constexpr std::string_view kAdversarialPieces[] = {
    "password=",
    "password: ",
    "token ",
    "password token secret key passphrase ",
    "--password --token --secret ",
    "\"",
    "'",
    "\"'",
    "`",
    "[",
    "{",
    "([{",
    "{\"a\":[",
    "\\",
    "\\n",
    "\\u00",
    "Qk9x7LmP2vR8tW3yZ5nB+/aE",
    "Qk9x7LmP2vR8tW3yZ5nB",
    "-----",
    ":",
    "=",
    "<",
    "</",
    "$",
    "%",
};

// Every table above, for a caller that walks them all.
inline std::array<std::span<const std::string_view>, 9> redaction_piece_tables() {
  return {kShapePieces,  kUrlPieces,     kLabelPieces,   kCommandPieces,    kContextPieces,
          kFormatPieces, kReadingPieces, kKeyFilePieces, kAdversarialPieces};
}

}  // namespace velkor::testing
