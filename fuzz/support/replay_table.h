// The fuzz targets as the replay program sees them: one entry point per target name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::fuzz {

struct ReplayTarget {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

const std::vector<ReplayTarget>& replay_targets();

}  // namespace velkor::fuzz
