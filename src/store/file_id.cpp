#include "store/file_id.h"

#include <string>

namespace velkor::store {

Result<void> check_file_id(std::string_view id, std::string_view member) {
  const bool escapes = id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (escapes) return err("Invalid " + std::string(member) + ".");
  return ok();
}

}  // namespace velkor::store
