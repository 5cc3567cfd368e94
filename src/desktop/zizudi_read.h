// Readers of the ZizuDI records from JSON: one per record, each following the same reading rules
// (an object by camelCase keys, or an array of exactly the record's field count in declared order;
// unknown keys ignored; optional fields absent or null; integers without fraction or exponent; a
// refusal anywhere refuses the whole record). Tagged unions are read from objects only, with
// "kind" anywhere among the members; a target tries its Node form before its Selector form.
// A refusal is one English text naming the path, the field, the expected shape, the tag list or
// the element count. Of the request's own values it repeats only an unknown tag, cut to 64 bytes
// and escaped; a mistyped value is named by its JSON kind, never shown.
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "desktop/zizudi_types.h"

namespace velkor::desktop {

Result<DesktopClock> read_desktop_clock(const Json& value);
Result<DesktopRect> read_desktop_rect(const Json& value);
Result<DesktopPoint> read_desktop_point(const Json& value);
Result<DesktopScope> read_desktop_scope(const Json& value);
Result<DesktopSelector> read_desktop_selector(const Json& value);

Result<DesktopTarget> read_desktop_target(const Json& value);
Result<DesktopAction> read_desktop_action(const Json& value);

Result<DesktopPredicate> read_desktop_predicate(const Json& value);
Result<DesktopReadDependency> read_desktop_read_dependency(const Json& value);
Result<DesktopTransactionStep> read_desktop_transaction_step(const Json& value);
Result<DesktopTransaction> read_desktop_transaction(const Json& value);

Result<ObserveRequest> read_observe_request(const Json& value);
Result<QueryRequest> read_query_request(const Json& value);
Result<InspectRequest> read_inspect_request(const Json& value);
Result<CropRequest> read_crop_request(const Json& value);
Result<WatchRequest> read_watch_request(const Json& value);
Result<ActionRequest> read_action_request(const Json& value);

}  // namespace velkor::desktop
