#include "redaction/arguments.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redaction_cases.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using velkor::testing::expect_each_kept;
using velkor::testing::RoadCase;

// A call that opens a connection or a session takes the password after the user's name; an
// option's value goes by the option's name, before it or labelled after it.
TEST(RedactCallArguments, HidesCredentialsByTheCallsShape) {
  const RoadCase cases[] = {
      {"smtp = Net::SMTP.start('mx', 587, 'me.example', 'ops', 'Sm7!tPq2Zx', :login)", "Sm7!tPq2Zx", "'ops'"},
      {"let c = Credentials::new(\"bot\", \"Cr8#dWq3Lz\");", "Cr8#dWq3Lz", "\"bot\""},
      {"my $dbh = DBI->connect($dsn, \"reader\", \"Db4!iQz7Wp\", { RaiseError => 1 });", "Db4!iQz7Wp", "\"reader\""},
      {"conn = pymysql.connect(\"db01\", \"app\", \"PyMy#Sql5\", \"shop\")", "PyMy#Sql5", "\"shop\""},
      {".header(\"Authorization\", Credentials.basic(\"jira\", \"Kt-Atl4ss!an\"))", "Kt-Atl4ss!an", "\"jira\""},
      {"curl_easy_setopt(h, CURLOPT_USERPWD, \"uploader:Cu9!rLq2Zx\");", "Cu9!rLq2Zx", "CURLOPT_USERPWD"},
      {"req.setValue(\"Zp4Kq9Lm2Xv7Wt3R\", forHTTPHeaderField: \"X-Api-Key\")", "Zp4Kq9Lm2Xv7Wt3R",
       "forHTTPHeaderField"},
      // A type named for credentials; a password alone where a user may come first.
      {"new BasicAWSCredentials(\"AKIAF2JTN3LNQPIMPPWU\", \"0OoHdzmcmlS/jN0n+6yLTIS+tlphAzpIS8mxti5p\")",
       "0OoHdzmcmlS/jN0n+6yLTIS+tlphAzpIS8mxti5p", "new BasicAWSCredentials("},
      {"local res, err = red:auth(\"Lua-Redis-Cuckoo-72\")", "Lua-Redis-Cuckoo-72", "red:auth("},
      // Setters and builders' steps named for a secret.
      {"cfg.setPassword(\"Cobalt-Wharf-918\")", "Cobalt-Wharf-918", "cfg.setPassword("},
      {"Client.builder().apiKey(\"ak_9Qz2Lm7Xv4Wt3Rp8\").build()", "ak_9Qz2Lm7Xv4Wt3Rp8", ".build()"},
      {"d := gomail.NewDialer(\"smtp.example\", 587, \"noreply@firma.example\", \"Nectar#Bolt204\")", "Nectar#Bolt204",
       "noreply@firma.example"},
      // A password with Perl's escape before its sign; the password of a "user:password" that code
      // encodes for Basic authentication, inside an interpolation too.
      {"my $dbh = DBI->connect(\"dbi:Pg:dbname=legacy\", \"perl_batch\", \"Camel\\@Oasis99\", {});", "Oasis99",
       "\"perl_batch\""},
      {"'Authorization': 'Basic ${base64Encode(utf8.encode('3f8a1c7e9b2d4f6a:8e2c4a6f1b3d5e7c9a0f2b4d6e8a1c3f'))}',",
       "8e2c4a6f1b3d5e7c9a0f2b4d6e8a1c3f", "3f8a1c7e9b2d4f6a:"},
      {"headers.Authorization = 'Basic ' + btoa('deploy:Kx9!mQ2wLp')", "Kx9!mQ2wLp", "deploy:"},
      // A client made with an account's id and its token; a configuration's key that names a secret.
      {"client = Twilio::REST::Client.new('AC3315c77aac0e114cd730a597f52a1b89', '3613a581cf7b050682181a44bb8af366')",
       "3613a581cf7b050682181a44bb8af366", "'AC3315c77aac0e114cd730a597f52a1b89'"},
      {"spark.conf.set(\n  \"fs.azure.account.key.acmelake.dfs.core.windows.net\",\n  "
       "\"I1YraDsp9C0vn0nzN8PQJeH0I7CKfVI3CTQsiIKOPbDXntEyvjmR1DkSVt3s3lGpc9mJTHCGRkM4i6mRwt75ig==\")",
       "I1YraDsp9C0vn0nzN8PQJeH0I7CKfVI3CTQsiIKOPbDXntEyvjmR1DkSVt3s3lGpc9mJTHCGRkM4i6mRwt75ig",
       "fs.azure.account.key"},
      // A signing key made from the bytes of a literal.
      {"val key = Keys.hmacShaKeyFor(\"k8Rt2vQm9LzX4pWn7bYc1sJ6hD0fG3aE\".toByteArray())",
       "k8Rt2vQm9LzX4pWn7bYc1sJ6hD0fG3aE", ".toByteArray()"},
  };
  expect_each_hidden(cases);
}

TEST(RedactCallArguments, LeavesOtherCalls) {
  const std::string cases[] = {
      "db = psycopg2.connect(\"localhost\", 5432, \"analytics\")",
      "let re = Regex::new(\"^[a-z0-9-]+$\").unwrap();",
      "server.start(\"0.0.0.0\", 8080, \"Release-2024x\")",
      "curl_easy_setopt(h, CURLOPT_URL, \"https://api.example.org/v1\");",
      "req.setValue(\"application/json\", forHTTPHeaderField: \"Content-Type\")",
      "client.login(user, password)",
      "if not ok then return auth(\"guest\") end",
      "form.setPasswordHint(\"Your first pet\")",
      "const header = btoa('hello:world')",
      "mysql_root_password: \"{{ lookup('community.hashi_vault.hashi_vault', 'secret=kv/data/mysql:root') }}\"",
      "spark.conf.set(\"spark.sql.shuffle.partitions\", \"200\")",
      "request.setValue(\"Bearer \\(token)\", forHTTPHeaderField: \"Authorization\")",
  };
  expect_each_kept(cases);
}

}  // namespace
}  // namespace velkor::redaction
