/*
 * Checks which ids check_file_id accepts as a single name within a folder, and that a refusal
 * names the member the id came from.
 */
#include "store/file_id.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::store {
namespace {

TEST(FileId, RefusesIdsThatLeaveTheirFolderOrAreBlank) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // Only "." and ".." themselves are refused for their dots, so "..." and "a..b" pass. The zero
  // byte cases give a length, since the string would otherwise end at that byte.
  const Case cases[] = {
      {"board-1", true},
      {" board-1 ", true},
      {"...", true},
      {".hidden", true},
      {"a..b", true},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../boards", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
      // A blank id names no record.
      {"", false},
      {" ", false},
      {"\t\n ", false},
      {"\xC2\xA0\xE3\x80\x80", false},  // no-break space, ideographic space
  };
  for (const auto& c : cases) {
    const auto r = check_file_id(c.id, "workerId");
    EXPECT_EQ(r.ok(), c.accepted) << "id: " << c.id;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Invalid workerId.");
    }
  }
}

TEST(FileId, ErrorNamesTheMember) { EXPECT_EQ(check_file_id("..", "boardId").error(), "Invalid boardId."); }

}  // namespace
}  // namespace velkor::store
