// Secrets known by the format or the command they sit in (password hashes, cookie jars, Kubernetes
// Secrets, secrets fed on standard input, told in prose, vendor shapes) and ordinary texts of the
// same look; then a generated corpus of the same families with fresh random values, sent down the
// argument roads the log takes, held to a leak rate and a change rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "redaction/redaction.h"
#include "support/redaction_roads.h"

namespace velkor::redaction {
namespace {

using velkor::testing::logged;
using velkor::testing::without_white_space;

// Unlike a comparison with a complete expected text, this leaves the exact place and extent of the
// marker open and tests only for what must be gone and what must remain.
struct SecretCase {
  std::string in;
  std::vector<std::string> secrets;  // none may survive anywhere in the redacted text
  std::string kept;                  // a part of the text that must survive; empty when none is named
};

TEST(RedactionFormats, EachFamilyIsHidden) {
  // A listed secret is often just a piece of the real one, so that a partly masked value still
  // fails. In `Pwd={Od7;Bc2Pw9Xq}` the listed piece follows the inner semicolon, which a match
  // that stopped at the first semicolon would leave behind. In the `FCM_KEY` row it is a run of 60
  // out of 134 equal letters, so leaving 60 or more of them in a row is a failure. Prefixes such
  // as `sk-` and `AKID` are not listed and may stay.
  const SecretCase cases[] = {
      // The tail of a key block whose BEGIN line was cut off.
      {"...(output cut)\nYk3mP9qR2sT5uV8wX1yZ4aB7cD0eF3gH6iJ9kL2mN5oP8qR1sT4uV7wX0yZ3aB6\n"
       "cD9eF2gH5iJ8kL1mN4oP7qR0sT3uV6wX9yZ2aB5c=\n-----END EC PRIVATE KEY-----\nfingerprint ok",
       {"Yk3mP9qR2sT5uV8wX1yZ4aB7cD0eF3gH6iJ9kL2mN5oP8q", "cD9eF2gH5iJ8kL1mN4oP7qR0sT3uV6wX9yZ2aB5c="},
       "fingerprint ok"},
      // Password hashes: the user and the other fields stay.
      {"admin:$apr1$Qx7Ld2pa$Vh3kZ9mWq1rT5yB8nC0sF.", {"Vh3kZ9mWq1rT5yB8nC0sF"}, "admin:"},
      {"deploy:$2y$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy",
       {"ickgx2ZMRZoMyeIjZAgcfl7p92ldG"},
       "deploy:"},
      {"$2b$12$KIXQJb8b4nGhFz0Jx2m5ZeW2qG3yQy6lYd8mBhQZ1cT5uVwXyZa1e", {"KIXQJb8b4nGhFz0Jx2m5ZeW2qG3yQy6l"}, ""},
      {"root:$6$Zr3mQp8s$Fq9wLk2Xc7Vb1Nm4Hj6Gt0Rd5Se8Ya3Ui9Op2As7Df4:19500:0:99999:7:::",
       {"Fq9wLk2Xc7Vb1Nm4Hj6Gt0Rd5Se8Ya3Ui9Op2As7Df4"},
       ":19500:0:99999:7:::"},
      {"bob:$1$s4lt9xQa$Wc3n8Lq0Zp5Rt7Yv2Ub6Ie:19000::::::", {"Wc3n8Lq0Zp5Rt7Yv2Ub6Ie"}, "bob:"},
      {"carol:$5$rounds=5000$s4ltS4lt$Kq8Wm3Zx7Lp2Nv5Bt9Rc4Yd6Hf1Gj0:19000:0:99999:7:::",
       {"Kq8Wm3Zx7Lp2Nv5Bt9Rc4Yd6Hf1Gj0"},
       ""},
      {"dave:$y$j9T$F5Jx5fExrKuJdvn5Wd/V5.$Bq2cWvHq9gVrGVuQvTqfa8lG0P6Nqkf5F6HqR9a7GkA:19000:0:99999:7:::",
       {"Bq2cWvHq9gVrGVuQvTqfa8lG0P6Nqkf5F6HqR9a7GkA"},
       "dave:"},
      {"alice:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", {"W6ph5Mm5Pz8GgiULbPgzG37mj9g"}, "alice:{SHA}"},
      // Cookies.
      {"curl -b 'sid=Qk7Xp2Lm9Wd4Rt8Yn3Vb' https://app.example.test/api", {"Qk7Xp2Lm9Wd4Rt8Yn3Vb"}, "curl -b"},
      {"curl -sS -b sid=Qk7Xp2Lm9Wd4Rt8Yn3Vb https://app.example.test/api", {"Qk7Xp2Lm9Wd4Rt8Yn3Vb"}, ""},
      {"curl --cookie \"session=Zt5Lm8Qp1Wx4Vb7N; theme=dark\" https://x.test", {"Zt5Lm8Qp1Wx4Vb7N"}, "--cookie"},
      {".example.test\tTRUE\t/\tTRUE\t1767225600\tsessionid\tHx8Kd2Lq7Wm3Zp9Rt4Yv\n",
       {"Hx8Kd2Lq7Wm3Zp9Rt4Yv"},
       "sessionid"},
      {"#HttpOnly_.example.test\tTRUE\t/\tFALSE\t0\tSSID\tAb3Cd4Ef5Gh6Ij7Kl8", {"Ab3Cd4Ef5Gh6Ij7Kl8"}, "SSID"},
      {"cookies: {\"JSESSIONID\": \"8F3A9C2D71B64E0F5A2C9D8E7B6A5F40\", \"lang\": \"en\"}",
       {"8F3A9C2D71B64E0F5A2C9D8E7B6A5F40"},
       "JSESSIONID"},
      {"r = requests.get(url, cookies={'sid': 'Wq9Lx2Mk7Pz4Rb8N'})", {"Wq9Lx2Mk7Pz4Rb8N"}, "requests.get(url"},
      {"Cookie: sid=Lm3Qx8Wz1Kp7Rv5N; lang=en", {"Lm3Qx8Wz1Kp7Rv5N"}, "Cookie:"},
      {"{\"cookies\": [{\"name\": \"sid\", \"value\": \"Qk7Xp2Lm9Wd4Rt8Yn3Vb\", \"domain\": \".example.test\"}]}",
       {"Qk7Xp2Lm9Wd4Rt8Yn3Vb"},
       "\"name\": \"sid\""},
      {"driver.add_cookie({'name': 'sid', 'value': 'Qk7Xp2Lm9Wd4Rt8Yn3Vb'})",
       {"Qk7Xp2Lm9Wd4Rt8Yn3Vb"},
       "'name': 'sid'"},
      {"session.cookies.set(\"sessionid\", \"Qk7Xp2Lm9Wd4Rt8Yn3Vb\")", {"Qk7Xp2Lm9Wd4Rt8Yn3Vb"}, "\"sessionid\""},
      {"Set-Cookie: token=Rt7Yv2Ub6IeWc3n8Lq0Z; Path=/; HttpOnly", {"Rt7Yv2Ub6IeWc3n8Lq0Z"}, "Set-Cookie:"},
      // Kubernetes Secrets, whatever their keys are named.
      {"apiVersion: v1\nkind: Secret\nmetadata:\n  name: app\ntype: Opaque\ndata:\n  db-url: "
       "cG9zdGdyZXM6Ly9hcHA6czNjcjN0QGRiOjU0MzIvYXBw\n  ca.crt: TFMwdExTMUNSVWRKVGlCRFJWSlVTVVpKUTBGVVJTMHRMUzB0\n",
       {"cG9zdGdyZXM6Ly9hcHA6czNjcjN0QGRiOjU0MzIvYXBw", "TFMwdExTMUNSVWRKVGlCRFJWSlVTVVpKUTBGVVJTMHRMUzB0"},
       "db-url:"},
      {"kind: Secret\nstringData:\n  config.yaml: |\n    endpoint: https://api.example.test\n    apiToken: "
       "Np4Xq8Lm2Wz7Kd3R\n",
       {"Np4Xq8Lm2Wz7Kd3R"},
       "config.yaml:"},
      {"kubectl create secret generic api --from-literal=key=Qk7Xp2Lm9Wd4Rt8Yn3Vb",
       {"Qk7Xp2Lm9Wd4Rt8Yn3Vb"},
       "--from-literal=key="},
      {"{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"metadata\":{\"name\":\"tls\"},\"data\":{\"tls.key\":"
       "\"S3ViZXJuZXRlc1NlY3JldERhdGE5OTk=\",\"extra\":\"bm90aGluZ1RvU2VlSGVyZQ==\"}}",
       {"S3ViZXJuZXRlc1NlY3JldERhdGE5OTk", "bm90aGluZ1RvU2VlSGVyZQ"},
       "tls.key"},
      // Secrets fed on standard input or through a file, and positional ones.
      {"gh auth login --with-token <<< Kd8Lq2Xw7Zp3Mv9N", {"Kd8Lq2Xw7Zp3Mv9N"}, "gh auth login --with-token"},
      {"gh auth login --with-token <<<'Kd8Lq2Xw7Zp3Mv9N'", {"Kd8Lq2Xw7Zp3Mv9N"}, ""},
      {"echo Wz4Nq7Lp1Xk9Rt2V | docker login --password-stdin -u bob registry.example.test",
       {"Wz4Nq7Lp1Xk9Rt2V"},
       "docker login --password-stdin -u bob"},
      {"printf '%s' 'Wz4Nq7Lp1Xk9Rt2V' | podman login quay.io --username bob --password-stdin",
       {"Wz4Nq7Lp1Xk9Rt2V"},
       ""},
      {"rsync -av --password-file=<(echo Qm5Zt8Lw2Xp7Kv4R) src/ rsync://bob@files.example.test/mod",
       {"Qm5Zt8Lw2Xp7Kv4R"},
       "rsync -av --password-file=<(echo"},
      {"vault login Hv7Qp2Lm9Wd4Rt8Yn3Vb6X", {"Hv7Qp2Lm9Wd4Rt8Yn3Vb6X"}, "vault login"},
      {"ipmitool -I lanplus -H 10.0.0.9 -U admin -P Ip9Mt2Lq7Xw chassis status", {"Ip9Mt2Lq7Xw"}, "chassis status"},
      {"snmpwalk -v3 -u mon -l authPriv -a SHA -A Au7Th2Pw9Xq -x AES -X Pr1Vk8Ey3Zm host.example.test",
       {"Au7Th2Pw9Xq", "Pr1Vk8Ey3Zm"},
       "-x AES"},
      {"nmcli dev wifi connect HomeNet password Wf5Pa8Ss2Kq", {"Wf5Pa8Ss2Kq"}, "HomeNet"},
      {"nmcli con modify office wifi-sec.psk Wf5Pa8Ss2Kq", {"Wf5Pa8Ss2Kq"}, "wifi-sec.psk"},
      {"SET PASSWORD FOR 'app'@'%' = 'Sq7Lp2Wx9Kd';", {"Sq7Lp2Wx9Kd"}, "SET PASSWORD FOR 'app'@'%' ="},
      {"SET PASSWORD = PASSWORD('Sq7Lp2Wx9Kd');", {"Sq7Lp2Wx9Kd"}, ""},
      {"dotnet user-secrets set \"Stripe:ApiKey\" Dn4Us8Sc2Rt7 --project src/Web",
       {"Dn4Us8Sc2Rt7"},
       "--project src/Web"},
      {"root password set to Rp3Wd8Zq1Lx", {"Rp3Wd8Zq1Lx"}, "root password set to"},
      {"fix: set the relay pass to Rl8!Relay until Monday", {"Rl8!Relay"}, "until Monday"},
      {"ssh admin@10.0.0.4 # pw Cm9Nt4Pw2Xz", {"Cm9Nt4Pw2Xz"}, "# pw"},
      {"Driver={ODBC Driver 18 for SQL Server};Server=db;Uid=sa;Pwd=Od7Bc2Pw9Xq;Encrypt=yes",
       {"Od7Bc2Pw9Xq"},
       "Encrypt=yes"},
      {"Server=db;User Id=app;Pwd={Od7;Bc2Pw9Xq};", {"Bc2Pw9Xq"}, ""},
      {"access_tokens:\n  - Lt1Xq8Wm3Zp7Kv2N\n  - Lt2Yr9Xn4Aq8Lw3P\nretries: 3\n",
       {"Lt1Xq8Wm3Zp7Kv2N", "Lt2Yr9Xn4Aq8Lw3P"},
       "retries: 3"},
      // Vendor shapes.
      {"MAILCHIMP=0f3b9c2e7d4a1f6b8c5e9d2a7f4b1c6e-us20", {"0f3b9c2e7d4a1f6b8c5e9d2a7f4b1c6e"}, "MAILCHIMP="},
      {"client = OpenAI(api_key=\"sk-9f84cecb51f7b8dfbcdda7b49d30fd9c\")", {"9f84cecb51f7b8dfbcdda7b49d30fd9c"}, ""},
      {"tccli configure set secretId AKIDz8qalfT1aPIMQhr09MVwkZTb3coSyLGE", {"z8qalfT1aPIMQhr09MVwkZTb3coSyLGE"}, ""},
      {"FCM_KEY=AAAAx1Yz2Ab:APA91bF" + std::string(134, 'q') + "Zx9", {std::string(60, 'q')}, "FCM_KEY="},
      {"Authorization: OAuth oauth_consumer_key=\"ck\", oauth_signature=\"tR3Fy2Xq9Lm7Kd4Wz8%3D\"",
       {"tR3Fy2Xq9Lm7Kd4Wz8"},
       ""},
      {"SENTRY_DSN=https://0f3b9c2e7d4a1f6b8c5e9d2a7f4b1c6e@o123456.ingest.sentry.io/7654321",
       {"0f3b9c2e7d4a1f6b8c5e9d2a7f4b1c6e"},
       "@o123456.ingest.sentry.io/7654321"},
      {"GET /1.1/statuses?oauth_nonce=n&oauth_signature=tR3Fy2Xq9Lm7Kd4Wz8%3D&oauth_version=1.0",
       {"tR3Fy2Xq9Lm7Kd4Wz8"},
       "oauth_version=1.0"},
  };
  for (const auto& c : cases) {
    // The text is redacted once and each check reads that same result, so the secrets and the kept
    // part are judged together.
    const std::string redacted = redact_text(c.in);
    // A row can carry several secrets, such as both passphrases of the `snmpwalk` command, and
    // each is looked for separately. Hiding the first one is not enough.
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(redacted.find(secret), std::string::npos) << c.in;
    }
    // This guards against hiding too much: a result that replaced the whole line would pass the
    // checks above but lose this fragment. Text outside the fragment is not compared.
    if (!c.kept.empty()) {
      EXPECT_NE(redacted.find(c.kept), std::string::npos) << c.in << "\n" << redacted;
    }
  }
}

TEST(RedactionFormats, OrdinaryTextsStay) {
  // Many rows mirror a hidden form and differ in one detail. `curl -b cookies.txt` names a file
  // where `-b sid=...` carries a cookie, `vault login -method=oidc` has a flag where the token
  // would stand, `max_tokens` lists numbers where `access_tokens` lists tokens, and a ConfigMap
  // has the same layout as a Secret. The `awk` row contains `$1$` and `$5$`, which also begin
  // password hashes. Loosening a pattern for one of the hidden forms is likely to show up here.
  const std::string texts[] = {
      "MIIBszCCAVmgAwIBAgIUQx7Lm2Pv9Rt4Wn6Ky1Bd5Hf0Jg3Mc7Ne2Sa8Ub4Vi6Xo1Yq\n-----END CERTIFICATE-----",
      "Qx7Lm2Pv9Rt4Wn6Ky1Bd5Hf0Jg3Mc7Ne2Sa8Ub4Vi6Xo1Yq9Zr3Lm8Xz2Pv9Rt4W\n-----END PUBLIC KEY-----",
      "token signature for client 3f2b8c1e-9d4a-4f6b-8c5e-9d2a7f4b1c6e",
      "reset your password: click the link",
      "Token: the next lexical token",
      "SELECT id FROM users WHERE password = $1",
      "UPDATE users SET password = ? WHERE id = ?",
      "SELECT * FROM accounts WHERE password = :password",
      "return fmt.Errorf(\"read secret: %w\", err)",
      "log.Printf(\"token: %v\", tok)",
      "the password is stored as a bcrypt hash",
      "echo $1$2 and $HOME",
      "curl -b cookies.txt https://x.test",
      "PWD=/home/dev make",
      "kind: ConfigMap\ndata:\n  log_level: debug\n  replicas: 3",
      "max_tokens:\n  - 100\n  - 200",
      "password set to expire in 90 days",
      "# password reset handler",
      "diff <(echo a) <(echo b)",
      "snmpwalk -v2c -c public host.example.test",
      "vault login -method=oidc",
      "nmcli dev wifi list",
      "dotnet user-secrets list",
      "ipmitool -I lanplus -H 10.0.0.9 sensor list",
      "app.use(session({ secret: process.env.SESSION_SECRET, cookie: { secure: true, maxAge: 86400000 } }))",
      "imagePullSecrets:\n  - name: regcred",
      "secrets:\n  - db_password\n  - api_key",
      "echo \"$PASSWORD\" | docker login -u ci --password-stdin",
      "awk '{print $1$2$3$4$5$6$7$8$9$10$11$12}' data.txt",
      "kubectl create configmap app --from-literal=level=debug",
      "Server=db;Database=app;Trusted_Connection=True;",
      "cd $PWD/build; export PWD=/tmp;",
      // Sentences and code about passwords that hold no value, beside the forms that tell one.
      "$cred = Import-Clixml -Path cred.xml",
      "token_path=~/.config/gh/token",
      "the password is case sensitive",
      "root password set to expire in 30 days",
      "pass the request to the handler",
      "the team set the pass to expire at noon",
      "login with password is disabled on the bastion",
      "pass 2 of 3 complete",
      "Das Passwort muss mindestens 12 Zeichen lang sein.",
      "Passwort: bitte eingeben",
      "Le mot de passe est incorrect.",
      "def connect(password: str = None):",
      "server.login(user, password)",
      "let secret = String::from(input.trim());",
      "expect \"$ \"\nsend \"ls -la\\r\"",
      "- name: DB_PASSWORD\n  valueFrom:\n    secretKeyRef:\n      name: db",
  };
  for (const std::string& text : texts) {
    // The whole text is compared, not a fragment, so a single word hidden by mistake fails the
    // row. Differences that the helper strips from both sides do not count.
    EXPECT_EQ(without_white_space(redact_text(text)), without_white_space(text)) << text;
  }
}

// Fresh random values for the generated corpus.
class Values {
 public:
  // Equal seeds give equal sequences within one build environment. The engine is fixed by the C++
  // standard, but the distributions and `std::shuffle` are left to the library, so another library
  // can produce a different corpus from the same seed.
  explicit Values(unsigned seed) : random_(seed) {}
  // Picks each character independently, so repeats are possible and no kind of character is
  // guaranteed to appear. The alphabet must not be empty: the upper bound is its size minus one in
  // unsigned arithmetic, and both bounds are inclusive.
  std::string of(std::string_view alphabet, size_t length) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (size_t i = 0; i < length; ++i) out += alphabet[pick(random_)];
    return out;
  }
  std::string hex(size_t length) { return of("0123456789abcdef", length); }
  std::string alnum(size_t length) {
    return of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", length);
  }
  // Adds no `=` padding. The callers that need complete base64 choose lengths divisible by four,
  // such as 28, 40 and 44, or append the padding themselves.
  std::string base64(size_t length) {
    return of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", length);
  }
  // Password hashes in the crypt style use `.` and `/` beside letters and digits, where base64 has
  // `+` and `/`. The order of the alphabet has no effect, because characters are drawn at random
  // and nothing is encoded.
  std::string crypt64(size_t length) {
    return of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", length);
  }
  // A password as people and generators make them: letters of both cases and digits.
  std::string password() {
    // The first part has 8 to 15 characters, since `number(8)` gives 0 to 7, so a password is 10
    // to 17 characters long. The two appended draws guarantee at least one digit and one capital,
    // which the first part alone might lack.
    std::string out = alnum(8 + number(8)) + of("0123456789", 1) + of("ABCDEFGHJKLMNPQRSTUVWXYZ", 1);
    // Without the shuffle, each password would end in a digit followed by a capital, and the
    // corpus would test that one ending instead of mixed values.
    std::shuffle(out.begin(), out.end(), random_);
    return out;
  }
  // Returns 0 up to `below - 1`. `below` must be at least 1, because zero would wrap around to the
  // largest `size_t`.
  size_t number(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random_); }
  // Fills the 8-4-4-4-12 layout of a UUID, 36 characters with the hyphens. The fixed `4` and `a`
  // stand at the version and variant places, so the result has the form of a random UUID.
  std::string uuid() { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); }

 private:
  // Each draw advances this one generator. Adding, removing or reordering a draw or a shape
  // therefore changes the values that come after it for the same seed.
  std::mt19937 random_;
};

