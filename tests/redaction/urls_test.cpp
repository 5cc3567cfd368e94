/*
 * Checks that a password written as user:password@host with no scheme in front is hidden, and that
 * text which merely resembles such a login is kept.
 */
#include "redaction/urls.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redaction_cases.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using velkor::testing::expect_each_kept;
using velkor::testing::RoadCase;

// "user:password@host" without a scheme, as drivers' connection strings and mistyped URLs write it.
TEST(RedactUrls, HidesThePasswordBeforeAHostWithoutAScheme) {
  const RoadCase cases[] = {
      {"db, err := sql.Open(\"mysql\", \"svc:Gq4!pLz9Wx@tcp(db:3306)/app?parseTime=true\")", "Gq4!pLz9Wx", "svc:"},
      {"could not parse 'mysql+pymysql//etl:Hx7qPz2Lm9@db:3306/etl'", "Hx7qPz2Lm9", "//etl:"},
      {"DSN=reporter:Rp5#tQz8Wm@unix(/var/run/mysqld.sock)/sales", "Rp5#tQz8Wm", "reporter:"},
  };
  expect_each_hidden(cases);
}

TEST(RedactUrls, LeavesAddressesTagsAndPlaceholders) {
  // The shape alone must not decide: in python:3.12-slim@sha256 a tag stands where a password
  // would, and in 12:30@home the minutes do.
  const std::string cases[] = {
      "FROM python:3.12-slim@sha256:0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9",
      "Write to mailto:Ann.Lee42@example.org for access",
      "git clone git@github.com:acme/app.git",
      "connect with user:pass@host, filling in your own",
      "at 12:30@home I rotated nothing",
  };
  expect_each_kept(cases);
}

}  // namespace
}  // namespace velkor::redaction
