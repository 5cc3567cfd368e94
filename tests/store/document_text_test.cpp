#include "store/document_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velkor::store {
namespace {

// A document is only worth writing when its text parses again: the depth test must agree with the
// reader's limit exactly, for arrays, objects and a mix of the two.
TEST(DocumentText, DepthTestAgreesWithTheReadersLimit) {
  const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i + 1 == depth ? "{" : "{\"k\":";
    return text + std::string(depth, '}');
  };
  const auto mixed = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? "[1," : "{\"k\":";
    text += "0";
    for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "]" : "}";
    return text;
  };
  for (const auto& build : std::vector<std::function<std::string(int)>>{arrays, objects, mixed}) {
    for (const int depth : {1, 2, kJsonMaxDepth - 1, kJsonMaxDepth, kJsonMaxDepth + 1, kJsonMaxDepth + 40}) {
      const std::string text = build(depth);
      SCOPED_TRACE(text.substr(0, 8) + " depth " + std::to_string(depth));
      const Json value = Json::parse(text);  // the library's own parser has no depth limit
      const bool readable = depth <= kJsonMaxDepth;
      EXPECT_EQ(json_depth_within_limit(value), readable);
      EXPECT_EQ(parse_json(value.dump()).ok(), readable);
      for (const bool pretty : {true, false}) {
        const auto written = document_text(value, pretty);
        EXPECT_EQ(written.ok(), readable);
        if (written.ok()) {
          EXPECT_EQ(*written, value.dump(pretty ? 2 : -1));
        } else {
          EXPECT_EQ(written.error(), "Failed to serialize JSON: recursion limit exceeded");
        }
      }
    }
  }
  for (const Json& scalar : {Json(), Json(1), Json("x"), Json(true)}) EXPECT_TRUE(json_depth_within_limit(scalar));
}

}  // namespace
}  // namespace velkor::store
