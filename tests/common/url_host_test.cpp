#include "common/url_host.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::url {
namespace {

// Long domains reach ICU in parts; the right-to-left rules still span the whole domain.
TEST(UrlHost, LongDomainsKeepTheRightToLeftRules) {
  std::string filler;
  for (int i = 0; i < 700; ++i) filler += "b.";
  const Result<std::string> ltr_only = parse_domain_host("\xC3\xA9-." + filler + "c");
  ASSERT_TRUE(ltr_only.ok()) << ltr_only.error();
  EXPECT_EQ(*ltr_only, "xn----9fa." + filler + "c");
  EXPECT_FALSE(parse_domain_host("\xC3\xA9-." + filler + "\xD7\x90").ok());
  EXPECT_FALSE(parse_domain_host("\xD7\x90." + filler + "\xC3\xA9-").ok());
  const Result<std::string> mixed = parse_domain_host(
      "\xC3\xA9"
      "a." +
      filler + "\xD7\x90");
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  EXPECT_EQ(*mixed, "xn--a-9fa." + filler + "xn--4db");
  // A label that needs Punycode has a length limit, so a huge one cannot take quadratic time.
  std::string huge_label;
  for (int i = 0; i < 600; ++i) huge_label += "\xC3\xA9";
  EXPECT_FALSE(parse_domain_host(huge_label).ok());
}

}  // namespace
}  // namespace velkor::url
