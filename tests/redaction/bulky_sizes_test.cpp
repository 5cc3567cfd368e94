// The logged size of a bulky argument against the three passes that define it, run as written.
#include "redaction/bulky_sizes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "redaction/ranges.h"
#include "redaction/redaction.h"
#include "redaction/vendors.h"
#include "support/redaction_pieces.h"
#include "support/redaction_roads.h"

namespace velkor::redaction {
namespace {

// The label pass for one label as its contract words it, building the text.
std::string label_pass(std::string_view text, std::string_view label) {
  const std::string lower = ascii_lower(text);
  std::string out;
  size_t pos = 0;
  size_t search = 0;
  while (true) {
    const size_t found = lower.find(label, search);
    if (found == std::string::npos) break;
    size_t i = found + label.size();
    search = i;
    if (i < text.size() && (is_ascii_alnum(text[i]) || text[i] == '-' || text[i] == '_')) continue;
    if (i < text.size() && is_quote(text[i])) ++i;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
      ++i;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    }
    if (lower.compare(i, 6, "bearer") == 0 && i + 6 < text.size() && is_blank_or_tab(text[i + 6])) {
      i += 6;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    }
    size_t end = i;
    if (i < text.size() && is_quote(text[i])) {
      end = text.find(text[i], i + 1);
      end = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      while (end < text.size() && !is_value_delimiter(text[end])) ++end;
    }
    if (end == i) continue;
    out += std::string(text.substr(pos, i - pos)) + std::string(kRedactionMarker);
    pos = end;
    search = end;
  }
  return out + std::string(text.substr(pos));
}

// The private-key pass as its contract words it.
std::string key_pass(const std::string& text) {
  const size_t begin = text.find("-----BEGIN");
  if (begin == std::string::npos) return text;
  const size_t last_end = text.rfind("-----END");
  size_t stop = text.size();
  if (last_end != std::string::npos && last_end > begin) {
    stop = std::min(last_end + 25, text.size());
    while (stop > last_end && stop < text.size() && (static_cast<unsigned char>(text[stop]) & 0xC0) == 0x80) --stop;
  }
  return text.substr(0, begin) + std::string(kPrivateKeyMarker) + text.substr(stop);
}

// The length after the label pass, the word pass and the private-key pass, each building its text.
size_t three_passes_size(std::string_view text) {
  std::string current(text);
  for (const std::string_view label : kRedactionLabels) current = label_pass(current, label);
  return key_pass(redact_words(current)).size();
}

void expect_sizes_agree(const std::string& text) {
  EXPECT_EQ(bulky_text_size(text), three_passes_size(text)) << text.substr(0, 200);
}

TEST(BulkyTextSize, EdgeCasesOfTheLogsContract) {
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += "abcde\n";
  EXPECT_EQ(bulky_text_size(ten_lines), 59u);
  const std::string cases[] = {
      "",
      "   ",
      "\n\t \r\n",
      "password: hunter2",
      "Authorization: Bearer abc.def",
      "Authorization=Bearer abc; other",
      "{\"api_key\": \"k-123 456\", \"x\": 1}",
      "the token expired",
      "tokens: 5",
      "my_token=abc",
      "password",
      "password   ",
      "token 'unclosed quote runs on",
      "api_key=token=abc password token=def",
      "password token=abc",
      "PASSWORD=x Api-Key: y SECRET\tz",
      "x sk-12345678 ghp_12345 github_pat_12345 github_pat_123456",
      "eyJhbGciOiJIUzI1NiJ9xx AKIAABCDEFGH xoxb-12345",
      "a\u00A0b\u3000c\u2028d caf\xE9",
      "before -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY----- after",
      "-----BEGIN PRIVATE KEY----- a -----END PRIVATE KEY-----------------------tail",
      "-----BEGIN PRIVATE KEY----- no end boundary at all",
      "-----END first -----BEGIN then nothing",
      "-----BEGIN K----- x -----END K \xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC trail",
      "-----BEGIN A----- -----END A----- middle -----BEGIN B----- -----END B----- end",
      "secret=\"a b c\" passwd='x' auth_token:\"unclosed",
  };
  for (const std::string& text : cases) expect_sizes_agree(text);
}

TEST(BulkyTextSize, AgreesOnTheHandsetAndThePieces) {
  std::ifstream in(std::filesystem::path(VELKOR_TESTS_DIR) / ".." / "bench" / "redaction_handset.json");
  ASSERT_TRUE(in) << "the handset is missing";
  const Json handset = Json::parse(in);
  size_t texts = 0;
  for (const char* part : {"secret", "ordinary"}) {
    for (const Json& item : handset.at(part)) {
      expect_sizes_agree(item.at("text").get<std::string>());
      ++texts;
    }
  }
  EXPECT_GT(texts, 1500u);
  for (const auto& table : velkor::testing::redaction_piece_tables()) {
    for (const std::string_view piece : table) {
      std::string repeated;
      while (repeated.size() < 4096) repeated += piece;
      expect_sizes_agree(repeated);
    }
  }
}

// The logged arguments carry the measured size, and the other members are redacted as before.
TEST(BulkyTextSize, TheLogCarriesTheMeasuredSize) {
  const std::string content = "password: hunter2 " + std::string(70 * 1024, 'd');
  const Json logged = Json::parse(redact_tool_args_log_text(Json{{"content", content}, {"note", "token: abc"}}));
  EXPECT_EQ(logged, (Json{{"content", "[REDACTED] (" + std::to_string(three_passes_size(content)) + " bytes)"},
                          {"note", "token: [REDACTED]"}}));
  EXPECT_EQ(three_passes_size(content), 70u * 1024 + 21);
}

}  // namespace
}  // namespace velkor::redaction
