#include "redaction/columns.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redaction_cases.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using velkor::testing::expect_each_kept;
using velkor::testing::RoadCase;

// The cells under a header that names a secret, whichever way the table is written.
TEST(RedactSecretColumns, HidesCellsUnderASecretHeader) {
  const RoadCase cases[] = {
      {"| Host | Login | Passwort |\n|---|---|---|\n| nas01 | backup | Wq3!nasB |\n", "Wq3!nasB", "| nas01 | backup |"},
      {"| Service | API key |\n| :-- | :-- |\n| maps | Mz8Kq2Lp5Rt7 |", "Mz8Kq2Lp5Rt7", "| maps |"},
      {"account\tsecret\tnote\nci-bot\tGt6#Vr2q\tprod\n", "Gt6#Vr2q", "ci-bot"},
      {R"({"csv": "user\tpassword\nkiosk\tKi0sk-Pw!"})", "Ki0sk-Pw!", "kiosk"},
      {R"(printf 'login\tpassword\nops\tOp5-Tab!x\n' > creds.tsv)", "Op5-Tab!x", "creds.tsv"},
      {"email,password,role\nlena@corp.example,Ln4$mQz9,admin\n", "Ln4$mQz9", "lena@corp.example"},
  };
  expect_each_hidden(cases);
}

// Tables without a secret column, and secret columns of words, masks and references, stay.
TEST(RedactSecretColumns, LeavesOtherTablesAndCellsOfWords) {
  const std::string cases[] = {
      "| Model | Tokens | Cost |\n|---|---|---|\n| small | 12000 | 0.4 |",
      "| Env | Password |\n|---|---|\n| dev | see the vault |\n| prod | ******** |\n| ci | $CI_PASSWORD |",
      "name,created,size\nreport.pdf,2024-03-01,4096",
      "key\tvalue\nregion\teu-west-1",
      "a, b, c\nthe password, is, long",
      "index,token,tag\n0,quick,ADJ\n1,foxes,NOUN",
  };
  expect_each_kept(cases);
}

}  // namespace
}  // namespace velkor::redaction
