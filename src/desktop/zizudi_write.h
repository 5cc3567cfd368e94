// Writers of the ZizuDI records, both fed by one field list per record (zizudi_fields.h):
// - to_json_value: a JSON value, whose objects keep their keys sorted like every host object;
//   this is how every answer travels.
// - to_declared_text: compact JSON text (no white space) with every record's keys in declared
//   order; this is the payload of the "desktop.live.delta" event.
// Both write every field: an optional field holding nothing is null, a whole f64 keeps its ".0"
// (640.0), a non-finite f64 is null, lists keep their order. Text that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes, so neither writer fails.
// The input records (requests, targets, actions, transactions) are written too, in the form
// their readers accept ("kind" first among a variant's fields), for logs and tests.
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop/zizudi_types.h"

namespace velkor::desktop {

// Every record both writers know: values, results, then the input records.
#define VELKOR_ZIZUDI_WRITTEN_RECORDS(X) \
  X(DesktopClock)                        \
  X(DesktopRect)                         \
  X(DesktopPoint)                        \
  X(DesktopScope)                        \
  X(DesktopSelector)                     \
  X(DesktopCapabilitySet)                \
  X(DesktopWindow)                       \
  X(DesktopNode)                         \
  X(DesktopMoveRect)                     \
  X(DesktopVisualChange)                 \
  X(DesktopStateDelta)                   \
  X(DesktopObservation)                  \
  X(VisualCrop)                          \
  X(ActionResult)                        \
  X(TransactionResult)                   \
  X(WatchResult)                         \
  X(DesktopErrorPayload)                 \
  X(DesktopRuntimeHealth)                \
  X(DesktopTarget)                       \
  X(DesktopAction)                       \
  X(DesktopPredicate)                    \
  X(DesktopReadDependency)               \
  X(DesktopTransactionStep)              \
  X(DesktopTransaction)                  \
  X(ObserveRequest)                      \
  X(QueryRequest)                        \
  X(InspectRequest)                      \
  X(CropRequest)                         \
  X(WatchRequest)                        \
  X(ActionRequest)

#define VELKOR_ZIZUDI_WRITERS(T)       \
  Json to_json_value(const T& record); \
  std::string to_declared_text(const T& record);
VELKOR_ZIZUDI_WRITTEN_RECORDS(VELKOR_ZIZUDI_WRITERS)
#undef VELKOR_ZIZUDI_WRITERS

// A finite number in the writers' shortest round-trip form: a whole value keeps ".0" (640.0), very
// large or small ones take an exponent.
std::string number_text(double v);

// The answer of "desktop.query": a JSON array of nodes.
Json to_json_value(const std::vector<DesktopNode>& nodes);
// The answer of "desktop.inspect": the node, or null when there is none.
Json to_json_value(const std::optional<DesktopNode>& node);

}  // namespace velkor::desktop
