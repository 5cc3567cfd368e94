// The terminal session registry, managed state for the life of the process. Empty until the
// terminal sessions are part of this build; registered first among the managed state.
#pragma once

namespace velkor::console {

class ConsoleManager {
 public:
  ConsoleManager() = default;
};

}  // namespace velkor::console