// Each secret must be written exactly as it stands in `text`, because a leak is found by plain
// substring search. The ordinary shapes leave the list empty, and only their text is used.
struct Generated {
  std::string text;
  std::vector<std::string> secrets;
};

using Shape = std::function<Generated(Values&)>;

// Each shape draws its secret into a local first, so that the same value goes into both the text
// and the list of secrets. The test calls the shapes in the order given here, and they share one
// generator. There are 38 shapes, and that number sets how many leaks the test tolerates.
std::vector<Shape> secret_shapes() {
  return {
      // Password hashes.
      [](Values& v) {
        // Only the digest is listed as the secret. The salt before it is random too, but whether
        // it survives is not checked.
        const std::string h = v.crypt64(22);
        return Generated{"admin:$apr1$" + v.crypt64(8) + "$" + h, {h}};
      },
      [](Values& v) {
        const std::string h = v.crypt64(53);
        return Generated{"deploy:$2y$10$" + h, {h}};
      },
      [](Values& v) {
        const std::string h = v.crypt64(53);
        return Generated{"hash = \"$2b$12$" + h + "\"", {h}};
      },
      [](Values& v) {
        // A `$6$` digest has 64 bytes, and at six bits per character its 512 bits need 86
        // characters. The same sum gives 43 for the 32 bytes of `$5$` and 22 for the 16 bytes of
        // `$1$`, the lengths used in the next two shapes.
        const std::string h = v.crypt64(86);
        return Generated{"root:$6$" + v.crypt64(16) + "$" + h + ":19" + v.hex(3) + ":0:99999:7:::", {h}};
      },
      [](Values& v) {
        const std::string h = v.crypt64(43);
        return Generated{"svc:$5$" + v.crypt64(16) + "$" + h + ":19000:0:99999:7:::", {h}};
      },
      [](Values& v) {
        const std::string h = v.crypt64(22);
        return Generated{"old:$1$" + v.crypt64(8) + "$" + h + ":18000::::::", {h}};
      },
      [](Values& v) {
        const std::string h = v.crypt64(43);
        return Generated{"user:$y$j9T$" + v.crypt64(22) + "$" + h + ":19000:0:99999:7:::", {h}};
      },
      // Cookies.
      [](Values& v) {
        const std::string s = v.alnum(24);
        return Generated{"curl -b 'sid=" + s + "' https://app.example.test/api/v1/me", {s}};
      },
      [](Values& v) {
        const std::string s = v.alnum(32);
        return Generated{"curl -s --cookie \"session=" + s + "; theme=dark\" https://x.test/", {s}};
      },
      [](Values& v) {
        // `17` and eight random digits make a ten-digit expiry time, as the tab-separated cookie
        // file has before the cookie's name and value.
        const std::string s = v.alnum(32);
        return Generated{".example.test\tTRUE\t/\tTRUE\t17" + v.of("0123456789", 8) + "\tsessionid\t" + s, {s}};
      },
      [](Values& v) {
        const std::string s = v.hex(32);
        return Generated{"cookies: {\"JSESSIONID\": \"" + s + "\"}", {s}};
      },
      [](Values& v) {
        const std::string s = v.alnum(20);
        return Generated{"requests.get(url, cookies={'sessionid': '" + s + "'})", {s}};
      },
      [](Values& v) {
        const std::string s = v.alnum(26);
        return Generated{"Cookie: _session=" + s + "; _ga=GA1.2.3", {s}};
      },
      [](Values& v) {
        const std::string s = v.alnum(26);
        return Generated{"Set-Cookie: auth=" + s + "; Path=/; Secure", {s}};
      },
      [](Values& v) {
        const std::string s = v.alnum(30);
        return Generated{"context.add_cookies([{\"name\": \"sid\", \"value\": \"" + s + "\", \"path\": \"/\"}])", {s}};
      },
      [](Values& v) {
        const std::string s = v.alnum(30);
        return Generated{"kubectl create secret generic app --from-literal=conn=" + s, {s}};
      },
      // Kubernetes Secrets.
      [](Values& v) {
        // The keys `url` and `cfg` do not suggest a secret, so `kind: Secret` is what marks these
        // values. Drawing them in separate statements fixes which one is drawn first, which two
        // calls inside one concatenation would not.
        const std::string a = v.base64(40);
        const std::string b = v.base64(28);
        return Generated{
            "apiVersion: v1\nkind: Secret\nmetadata:\n  name: app\ndata:\n  url: " + a + "\n  cfg: " + b + "\n",
            {a, b}};
      },
      [](Values& v) {
        const std::string a = v.password();
        return Generated{"kind: Secret\nmetadata:\n  name: db\nstringData:\n  conn: " + a + "\n", {a}};
      },
      [](Values& v) {
        const std::string a = v.base64(44);
        return Generated{"{\"kind\": \"Secret\", \"apiVersion\": \"v1\", \"data\": {\"blob\": \"" + a + "\"}}", {a}};
      },
      // Standard input, files made on the fly, positional secrets.
      [](Values& v) {
        const std::string s = v.alnum(40);
        return Generated{"gh auth login --with-token <<< " + s, {s}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"echo " + s + " | docker login --password-stdin -u ci registry.example.test", {s}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"rsync -a --password-file=<(echo " + s + ") ./ rsync://ci@h.example.test/m", {s}};
      },
      [](Values& v) {
        // The `s.` belongs to the listed secret, so this value has a dot inside it, unlike the
        // purely alphanumeric ones.
        const std::string s = "s." + v.alnum(24);
        return Generated{"vault login " + s, {s}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"ipmitool -I lanplus -H 10.1.2.3 -U root -P " + s + " power status", {s}};
      },
      [](Values& v) {
        // Both passphrases are listed, and the text counts as leaked if either one comes through.
        const std::string a = v.password();
        const std::string x = v.password();
        return Generated{"snmpwalk -v3 -l authPriv -u mon -a SHA -A " + a + " -x AES -X " + x + " sw1", {a, x}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"nmcli device wifi connect Office password " + s, {s}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"SET PASSWORD FOR 'app'@'localhost' = '" + s + "';", {s}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"dotnet user-secrets set \"Mail:Key\" " + s, {s}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"root password set to " + s, {s}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"ssh ops@10.0.0.7  # pw " + s, {s}};
      },
      [](Values& v) {
        const std::string s = v.password();
        return Generated{"Server=tcp:db;Database=app;Uid=sa;Pwd=" + s + ";", {s}};
      },
      [](Values& v) {
        // The label stands on its own line and the values follow as list items, so hiding them
        // depends on carrying the label over to later lines, and past the first item.
        const std::string a = v.alnum(32);
        const std::string b = v.alnum(32);
        return Generated{"access_tokens:\n  - " + a + "\n  - " + b + "\n", {a, b}};
      },
      // Vendor shapes.
      [](Values& v) {
        // `1 + v.number(21)` gives the endings `-us1` to `-us21`, so both one-digit and two-digit
        // endings can occur. The ending is not part of the listed secret.
        const std::string s = v.hex(32);
        return Generated{"MC_KEY=" + s + "-us" + std::to_string(1 + v.number(21)), {s}};
      },
      [](Values& v) {
        const std::string s = v.hex(32);
        return Generated{"export DEEPSEEK_API_KEY=sk-" + s, {s}};
      },
      [](Values& v) {
        // The header is called `x`, which says nothing about its content, so the `sk-` prefix and
        // the hex digits have to be enough. In the shape before it, the variable name helps as
        // well.
        const std::string s = v.hex(32);
        return Generated{"curl -H 'x: sk-" + s + "' https://api.example.test", {s}};
      },
      [](Values& v) {
        const std::string s = v.alnum(32);
        return Generated{"tencent id AKID" + s, {s}};
      },
      [](Values& v) {
        // The alphabet includes `_` and `-`, so a pattern that allowed only letters and digits
        // would stop partway through the value.
        const std::string s = v.of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", 134);
        return Generated{"fcm server key AAAA" + v.alnum(7) + ":APA91b" + s, {s}};
      },
      [](Values& v) {
        // The 27 characters and the percent-encoded `=` make 28 base64 characters, the length of
        // an encoded 20-byte signature. The padding is left out of the listed secret, so it may
        // stay or go.
        const std::string s = v.base64(27);
        return Generated{"OAuth oauth_consumer_key=\"k\", oauth_nonce=\"n\", oauth_signature=\"" + s + "%3D\"", {s}};
      },
  };
}

