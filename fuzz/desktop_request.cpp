// The desktop request readers: the router's {command, payload} envelope with each desktop command's
// payload read as that command reads it, and every request and value reader on the whole input.
// Every accepted request, written back by either writer and read again, is the same request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/zizudi_commands.h"
#include "router/router.h"
#include "support/desktop_round_trip.h"

namespace {

using namespace velkor;

void read_request_readers(const Json& value) {
  fuzz::desktop_round_trip("ObserveRequest", &desktop::read_observe_request, value);
  fuzz::desktop_round_trip("QueryRequest", &desktop::read_query_request, value);
  fuzz::desktop_round_trip("InspectRequest", &desktop::read_inspect_request, value);
  fuzz::desktop_round_trip("CropRequest", &desktop::read_crop_request, value);
  fuzz::desktop_round_trip("WatchRequest", &desktop::read_watch_request, value);
  fuzz::desktop_round_trip("ActionRequest", &desktop::read_action_request, value);
}

void read_value_readers(const Json& value) {
  fuzz::desktop_round_trip("DesktopClock", &desktop::read_desktop_clock, value);
  fuzz::desktop_round_trip("DesktopRect", &desktop::read_desktop_rect, value);
  fuzz::desktop_round_trip("DesktopPoint", &desktop::read_desktop_point, value);
  fuzz::desktop_round_trip("DesktopScope", &desktop::read_desktop_scope, value);
  fuzz::desktop_round_trip("DesktopSelector", &desktop::read_desktop_selector, value);
}

// The payload read the way the command bridge reads it for that command.
void read_command_payload(std::string_view command, const Json& payload) {
  if (command == "desktop.act") {
    fuzz::desktop_round_trip("ActionRequest", &desktop::read_action_request, payload);
  } else if (command == "desktop.crop") {
    fuzz::desktop_round_trip("CropRequest", &desktop::read_crop_request, payload);
  } else if (command == "desktop.inspect") {
    fuzz::desktop_round_trip("InspectRequest", &desktop::read_inspect_request, payload);
  } else if (command == "desktop.observe") {
    fuzz::desktop_round_trip("ObserveRequest", &desktop::read_observe_request, payload);
  } else if (command == "desktop.query") {
    fuzz::desktop_round_trip("QueryRequest", &desktop::read_query_request, payload);
  } else if (command == "desktop.transaction") {
    const Json* inner = json_member(payload, "transaction");
    fuzz::desktop_round_trip("DesktopTransaction", &desktop::read_desktop_transaction,
                             inner != nullptr ? *inner : payload);
  } else if (command == "desktop.watch") {
    fuzz::desktop_round_trip("WatchRequest", &desktop::read_watch_request, payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> input = fuzz::desktop_json_input(data, size);
  if (!input) return 0;
  if (Result<router::DesktopInvokeRequest> envelope = router::read_desktop_invoke_request(*input); envelope.ok()) {
    for (std::string_view command : desktop::kZizuDiCommands) {
      if (command == envelope->command) read_command_payload(command, envelope->payload);
    }
  } else {
    fuzz::check(!envelope.error().empty(), "a refused desktop envelope has no reason");
  }
  read_request_readers(*input);
  read_value_readers(*input);
  return 0;
}
