// Tables of texts for the redaction tests: each secret hidden on every road an argument takes into
// the log with a named part kept, and each ordinary text kept on every road.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "redaction/redaction.h"
#include "support/redaction_roads.h"

namespace velkor::testing {

struct RoadCase {
  std::string in;
  std::string secret;  // must not survive on any road
  std::string kept;    // must survive the text's redaction
};

inline void expect_each_hidden(std::span<const RoadCase> cases) {
  for (const RoadCase& c : cases) {
    for (int road = 0; road < 3; ++road) {
      const std::string out = logged(c.in, road);
      EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
    }
    const std::string redacted = redaction::redact_text(c.in);
    EXPECT_NE(redacted.find(c.kept), std::string::npos) << c.in << " -> " << redacted;
  }
}

inline void expect_each_kept(std::span<const std::string> texts) {
  for (const std::string& text : texts) {
    for (int road = 0; road < 3; ++road) {
      EXPECT_EQ(without_white_space(logged(text, road)), without_white_space(text)) << text << " (road " << road << ")";
    }
  }
}

}  // namespace velkor::testing