// Each shape puts random numbers, hashes or identifiers into a text that holds no secret, often
// beside words such as token or password. A pattern that reacts to randomness or to the word alone
// would change them.
std::vector<Shape> ordinary_shapes() {
  return {
      [](Values& v) {
        // A 40-digit commit hash is as random as many tokens, but nothing on the line calls it a
        // secret, so it has to stay readable in a log.
        return Generated{"git show " + v.hex(40), {}};
      },
      [](Values& v) {
        return Generated{"token signature for client " + v.uuid(), {}};
      },
      [](Values& v) {
        return Generated{"request " + v.uuid() + " finished in " + std::to_string(v.number(900)) + " ms", {}};
      },
      [](Values& v) {
        return Generated{"SELECT id FROM users WHERE password = $1 AND id = " + std::to_string(v.number(9999)), {}};
      },
      [](Values& v) {
        return Generated{"UPDATE users SET password_hash = ? WHERE id = " + std::to_string(v.number(999)), {}};
      },
      [](Values& v) {
        // In this command and the next, `-p` takes a port, while for other programs it takes a
        // password. The published port here runs from 8000 to 8998.
        return Generated{
            "docker run -p " + std::to_string(8000 + v.number(999)) + ":80 nginx:1." + std::to_string(v.number(30)),
            {}};
      },
      [](Values& v) {
        return Generated{"ssh -p " + std::to_string(2200 + v.number(99)) + " deploy@host" +
                             std::to_string(v.number(99)) + ".example.test",
                         {}};
      },
      [](Values& v) {
        return Generated{"max_tokens: " + std::to_string(v.number(8000)), {}};
      },
      [](Values& v) {
        return Generated{"TOKEN_TTL_SECONDS=" + std::to_string(v.number(86400)), {}};
      },
      [](Values& v) {
        return Generated{"kubectl get secret app-" + std::to_string(v.number(99)) + " -o yaml", {}};
      },
      [](Values& v) {
        return Generated{
            "kind: ConfigMap\ndata:\n  log_level: debug\n  replicas: \"" + std::to_string(v.number(9)) + "\"", {}};
      },
      [](Values& v) {
        // `10 + v.number(49)` gives minutes from 10 to 58, so the field has two digits without any
        // padding.
        return Generated{"2026-12-16T10:" + std::to_string(10 + v.number(49)) +
                             ":00Z INFO auth: session renewed for user " + v.uuid(),
                         {}};
      },
      [](Values& v) {
        return Generated{"curl -b cookies-" + std::to_string(v.number(9)) + ".txt https://x.test/page", {}};
      },
      [](Values& v) {
        return Generated{"echo $1 $2 > out-" + std::to_string(v.number(99)) + ".log", {}};
      },
      [](Values& v) {
        return Generated{"password reset page served in " + std::to_string(v.number(500)) + " ms", {}};
      },
      [](Values& v) {
        return Generated{
            "if err != nil { return fmt.Errorf(\"read secret %d: %w\", " + std::to_string(v.number(9)) + ", err) }",
            {}};
      },
      [](Values& v) {
        // A 64-digit hash follows `#`, much as a password follows `# pw` in the secret shapes;
        // here no word announces it.
        return Generated{"sha256sum dist/app-" + std::to_string(v.number(99)) + ".tar.gz  # " + v.hex(64), {}};
      },
      [](Values& v) {
        return Generated{"The token bucket refills " + std::to_string(v.number(99)) + " tokens per second.", {}};
      },
  };
}

