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

#define VELKOR_ZIZUDI_WRITERS(T)       \
  Json to_json_value(const T& record); \
  std::string to_declared_text(const T& record);

// Value records.
VELKOR_ZIZUDI_WRITERS(DesktopClock)
VELKOR_ZIZUDI_WRITERS(DesktopRect)
VELKOR_ZIZUDI_WRITERS(DesktopPoint)
VELKOR_ZIZUDI_WRITERS(DesktopScope)
VELKOR_ZIZUDI_WRITERS(DesktopSelector)
// Results.
VELKOR_ZIZUDI_WRITERS(DesktopCapabilitySet)
VELKOR_ZIZUDI_WRITERS(DesktopWindow)
VELKOR_ZIZUDI_WRITERS(DesktopNode)
VELKOR_ZIZUDI_WRITERS(DesktopMoveRect)
VELKOR_ZIZUDI_WRITERS(DesktopVisualChange)
VELKOR_ZIZUDI_WRITERS(DesktopStateDelta)
VELKOR_ZIZUDI_WRITERS(DesktopObservation)
VELKOR_ZIZUDI_WRITERS(VisualCrop)
VELKOR_ZIZUDI_WRITERS(ActionResult)
VELKOR_ZIZUDI_WRITERS(TransactionResult)
VELKOR_ZIZUDI_WRITERS(WatchResult)
VELKOR_ZIZUDI_WRITERS(DesktopErrorPayload)
VELKOR_ZIZUDI_WRITERS(DesktopRuntimeHealth)
// Input records.
VELKOR_ZIZUDI_WRITERS(DesktopTarget)
VELKOR_ZIZUDI_WRITERS(DesktopAction)
VELKOR_ZIZUDI_WRITERS(DesktopPredicate)
VELKOR_ZIZUDI_WRITERS(DesktopReadDependency)
VELKOR_ZIZUDI_WRITERS(DesktopTransactionStep)
VELKOR_ZIZUDI_WRITERS(DesktopTransaction)
VELKOR_ZIZUDI_WRITERS(ObserveRequest)
VELKOR_ZIZUDI_WRITERS(QueryRequest)
VELKOR_ZIZUDI_WRITERS(InspectRequest)
VELKOR_ZIZUDI_WRITERS(CropRequest)
VELKOR_ZIZUDI_WRITERS(WatchRequest)
VELKOR_ZIZUDI_WRITERS(ActionRequest)

#undef VELKOR_ZIZUDI_WRITERS

// The answer of "desktop.query": a JSON array of nodes.
Json to_json_value(const std::vector<DesktopNode>& nodes);
// The answer of "desktop.inspect": the node, or null when there is none.
Json to_json_value(const std::optional<DesktopNode>& node);

}  // namespace velkor::desktop
