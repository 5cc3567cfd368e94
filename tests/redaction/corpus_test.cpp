// Realistic but fake credentials in the places a worker's tool arguments carry them (shell
// commands, headers, connection strings, environment lines), side by side with ordinary text of
// the same look that must come through as it was.
#include <gtest/gtest.h>

#include <string>

#include "redaction/redaction.h"

namespace velkor::redaction {
namespace {

struct CorpusCase {
  std::string in;
  std::string out;
  std::string secret;  // must not survive anywhere in the redacted text; empty for kept cases
};

TEST(RedactionCorpus, CredentialsAreHiddenAndTheirSurroundingsKept) {
  const CorpusCase cases[] = {
      // GitHub tokens, bare, glued after "=" and inside brackets and quotes.
      {"gh auth status -t ghp_FAKEu8jzPde0IgxLd6GncfBAepfJBd0Kh8", "gh auth status -t [REDACTED]",
       "u8jzPde0IgxLd6GncfBAepfJBd0Kh8"},
      {"export GH_OAUTH=gho_FAKEKLzdocJ2isAjIhKtJ0RlgLKOmxgJTeKd", "export GH_OAUTH=[REDACTED]",
       "KLzdocJ2isAjIhKtJ0RlgLKOmxgJTeKd"},
      {"user=(ghu_FAKEIBXuDL7DxtpYlSXpfKtHF4vUCsMehGAk)", "user=([REDACTED])", "IBXuDL7DxtpYlSXpfKtHF4vUCsMehGAk"},
      {"git push 'https://x:ghs_FAKEFAc9QeWJKY40uvSwMFLZDe1f8rESQedU@github.com/o/r.git'",
       "git push 'https://x:[REDACTED]@github.com/o/r.git'", "FAc9QeWJKY40uvSwMFLZDe1f8rESQedU"},
      {"refresh=[ghr_FAKER0CsTy4Qwb8DwkNhFdnXsiVpzz63FfkC]", "refresh=[[REDACTED]]",
       "R0CsTy4Qwb8DwkNhFdnXsiVpzz63FfkC"},
      {"GH=github_pat_11AFAKE0B3JrTAwR4y9ojf_QoaF1LlqsajAIxNKu8iS2G8NPRVdD53X83RZJzzzzgEOzdmenCkhvMdgaKj next",
       "GH=[REDACTED] next", "QoaF1LlqsajAIxNKu8iS2G8NPRVdD53X83RZJ"},
      // Webhook URLs keep their host and route.
      {"curl -X POST -d @msg.json https://hooks.slack.com/services/T06MR2684/B0Q9M2I0H/FAKEeQpBenQtYh5Xj8TPQxjq",
       "curl -X POST -d @msg.json https://hooks.slack.com/services/[REDACTED]", "FAKEeQpBenQtYh5Xj8TPQxjq"},
      {"DISCORD=https://discord.com/api/webhooks/123456789012345678/FAKE-tok_en0123456789abcdef",
       "DISCORD=https://discord.com/api/webhooks/[REDACTED]", "FAKE-tok_en0123456789abcdef"},
      // Google API key in a query string.
      {"curl 'https://maps.example.test/geocode?address=x&key=AIzaFAKEUdjAWtGSU8po-799NksnRH9ucAUsdMl'",
       "curl 'https://maps.example.test/geocode?address=x&key=[REDACTED]'", "UdjAWtGSU8po-799NksnRH9ucAUsdMl"},
      // A JSON Web Token glued after "jwt=", and an unsigned one.
      {"open https://app.example.test/sso?jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJmYWtlIn0.FAKEc2lnbmF0dXJl&x=1",
       "open https://app.example.test/sso?jwt=[REDACTED]&x=1", "FAKEc2lnbmF0dXJl"},
      {"id_token:eyJhbGciOiJub25lIn0.eyJzdWIiOiJmYWtlIn0.", "id_token:[REDACTED]", "eyJzdWIiOiJmYWtlIn0"},
      // Passwords in URLs: scheme, user, host, port and path stay.
      {"psql postgres://admin:S3cr3tFAKE@db.internal:5432/app", "psql postgres://admin:[REDACTED]@db.internal:5432/app",
       "S3cr3tFAKE"},
      {"redis-cli -u redis://:hunter2FAKE@cache:6379/0", "redis-cli -u redis://:[REDACTED]@cache:6379/0",
       "hunter2FAKE"},
      {"DATABASE_URL=mysql://app:p@ss:FAKE@10.0.0.5/shop", "DATABASE_URL=mysql://app:[REDACTED]@10.0.0.5/shop",
       "ss:FAKE"},
      // Authorization schemes keep their word.
      {"curl -H 'Authorization: Basic ZmFrZTpGQUtFcGFzcw==' https://x.test",
       "curl -H 'Authorization: Basic [REDACTED]' https://x.test", "ZmFrZTpGQUtFcGFzcw"},
      {"Proxy-Authorization: basic ZmFrZTpGQUtF", "Proxy-Authorization: basic [REDACTED]", "ZmFrZTpGQUtF"},
      // Cookies: the whole header value, unless what remains beside a hidden session is settings.
      {"curl -H 'Cookie: sessionid=FAKEabc123; theme=dark' https://x.test",
       "curl -H 'Cookie: sessionid=[REDACTED]; theme=dark' https://x.test", "FAKEabc123"},
      {"Set-Cookie: __Host-sid=FAKEsid987; Path=/; Secure; HttpOnly", "Set-Cookie: [REDACTED]", "FAKEsid987"},
      {"curl --cookie 'sid=FAKEsid555; lang=en' https://x.test", "curl --cookie [REDACTED] https://x.test",
       "FAKEsid555"},
      {"headers = {\"cookie\": \"sid=FAKEsid777\"}", "headers = {\"cookie\": [REDACTED]}", "FAKEsid777"},
      // Azure storage connection string.
      {"DefaultEndpointsProtocol=https;AccountName=fakeacct;AccountKey=oV8gz4FkQ1okTBGzFAKEvHNsG9eh6Yo4gfqrc5Xl==;"
       "EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=fakeacct;AccountKey=[REDACTED];EndpointSuffix=core.windows.net",
       "oV8gz4FkQ1okTBGzFAKEvHNsG9eh6Yo4gfqrc5Xl"},
      // The glued "-p" password of MySQL and MariaDB clients.
      {"mysql -h db -u root -pS3cretFAKE app_db", "mysql -h db -u root -p[REDACTED] app_db", "S3cretFAKE"},
      {"/usr/bin/mysqldump -uroot -p'FAKE pw' shop > shop.sql",
       "/usr/bin/mysqldump -uroot -p[REDACTED] shop > shop.sql", "FAKE pw"},
      {"docker exec db mariadb -uroot \"-pFAKEmaria\" -e 'select 1'",
       "docker exec db mariadb -uroot \"-p[REDACTED]\" -e 'select 1'", "FAKEmaria"},
      {"MYSQL_PWD=FAKEpwd1 mysql -u app", "MYSQL_PWD=[REDACTED] mysql -u app", "FAKEpwd1"},
      // AWS key ids glued after "=", and the secret access key.
      {"AWS_ACCESS_KEY_ID=AKIAW3706I8J76B2LAJL aws s3 ls", "AWS_ACCESS_KEY_ID=[REDACTED] aws s3 ls",
       "W3706I8J76B2LAJL"},
      {"{\"AccessKeyId\":\"ASIAFAKE8J76B2LAJLQ2\"}", "{\"AccessKeyId\":\"[REDACTED]\"}", "FAKE8J76B2LAJLQ2"},
      {"aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYFAKEKEY", "aws_secret_access_key=[REDACTED]",
       "wJalrXUtnFEMI"},
      // Payment, chat, package registry and model provider keys.
      {"STRIPE=sk_live_FAKE7iB3m03nbqnsGpWLuqIA1id6", "STRIPE=[REDACTED]", "7iB3m03nbqnsGpWLuqIA1id6"},
      {"restricted:rk_live_FAKE7iB3m03nbqnsGpWLuqI", "restricted:[REDACTED]", "7iB3m03nbqnsGpWLuqI"},
      {"SLACK_BOT=xoxb-1234567890-1234567890123-FAKEeQpBenQtYh5Xj8", "SLACK_BOT=[REDACTED]", "FAKEeQpBenQtYh5Xj8"},
      {"s=xoxs-1234567890-FAKE-session", "s=[REDACTED]", "FAKE-session"},
      {"NPM=npm_FAKEwXoIIXGvOoNZYW2mZp0zVZomHFwUbbYr", "NPM=[REDACTED]", "wXoIIXGvOoNZYW2mZp0zVZomHFwUbbYr"},
      {"OPENAI_KEY=sk-proj-FAKEM9wCZ7Uw9xfogoEmvnEN5N1aE6PwZPf1Qh6yYTWmE4lBYOvf", "OPENAI_KEY=[REDACTED]",
       "M9wCZ7Uw9xfogoEmvnEN5N1aE6PwZPf1Qh6yYTWmE4lBYOvf"},
      {"(sk-ant-api03-FAKEZ8UzDzV8fUkkibjL5DZPjN0MEQ7wjJJibaZUPgHV-AA)", "([REDACTED])",
       "Z8UzDzV8fUkkibjL5DZPjN0MEQ7wjJJibaZUPgHV"},
      {"key: -----BEGIN EC PRIVATE KEY----- MHcCAQEEIFAKE -----END EC PRIVATE KEY----- done",
       "key: [REDACTED PRIVATE KEY] done", "MHcCAQEEIFAKE"},

      // Ordinary text of the same look stays as it was.
      {"git show 9fceb02d0ae598e95dc970b74767f19372d61af8", "git show 9fceb02d0ae598e95dc970b74767f19372d61af8", ""},
      {"id=123e4567-e89b-12d3-a456-426614174000", "id=123e4567-e89b-12d3-a456-426614174000", ""},
      {"cat /srv/data/sk-learn-pipeline-experiments-2024-archive/train.py",
       "cat /srv/data/sk-learn-pipeline-experiments-2024-archive/train.py", ""},
      {"mkdir -p build/out && git log -p -3", "mkdir -p build/out && git log -p -3", ""},
      {"ssh -p 22 deploy@host.example.test", "ssh -p 22 deploy@host.example.test", ""},
      {"mysql -P 3306 -h db -u app -p && mkdir -p x", "mysql -P 3306 -h db -u app -p && mkdir -p x", ""},
      {"mysql -u app; tar -pcf a.tar dir", "mysql -u app; tar -pcf a.tar dir", ""},
      {"ssh://git@github.com/org/repo.git", "ssh://git@github.com/org/repo.git", ""},
      {"https://example.test:8080/path?q=a@b", "https://example.test:8080/path?q=a@b", ""},
      {"npm_config_registry=https://registry.npmjs.org/", "npm_config_registry=https://registry.npmjs.org/", ""},
      {"ASIAN markets; AKIA is a prefix; AIza too", "ASIAN markets; AKIA is a prefix; AIza too", ""},
      {"cookies are tasty, see cookie_jar.txt", "cookies are tasty, see cookie_jar.txt", ""},
      {"ghp_ is GitHub's prefix and xoxb- is Slack's", "ghp_ is GitHub's prefix and xoxb- is Slack's", ""},
      {"echo eyJhbGciOi.short", "echo eyJhbGciOi.short", ""},
      {"apt install xapp-launcher-service", "apt install xapp-launcher-service", ""},
      {"(hooks.slack.com/services/)", "(hooks.slack.com/services/)", ""},
      {"docker run -e MYSQL_DATABASE=app -p 3306:3306 mysql:8", "docker run -e MYSQL_DATABASE=app -p 3306:3306 mysql:8",
       ""},
      {"Basic usage: see docs", "Basic usage: see docs", ""},
  };
  for (const auto& c : cases) {
    const std::string redacted = redact_text(c.in);
    EXPECT_EQ(redacted, c.out) << c.in;
    if (!c.secret.empty()) {
      EXPECT_EQ(redacted.find(c.secret), std::string::npos) << c.in;
    }
  }
}

// Values hidden by what they are, with exactly what stays around them: the scheme of any
// authorization header, the user of a command's credentials, the element around a password.
TEST(RedactionCorpus, ValuesAreHiddenByWhatTheyAre) {
  const CorpusCase cases[] = {
      {"curl -H 'Authorization: SSWS 00FAKEq9Wm3Xn7Bv2Lc8Kd4Jf6Hg1Sa0Pz5Rt8' https://x.test",
       "curl -H 'Authorization: SSWS [REDACTED]' https://x.test", "00FAKEq9Wm3Xn7Bv2Lc8Kd4Jf6Hg1Sa0Pz5Rt8"},
      {"Authorization: Digest username=\"ci\", nonce=\"FAKEn0nce7Qp\", response=\"9f8e7d6c5b4a\"",
       "Authorization: Digest [REDACTED]", "FAKEn0nce7Qp"},
      {"curl -H 'X-Sentry-Auth: Sentry sentry_key=FAKE0a1b2c3d4e5f, sentry_version=7' https://x.test",
       "curl -H 'X-Sentry-Auth: Sentry [REDACTED]' https://x.test", "FAKE0a1b2c3d4e5f"},
      {"Authentication: FAKEq9Wm3Xn7Bv2Lc8", "Authentication: [REDACTED]", "FAKEq9Wm3Xn7Bv2Lc8"},
      {"X-Honeycomb-Team: FAKEq9Wm3Xn7Bv2Lc8Kd4", "X-Honeycomb-Team: [REDACTED]", "FAKEq9Wm3Xn7Bv2Lc8Kd4"},
      {"BEARER=FAKEq9Wm3Xn7Bv2Lc8 ./deploy.sh", "BEARER=[REDACTED] ./deploy.sh", "FAKEq9Wm3Xn7Bv2Lc8"},
      {"lftp -u deploy,FAKEftpPw7 sftp://files.example.test", "lftp -u deploy,[REDACTED] sftp://files.example.test",
       "FAKEftpPw7"},
      {"echo 'FAKE sudo pw' | sudo -S apt-get update", "echo [REDACTED] | sudo -S apt-get update", "FAKE sudo pw"},
      {"echo hello | grep -S x; echo done || sudo -S true", "echo hello | grep -S x; echo done || sudo -S true", ""},
      {"<server><username>ci</username><password>FAKEmvn9</password></server>",
       "<server><username>ci</username><password>[REDACTED]</password></server>", "FAKEmvn9"},
      {"echo '_auth=RkFLRTpGQUtFcGFzcw==' >> ~/.npmrc", "echo '_auth=[REDACTED]' >> ~/.npmrc", "RkFLRTpGQUtF"},
      {"{\"auths\":{\"ghcr.io\":{\"auth\":\"RkFLRTpGQUtF\"}}}", "{\"auths\":{\"ghcr.io\":{\"auth\":[REDACTED]}}}",
       "RkFLRTpGQUtF"},
      {"GRAFANA=glc_FAKEeyJvIjoiMTIzNDU2Iiw+bi/I6InN0YWNrLTEyMzQ1Ni1obS1yZWFkIn0=", "GRAFANA=[REDACTED]",
       "I6InN0YWNrLTEyMzQ1Ni1obS1yZWFkIn0"},
      {"the mailgun token for staging is FAKE8e4863d3fd4f92b40b0df7", "the mailgun token for staging is [REDACTED]",
       "FAKE8e4863d3fd4f92b40b0df7"},
      {"password FAKEnetrc9Pw", "password [REDACTED]", "FAKEnetrc9Pw"},

      {"grep -rn 'api_key' src/", "grep -rn 'api_key' src/", ""},
      {"TOKEN_TTL_SECONDS=3600 PASSWORD_MIN_LENGTH=12", "TOKEN_TTL_SECONDS=3600 PASSWORD_MIN_LENGTH=12", ""},
      {"TURKEY_TIMEZONE=Europe/Istanbul", "TURKEY_TIMEZONE=Europe/Istanbul", ""},
      {"pip install sk-learn", "pip install sk-learn", ""},
      {"git log 9fceb02d0ae598e95dc970b74767f19372d61af8", "git log 9fceb02d0ae598e95dc970b74767f19372d61af8", ""},
  };
  for (const auto& c : cases) {
    const std::string redacted = redact_text(c.in);
    EXPECT_EQ(redacted, c.out) << c.in;
    if (!c.secret.empty()) {
      EXPECT_EQ(redacted.find(c.secret), std::string::npos) << c.in;
    }
  }
}

// Values hidden by their context alone, with exactly what stays around them: the keywords,
// options, user names, hosts and names of a command line or file format.
TEST(RedactionCorpus, ContextsHideTheirValuesAndKeepTheRest) {
  const CorpusCase cases[] = {
      {"machine api.example.test login ci password sunflower", "machine api.example.test login ci password [REDACTED]",
       "sunflower"},
      {"machine h.example.test\n  login u\n  password correct horse battery\n  account 602915",
       "machine h.example.test login u password [REDACTED] account [REDACTED]", "horse"},
      {"mysqladmin -u root password 602915 && echo ok", "mysqladmin -u root password [REDACTED] && echo ok", "602915"},
      {"rclone lsd r: --sftp-user deploy --sftp-pass sunflower",
       "rclone lsd r: --sftp-user deploy --sftp-pass [REDACTED]", "sunflower"},
      {"wp user create bob b@x.test --user_pass='purple monkey'", "wp user create bob b@x.test --user_pass=[REDACTED]",
       "monkey"},
      {"xfreerdp /v:rdp.example.test /u:alice /p:sunflower /cert:ignore",
       "xfreerdp /v:rdp.example.test /u:alice /p:[REDACTED] /cert:ignore", "sunflower"},
      {"mosquitto_pub -h b -u sensor -P 602915 -t t -m 1", "mosquitto_pub -h b -u sensor -P [REDACTED] -t t -m 1",
       "602915"},
      {"sqlplus scott/sunflower@orcl", "sqlplus scott/[REDACTED]@orcl", "sunflower"},
      {"mc alias set local http://127.0.0.1:9000 minioadmin sunflower",
       "mc alias set local http://127.0.0.1:9000 minioadmin [REDACTED]", "sunflower"},
      {"net use \\\\srv\\share sunflower /user:alice", "net use \\\\srv\\share [REDACTED] /user:alice", "sunflower"},
      {"<add key=\"StorageAccountKey\" value=\"sunflower\" />",
       "<add key=\"StorageAccountKey\" value=\"[REDACTED]\" />", "sunflower"},
      {"define('DB_PASSWORD', 'sunflower');", "define('DB_PASSWORD', '[REDACTED]');", "sunflower"},
      {"SECRET_KEY = 'purple monkey'", "SECRET_KEY = [REDACTED]", "monkey"},
      {"password = correct horse battery # rotated", "password = [REDACTED] # rotated", "horse"},
      {"{\"passwords\": [\"sunflower\", \"602915\"], \"n\": 1}", "{\"passwords\": [REDACTED], \"n\": 1}", "602915"},
      {"zork login zrk_cxLMboGuEsBO14yb3VkH6MxyzgP4ULRFIq0P", "zork login [REDACTED]", "cxLMboGuEsBO14yb3VkH6Mxy"},
      {"aws configure set aws_secret_access_key sunflower --profile ci",
       "aws configure set aws_secret_access_key [REDACTED] --profile ci", "sunflower"},
      {"CREATE USER app WITH PASSWORD 'sunflower';", "CREATE USER app WITH PASSWORD [REDACTED];", "sunflower"},
      {"echo 'deploy:sunflower' | chpasswd", "echo [REDACTED] | chpasswd", "sunflower"},
      {"redis-server --port 6380 --requirepass sunflower --appendonly yes",
       "redis-server --port 6380 --requirepass [REDACTED] --appendonly yes", "sunflower"},
      {"redis-cli -h cache AUTH default sunflower", "redis-cli -h cache AUTH [REDACTED] [REDACTED]", "sunflower"},
      {"redis-cli CONFIG SET requirepass \"sunflower\"", "redis-cli CONFIG SET requirepass [REDACTED]", "sunflower"},
      {"rabbitmqctl add_user deployer sunflower && rabbitmqctl set_user_tags deployer admin",
       "rabbitmqctl add_user deployer [REDACTED] && rabbitmqctl set_user_tags deployer admin", "sunflower"},
      {"poetry config http-basic.internal ci sunflower", "poetry config http-basic.internal ci [REDACTED]",
       "sunflower"},
      {"az keyvault secret set --vault-name kv1 --name db-pass --value 'sun flower'",
       "az keyvault secret set --vault-name kv1 --name db-pass --value [REDACTED]", "flower"},
      {"printf 'sunflower' | docker secret create db_password -",
       "printf [REDACTED] | docker secret create db_password -", "sunflower"},
      {"expect \"Password:\"\nsend \"sunflower\\r\"", "expect \"Password:\" send \"[REDACTED]\\r\"", "sunflower"},
      {"wpa_passphrase HomeNet sunflower > /etc/wpa.conf", "wpa_passphrase HomeNet [REDACTED] > /etc/wpa.conf",
       "sunflower"},
      {"setx DB_PASSWORD \"sunflower\" /M", "setx DB_PASSWORD [REDACTED] /M", "sunflower"},
      {"gh secret set DEPLOY_KEY --body \"sunflower\" --repo o/r",
       "gh secret set DEPLOY_KEY --body [REDACTED] --repo o/r", "sunflower"},
      {"echo 'sunflower' > ~/.vault_pass.txt", "echo [REDACTED] > ~/.vault_pass.txt", "sunflower"},
      {"mysqlsh --uri root:sunflower@localhost:3306", "mysqlsh --uri root:[REDACTED]@localhost:3306", "sunflower"},
      // Code keeps the expression, the prompt and the type that stand where a value would.
      {"password = getpass.getpass('Password: ')", "password = getpass.getpass('Password: ')", ""},
      {"match token { Token::Ident(s) => s }", "match token { Token::Ident(s) => s }", ""},
      {"pub password: Option<String>,", "pub password: Option<String>,", ""},
      {"curl -H \"Authorization: Bearer $TOKEN\" https://x.test",
       "curl -H \"Authorization: Bearer $TOKEN\" https://x.test", ""},
  };
  for (const auto& c : cases) {
    const std::string redacted = redact_text(c.in);
    EXPECT_EQ(redacted, c.out) << c.in;
    if (!c.secret.empty()) {
      EXPECT_EQ(redacted.find(c.secret), std::string::npos) << c.in;
    }
  }
}

// Tool arguments in the shapes tools take them: each string member goes through the same passes.
TEST(RedactionCorpus, ToolArgumentsLoseTheirCredentials) {
  const Json args = {
      {"command",
       "mysql -uroot -pFAKEroot1 -e 'show databases' && curl -H 'Cookie: sid=FAKEcookie9' "
       "https://hooks.slack.com/services/T0FAKE/B0FAKE/FAKEhookSecret"},
      {"env", Json::array({"AWS_ACCESS_KEY_ID=AKIAFAKE8J76B2LAJLQ2", "TZ=UTC"})},
      {"cwd", "/home/dev/project"},
  };
  const Json expected = {
      {"command",
       "mysql -uroot -p[REDACTED] -e 'show databases' && curl -H 'Cookie: [REDACTED]' "
       "https://hooks.slack.com/services/[REDACTED]"},
      {"env", Json::array({"AWS_ACCESS_KEY_ID=[REDACTED]", "TZ=UTC"})},
      {"cwd", "/home/dev/project"},
  };
  EXPECT_EQ(redact_tool_args_log_text(args), dump_lossy(expected));
}

}  // namespace
}  // namespace velkor::redaction
