// The desktop target reader (node identity tried before a selector) and the selector reader: every
// accepted value, written back by either writer and read again, is the same value in the same form.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/desktop_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::optional<Json> input = fuzz::desktop_json_input(data, size);
  if (!input) return 0;
  fuzz::desktop_round_trip("DesktopTarget", &desktop::read_desktop_target, *input);
  fuzz::desktop_round_trip("DesktopSelector", &desktop::read_desktop_selector, *input);
  // A target reaches the host inside an inspect request or an action too.
  const Json inspect = {{"target", *input}, {"depth", 2}};
  fuzz::desktop_round_trip("InspectRequest", &desktop::read_inspect_request, inspect);
  const Json click = {{"kind", "click"}, {"target", *input}};
  fuzz::desktop_round_trip("DesktopAction", &desktop::read_desktop_action, click);
  return 0;
}
