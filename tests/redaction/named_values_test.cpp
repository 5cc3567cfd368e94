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
  };
  expect_each_kept(cases);
}

}  // namespace
}  // namespace velkor::redaction
