// The desktop transaction reader as the "desktop.transaction" command uses it (the payload's
// "transaction" member, else the payload), then its shape rules; and the step, predicate and
// read-dependency readers: every accepted value, written back by either writer and read again, is
// the same value.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "desktop/zizudi_backend.h"
#include "support/desktop_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::optional<Json> input = fuzz::desktop_json_input(data, size);
  if (!input) return 0;
  const Json* inner = json_member(*input, "transaction");
  const Json& payload = inner != nullptr ? *inner : *input;
  if (auto transaction = fuzz::desktop_round_trip("DesktopTransaction", &desktop::read_desktop_transaction, payload)) {
    if (auto refused = desktop::ZizuDiBackend::validate_transaction_shape(*transaction)) {
      fuzz::check(!refused->message.empty(), "a refused transaction shape has no message");
    }
  }
  fuzz::desktop_round_trip("DesktopTransactionStep", &desktop::read_desktop_transaction_step, *input);
  fuzz::desktop_round_trip("DesktopPredicate", &desktop::read_desktop_predicate, *input);
  fuzz::desktop_round_trip("DesktopReadDependency", &desktop::read_desktop_read_dependency, *input);
  return 0;
}
