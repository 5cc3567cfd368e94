// The desktop action reader, alone and inside an act request as a worker sends it: every accepted
// action, written back by either writer and read again, is the same action.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/desktop_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::optional<Json> input = fuzz::desktop_json_input(data, size);
  if (!input) return 0;
  fuzz::desktop_round_trip("DesktopAction", &desktop::read_desktop_action, *input);
  const Json request = {{"ownerWorkerId", "worker-1"}, {"action", *input}};
  fuzz::desktop_round_trip("ActionRequest", &desktop::read_action_request, request);
  return 0;
}
