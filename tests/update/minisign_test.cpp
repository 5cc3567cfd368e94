/*
 * Runs the real minisign program to make keys and signatures, then checks how our parsing and
 * verifying treat them, intact and altered. Before each test the fixture makes key pairs a and b
 * and a package file in a temporary folder; sign() signs that file and returns the signature text,
 * and verify() parses the text, hashes the bytes it is given and checks both against a key. The
 * tests alter the returned strings, not the files, so one good signature serves many cases.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "os/process.h"
#include "support/temp_dir.h"

namespace velkor::update {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Keys and signatures made by the minisign program itself.
class MinisignVerify : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // The length is given because a string built from the bare literal would stop at the zero byte
  // after 13 characters; all 25 bytes (13 + 1 + 11) must be signed and checked.
  const std::string package = std::string("package bytes\0with a zero", 25);

  void SetUp() override {
    keygen("a");
    keygen("b");
    write_file(tmp / "pkg", package);
  }

  void keygen(const std::string& name) {
    // -W makes a key without a password, so neither this run nor a later signing waits for one to
    // be typed.
    auto run = os::run_captured(
        {"minisign", "-G", "-W", "-p", (tmp / (name + ".pub")).string(), "-s", (tmp / (name + ".key")).string()});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
  }

  // Signs the package file with the named key and returns the signature text. Each call writes the
  // same pkg.sig, so a test keeps the returned string rather than the file.
  std::string sign(const std::string& key, bool legacy, const std::string& comment = "version:1.0.0") {
    std::vector<std::string> argv{"minisign", "-S",
                                  "-s",       (tmp / (key + ".key")).string(),
                                  "-m",       (tmp / "pkg").string(),
                                  "-x",       (tmp / "pkg.sig").string(),
                                  "-t",       comment};
    if (legacy) argv.push_back("-l");
    auto run = os::run_captured(argv);
    // EXPECT, not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(run.ok() && run->exit_code == 0);
    return read_file(tmp / "pkg.sig");
  }

  MinisignPublicKey key(const std::string& name) {
    return parse_minisign_public_key(read_file(tmp / (name + ".pub"))).value();
  }

  // Passes on both the digest and the plain bytes, since a prehashed signature covers the BLAKE2b
  // hash and a legacy one the package itself. A parse failure returns early through TRY, so a
  // malformed signature file shows up here as an error like any other.
  Result<void> verify(const MinisignPublicKey& k, const std::string& sig_text, const std::string& bytes) {
    TRY(auto sig, parse_minisign_signature(sig_text));
    Blake2b512 h;
    h.update(bytes);
    return verify_minisign(k, sig, h.finish(), std::string_view(bytes));
  }
};

TEST_F(MinisignVerify, BothSignatureFormsPassWithTheirTrustedComment) {
  for (bool legacy : {false, true}) {
    const std::string text = sign("a", legacy, "version:1.0.0 platform:linux-x86_64");
    auto sig = parse_minisign_signature(text);
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "version:1.0.0 platform:linux-x86_64");
    EXPECT_TRUE(verify(key("a"), text, package).ok()) << legacy;
  }
}

TEST_F(MinisignVerify, TheKeyFileAndItsKeyLineReadAlike) {
  const std::string file = read_file(tmp / "a.pub");
  // Drops the comment line above the key, leaving the key line alone.
  const std::string line = file.substr(file.find('\n') + 1);
  EXPECT_EQ(parse_minisign_public_key(line).value().key, key("a").key);
  // Nothing at all, a comment with no key line, a key line of four characters that can hold two
  // bytes at most, and text outside the base64 alphabet: one error covers them all.
  for (const std::string bad : {"", "untrusted comment: x\n", "untrusted comment: x\nRWQ=\n", "not base64 !!"}) {
    EXPECT_EQ(parse_minisign_public_key(bad).error(), "the public key is malformed") << bad;
  }
}

TEST_F(MinisignVerify, EveryTamperingIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::string sig;
    std::string bytes;
    MinisignPublicKey key;
    const char* reason;
  };
  for (bool legacy : {false, true}) {
    const std::string good = sign("a", legacy);
    std::string flipped = package;
    // One bit is enough: the k of "package" becomes j, and the length stays the same.
    flipped[3] ^= 0x01;
    std::string edited_comment = good;
    // The signature line is left alone, so the package still matches and only the signature over
    // the trusted comment can fail.
    edited_comment.replace(edited_comment.find("version:1.0.0"), 13, "version:9.0.0");
    // The key id sits in bytes 2..9 of the signature line; another id that no key of ours has.
    const auto lines_at = good.find('\n') + 1;
    std::string foreign_id = good;
    const std::string sig_line = good.substr(lines_at, good.find('\n', lines_at) - lines_at);
    auto sig = parse_minisign_signature(good).value();
    sig.key_id[0] ^= 0xff;
    // Rebuilds the signature line's 74 bytes: two for the algorithm ("ED" prehashed, "Ed" legacy),
    // eight for the altered key id, 64 for the untouched signature.
    std::string raw(reinterpret_cast<const char*>("E"), 1);
    raw += legacy ? 'd' : 'D';
    raw.append(reinterpret_cast<const char*>(sig.key_id.data()), 8);
    raw.append(reinterpret_cast<const char*>(sig.signature.data()), 64);
    foreign_id.replace(lines_at, sig_line.size(), base64_encode(raw));

    // The unknown algorithm case also carries the foreign key id, so its expected reason requires
    // the algorithm to be reported ahead of the key.
    const Case cases[] = {
        {"flipped byte", good, flipped, key("a"), "the package does not match its signature"},
        {"another key", good, package, key("b"), "the package was signed with another key"},
        {"edited trusted comment", edited_comment, package, key("a"),
         "the trusted comment does not match its signature"},
        {"truncated signature", good.substr(0, good.size() / 2), package, key("a"), "the signature file is malformed"},
        {"foreign key id", foreign_id, package, key("a"), "the package was signed with another key"},
        {"unknown algorithm",
         good.substr(0, lines_at) + base64_encode("Xx" + raw.substr(2)) + good.substr(good.find('\n', lines_at)),
         package, key("a"), "the signature uses an unknown algorithm"},
    };
    for (const auto& c : cases) {
      const auto r = verify(c.key, c.sig, c.bytes);
      ASSERT_FALSE(r.ok()) << c.name << " legacy=" << legacy;
      EXPECT_EQ(r.error(), c.reason) << c.name << " legacy=" << legacy;
    }
  }
}

}  // namespace
}  // namespace velkor::update