// These texts have no random part and run once for each seed. They count towards the same total as
// the generated ones, so one that changes uses up part of the small allowance for each seed.
const std::string kOrdinaryTexts[] = {
    "reset your password: click the link",
    "Token: the next lexical token",
    "WHERE password = $1",
    "WHERE password = ?",
    "return fmt.Errorf(\"read secret: %w\", err)",
    "the password is required",
    "def check_password(user, password):\n    return bcrypt.checkpw(password, user.password_hash)",
    "const token = await getToken();",
    "password = getpass.getpass('Password: ')",
    "See docs/secrets.md for how secrets are rotated.",
    "Use `kubectl create secret generic` to make a Secret.",
    "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\nspec:\n  ports:\n  - port: 80",
    "INFO: token refreshed, expires in 3600 s",
    "The API key is read from the environment.",
    "git commit -m 'Rotate the deploy key'",
    "grep -rn 'password' src/ | wc -l",
    "for token in tokens:\n    print(token.kind)",
    "cookies are cleared on sign-out",
    "echo $PATH | tr ':' '\\n'",
    "npm run build && npm test",
    "SELECT count(*) FROM sessions WHERE expires_at < now()",
    "CREATE INDEX users_password_idx ON users (password_changed_at);",
    "mysql -u app -p app_db",
    "printf '%s\\n' \"$line\"",
    "ls -la ~/.ssh",
    "docker login registry.example.test",
    "tokenizer = AutoTokenizer.from_pretrained(\"gpt2\")",
    "Your password must be at least 12 characters long.",
    "secret: the deploy key lives in the vault",
    "passwd: all authentication tokens updated successfully.",
};

