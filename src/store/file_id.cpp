#include "store/file_id.h"

#include <string>

#include "common/text.h"

namespace velkor::store {

Result<void> check_file_id(std::string_view id, std::string_view member) {
  const bool escapes =
      id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  // A blank id names no record: its file would be the hidden ".json" (or " .json"), one file that
  // every caller sending a blank id would share.
  const bool blank = trim_unicode(id).empty();
  if (escapes || blank) return err("Invalid " + std::string(member) + ".");
  return ok();
}

}  // namespace velkor::store
