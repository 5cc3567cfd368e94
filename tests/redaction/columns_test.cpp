#include "redaction/columns.h"

#include <gtest/gtest.h>

#include <string>

#include "redaction/redaction.h"
#include "support/redaction_roads.h"

namespace velkor::redaction {
namespace {

using velkor::testing::logged;
using velkor::testing::without_white_space;

struct ColumnCase {
  std::string in;
  std::string secret;  // must not survive
  std::string kept;    // must survive
};

// The cells under a header that names a secret, whichever way the table is written.
TEST(RedactSecretColumns, HidesCellsUnderASecretHeader) {
  const ColumnCase cases[] = {
      {"| Host | Login | Passwort |\n|---|---|---|\n| nas01 | backup | Wq3!nasB |\n", "Wq3!nasB", "| nas01 | backup |"},
      {"| Service | API key |\n| :-- | :-- |\n| maps | Mz8Kq2Lp5Rt7 |", "Mz8Kq2Lp5Rt7", "| maps |"},
      {"account\tsecret\tnote\nci-bot\tGt6#Vr2q\tprod\n", "Gt6#Vr2q", "ci-bot"},
      {R"({"csv": "user\tpassword\nkiosk\tKi0sk-Pw!"})", "Ki0sk-Pw!", "kiosk"},
      {"email,password,role\nlena@corp.example,Ln4$mQz9,admin\n", "Ln4$mQz9", "lena@corp.example"},
  };
  for (const ColumnCase& c : cases) {
    for (int road = 0; road < 3; ++road) {
      const std::string out = logged(c.in, road);
      EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
    }
    EXPECT_NE(redact_text(c.in).find(c.kept), std::string::npos) << redact_text(c.in);
  }
}

// Tables without a secret column, and secret columns of words, masks and references, stay.
TEST(RedactSecretColumns, LeavesOtherTablesAndCellsOfWords) {
  const std::string cases[] = {
      "| Model | Tokens | Cost |\n|---|---|---|\n| small | 12000 | 0.4 |",
      "| Env | Password |\n|---|---|\n| dev | see the vault |\n| prod | ******** |\n| ci | $CI_PASSWORD |",
      "name,created,size\nreport.pdf,2024-03-01,4096",
      "key\tvalue\nregion\teu-west-1",
      "a, b, c\nthe password, is, long",
  };
  for (const std::string& text : cases) {
    for (int road = 0; road < 3; ++road) {
      EXPECT_EQ(without_white_space(logged(text, road)), without_white_space(text)) << text;
    }
  }
}

}  // namespace
}  // namespace velkor::redaction
