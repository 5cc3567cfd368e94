#include "redaction/labelled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "redaction/foreign_labels.h"
#include "redaction/redaction.h"

namespace velkor::redaction {
namespace {

struct TextCase {
  std::string in;
  std::string out;
};

TEST(RedactText, LabelValues) {
  const TextCase cases[] = {
      {"password: hunter2", "password: [REDACTED]"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [REDACTED]"},
      {"authorization: BEARER\tabc", "authorization: BEARER [REDACTED]"},
      {"Authorization=Bearer abc;path=/", "Authorization=Bearer [REDACTED];path=/"},
      // A scheme word standing alone names no credential.
      {"authorization: bearer", "authorization: bearer"},
      {R"({"api_key": "sk 123", "x": 1})", R"({"api_key": [REDACTED], "x": 1})"},
      {"'password': 'two words' ok", "'password': [REDACTED] ok"},
      {"secret='never closed", "secret=[REDACTED]"},
      // Without ":" or "=" only a value that reads as no ordinary word goes.
      {"the token expired", "the token expired"},
      {"the token Xk7Qp2Lm9w", "the token [REDACTED]"},
      {"tokens: 5", "tokens: 5"},
      {"my_token=abc&next=1", "my_token=[REDACTED]&next=1"},
      {"API KEY: abc", "API KEY: [REDACTED]"},
      {"token a, token b", "token a, token b"},
      {"token a1b2c3, token b", "token [REDACTED], token b"},
      {"passwd=(x)", "passwd=[REDACTED])"},
      {"token", "token"},
      {"token    ", "token"},
      {"password;x", "password;x"},
      // A longer label redacts first; the shorter one inside it leaves the marker alone.
      {"auth_token: abc", "auth_token: [REDACTED]"},
      {"X-Auth-Token=abc", "X-Auth-Token=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

// The label passes are passed over for a text that holds none of the quick-check words, so every
// label must hold one of them.
TEST(RedactText, EveryLabelHoldsAQuickCheckWord) {
  for (const std::string_view label : kRedactionLabels) {
    bool held = false;
    for (const std::string_view word : kLabelQuickWords) held = held || label.find(word) != std::string_view::npos;
    EXPECT_TRUE(held) << label;
  }
}

// The foreign label pass is passed over for a text of ASCII alone that holds none of the stems, so
// every label of ASCII alone must hold one of them.
TEST(RedactText, EveryAsciiForeignLabelHoldsAStem) {
  for (const std::string_view label : detail::foreign_labels()) {
    if (std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) continue;
    bool held = false;
    for (const std::string_view stem : detail::foreign_label_stems()) {
      held = held || label.find(stem) != std::string_view::npos;
    }
    EXPECT_TRUE(held) << label;
  }
}

TEST(RedactText, PrivateKeyBlocks) {
  const TextCase cases[] = {
      {"before\n-----BEGIN RSA PRIVATE KEY-----\nMIIabc\ndef\n-----END RSA PRIVATE KEY-----\nafter",
       "before [REDACTED PRIVATE KEY] after"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----", "[REDACTED PRIVATE KEY]"},
      // No end line: everything from the begin line on is a secret.
      {"id -----BEGIN PRIVATE KEY-----\nMIIE\nrest of text", "id [REDACTED PRIVATE KEY]"},
      // Two blocks keep the text between them; an unterminated second block still goes.
      {"a -----BEGIN PRIVATE KEY----- k1 -----END PRIVATE KEY----- b -----BEGIN PRIVATE KEY----- k2 c",
       "a [REDACTED PRIVATE KEY] b [REDACTED PRIVATE KEY]"},
      // An end boundary that never closes does not swallow the start of the next block.
      {"-----BEGIN X----- k1 -----END X -----BEGIN Y----- k2 -----END Y----- tail",
       "[REDACTED PRIVATE KEY][REDACTED PRIVATE KEY] tail"},
      {"-----END PRIVATE KEY----- alone", "-----END PRIVATE KEY----- alone"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velkor::redaction
