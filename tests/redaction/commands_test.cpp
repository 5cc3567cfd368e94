#include "redaction/commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "redaction/redaction.h"

namespace velkor::redaction {
namespace {

struct OptionCase {
  std::string in;
  std::string secret;  // must not survive
  std::string kept;    // must survive
};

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
  };
  for (const OptionCase& c : cases) {
    const std::string out = redact_text(c.in);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.in << " -> " << out;
  }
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
