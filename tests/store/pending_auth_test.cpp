#include "store/pending_auth.h"

#include <gtest/gtest.h>

namespace velkor::store {
namespace {

TEST(ConvexSiteUrl, TrimsOnceThenDropsTrailingSlashesAndSwapsTheSuffix) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" / ", std::nullopt},
      {"///", std::nullopt},
      {"/ /", "/ "},
      {"https://a.example/ ", "https://a.example"},
      {"https://a.example /", "https://a.example "},
      {"  https://happy-cat-1.convex.cloud//  ", "https://happy-cat-1.convex.site"},
      {"https://x.convex.cloud/p.convex.cloud", "https://x.convex.site/p.convex.site"},
      {"https://x.convex.site", "https://x.convex.site"},
      {"\u00a0https://x.example\u2003", "https://x.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_convex_site_url(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace velkor::store
