// Entries of a git folder as the judge of contained git reads them, for the tests and the fuzz
// target that build change sets in memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "git/change_set.h"

namespace velkor::testing {

inline git::Entry file_entry(std::string bytes, std::uint32_t mode = 0644) {
  git::Entry entry;
  entry.type = git::Entry::Type::kFile;
  entry.mode = mode;
  entry.bytes = std::move(bytes);
  return entry;
}

}  // namespace velkor::testing