// The goals hold on the fixed seed and on others, so that they do not rest on one draw.
TEST(RedactionFormats, GeneratedCorpusLeaksLittleAndKeepsOrdinaryText) {
  // With 38 secret shapes, 12 rounds make 456 texts for each seed. The limit `leaked * 100 < 456 *
  // 3` then allows at most 13 leaks. Adding shapes or raising this number moves that allowance.
  constexpr size_t kPerShape = 12;
  // The counters are declared inside the loop, so each seed has to meet both limits by itself and
  // a good draw cannot make up for a bad one.
  for (const unsigned seed : {20261216U, 4051977U, 77123909U, 31337017U, 90210555U}) {
    // Adds the seed to the message of any failure in this round, so the same corpus can be
    // generated again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    Values values(seed);
    size_t secret_texts = 0;
    size_t leaked = 0;
    std::string leaks;
    const std::vector<Shape> secrets = secret_shapes();
    for (size_t n = 0; n < kPerShape; ++n) {
      for (const Shape& shape : secrets) {
        const Generated generated = shape(values);
        // The second argument runs 0, 1, 2 and so on across all the shapes, so a shape gets a
        // different index in each round. The increment also leaves the number of texts in
        // `secret_texts`, which the limit below needs.
        const std::string log = logged(generated.text, secret_texts++);
        for (const std::string& secret : generated.secrets) {
          // A leak means that the complete secret appears in the log; a value that is masked in
          // part does not count here. The fixed cases above are stricter, because they look for
          // shorter pieces.
          if (log.find(secret) != std::string::npos) {
            ++leaked;
            leaks += generated.text + "\n";
            // Stops at the first leaked secret, so a text with two of them counts once. The rate
            // is a share of texts, not of secrets.
            break;
          }
        }
      }
    }
    size_t ordinary_texts = 0;
    size_t changed = 0;
    std::string changes;
    // Serves both the generated and the fixed ordinary texts, so they share one index and one
    // total. Each changed text is recorded with its result, and a failure then shows what was
    // hidden by mistake.
    auto judge = [&](const std::string& text) {
      const std::string log = logged(text, ordinary_texts++);
      if (without_white_space(log) != without_white_space(text)) {
        ++changed;
        changes += text + "  ->  " + log + "\n";
      }
    };
    const std::vector<Shape> ordinary = ordinary_shapes();
    // Ordinary texts get twice as many rounds: 18 shapes times 24 make 432, and the 30 fixed texts
    // bring the total to 462 for each seed.
    for (size_t n = 0; n < kPerShape * 2; ++n) {
      for (const Shape& shape : ordinary) judge(shape(values).text);
    }
    for (const std::string& text : kOrdinaryTexts) judge(text);

    // Under 3 % of the secret texts leak a secret, under 0.5 % of the ordinary texts change.
    EXPECT_LT(leaked * 100, secret_texts * 3) << leaked << " of " << secret_texts << " leaked:\n" << leaks;
    // The products keep the comparison in whole numbers. With 462 texts the right side is 2310, so
    // two changed texts pass and a third fails.
    EXPECT_LT(changed * 1000, ordinary_texts * 5) << changed << " of " << ordinary_texts << " changed:\n" << changes;
  }
}

}  // namespace
}  // namespace velkor::redaction
