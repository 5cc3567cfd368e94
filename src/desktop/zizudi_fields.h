// The one field list of every ZizuDI record: its keys in declared order, each bound to its member.
// The readers (zizudi_read.cpp) and both writers (zizudi_write.cpp) walk these lists, so a key
// is spelt, ordered and typed in one place only. A member's C++ type says how it is read and
// written: std::optional is an optional field, Json is any JSON value, anything else is required.
// Internal to the desktop wire code: include it only from the readers and writers.
// Thread-safety: compile-time tables; nothing mutable.
#pragma once

#include <array>
#include <string_view>

#include "desktop/zizudi_types.h"

namespace velkor::desktop::wire {

// RecordFields<T>::each(record, visit) calls visit(key, member) for every field in declared order;
// kName names the record in reading errors. Defined for records with named fields only.
template <class T>
struct RecordFields;

// UnionFields<T>: a union tagged by "kind"; kKinds[i] is the tag of the variant at index i.
template <class T>
struct UnionFields;

// Generates one RecordFields specialization. The field list is variadic because its calls contain
// commas, which the preprocessor would otherwise split into separate arguments. R is deduced, so
// the same list serves a const record being written and a mutable one being filled. V is taken by
// lvalue reference, so a visitor can gather state across fields but cannot be a temporary. For
// DesktopPoint, each() runs v("x", r.x) and then v("y", r.y). A struct member that is not listed
// still compiles but is never visited, so add new members here too.
#define VELKOR_RECORD(T, name, ...)                 \
  template <>                                       \
  struct RecordFields<T> {                          \
    static constexpr std::string_view kName = name; \
    template <class R, class V>                     \
    static void each(R& r, V& v) {                  \
      __VA_ARGS__                                   \
    }                                               \
  };

// clang-format off
VELKOR_RECORD(DesktopClock, "DesktopClock",
              v("eventSeq", r.event_seq);
              v("semanticRevision", r.semantic_revision);
              v("frameId", r.frame_id);)
VELKOR_RECORD(DesktopRect, "DesktopRect",
              v("left", r.left);
              v("top", r.top);
              v("width", r.width);
              v("height", r.height);)
VELKOR_RECORD(DesktopPoint, "DesktopPoint",
              v("x", r.x);
              v("y", r.y);)
VELKOR_RECORD(DesktopScope, "DesktopScope",
              v("windowId", r.window_id);
              v("monitorId", r.monitor_id);)
VELKOR_RECORD(DesktopSelector, "DesktopSelector",
              v("windowId", r.window_id);
              v("processName", r.process_name);
              v("role", r.role);
              v("name", r.name);
              v("automationId", r.automation_id);
              v("className", r.class_name);
              v("visible", r.visible);
              v("enabled", r.enabled);)

// Target forms (objects only, no tag).
VELKOR_RECORD(DesktopTarget::Node, "DesktopTarget::Node",
              v("nodeId", r.node_id);
              v("expectedNodeRevision", r.expected_node_revision);
              v("expectedFingerprint", r.expected_fingerprint);)
VELKOR_RECORD(DesktopTarget::Selector, "DesktopTarget::Selector",
              v("selector", r.selector);
              v("requireUnique", r.require_unique);)

// Action variants.
VELKOR_RECORD(DesktopAction::Invoke, "DesktopAction::Invoke",
              v("target", r.target);)
VELKOR_RECORD(DesktopAction::SetValue, "DesktopAction::SetValue",
              v("target", r.target);
              v("value", r.value);)
VELKOR_RECORD(DesktopAction::Toggle, "DesktopAction::Toggle",
              v("target", r.target);
              v("desired", r.desired);)
VELKOR_RECORD(DesktopAction::Select, "DesktopAction::Select",
              v("target", r.target);)
VELKOR_RECORD(DesktopAction::Expand, "DesktopAction::Expand",
              v("target", r.target);)
VELKOR_RECORD(DesktopAction::Collapse, "DesktopAction::Collapse",
              v("target", r.target);)
VELKOR_RECORD(DesktopAction::Scroll, "DesktopAction::Scroll",
              v("target", r.target);
              v("horizontal", r.horizontal);
              v("vertical", r.vertical);)
VELKOR_RECORD(DesktopAction::Click, "DesktopAction::Click",
              v("target", r.target);
              v("point", r.point);
              v("button", r.button);
              v("count", r.count);)
VELKOR_RECORD(DesktopAction::TypeText, "DesktopAction::TypeText",
              v("text", r.text);)
VELKOR_RECORD(DesktopAction::KeyChord, "DesktopAction::KeyChord",
              v("keys", r.keys);)
VELKOR_RECORD(DesktopAction::KeyState, "DesktopAction::KeyState",
              v("key", r.key);
              v("state", r.state);)
VELKOR_RECORD(DesktopAction::RelativePointer, "DesktopAction::RelativePointer",
              v("dx", r.dx);
              v("dy", r.dy);)

// Predicate variants.
VELKOR_RECORD(DesktopPredicate::NodeExists, "DesktopPredicate::NodeExists",
              v("selector", r.selector);)
VELKOR_RECORD(DesktopPredicate::NodeMissing, "DesktopPredicate::NodeMissing",
              v("selector", r.selector);)
VELKOR_RECORD(DesktopPredicate::NodeProperty, "DesktopPredicate::NodeProperty",
              v("target", r.target);
              v("property", r.property);
              v("equals", r.equals);)
VELKOR_RECORD(DesktopPredicate::WindowForeground, "DesktopPredicate::WindowForeground",
              v("windowId", r.window_id);)
VELKOR_RECORD(DesktopPredicate::WindowTitle, "DesktopPredicate::WindowTitle",
              v("windowId", r.window_id);
              v("contains", r.contains);)
VELKOR_RECORD(DesktopPredicate::VisualChanged, "DesktopPredicate::VisualChanged",
              v("monitorId", r.monitor_id);
              v("rect", r.rect);
              v("afterFrameId", r.after_frame_id);)

// Read dependency variants.
VELKOR_RECORD(DesktopReadDependency::Node, "DesktopReadDependency::Node",
              v("nodeId", r.node_id);
              v("nodeRevision", r.node_revision);
              v("fingerprint", r.fingerprint);)
VELKOR_RECORD(DesktopReadDependency::Window, "DesktopReadDependency::Window",
              v("windowId", r.window_id);
              v("windowRevision", r.window_revision);)
VELKOR_RECORD(DesktopReadDependency::Region, "DesktopReadDependency::Region",
              v("monitorId", r.monitor_id);
              v("rect", r.rect);
              v("visualHash", r.visual_hash);)

// Step variants.
VELKOR_RECORD(DesktopTransactionStep::Action, "DesktopTransactionStep::Action",
              v("action", r.action);)
VELKOR_RECORD(DesktopTransactionStep::Await, "DesktopTransactionStep::Await",
              v("predicate", r.predicate);
              v("timeoutMs", r.timeout_ms);)
VELKOR_RECORD(DesktopTransactionStep::Verify, "DesktopTransactionStep::Verify",
              v("predicate", r.predicate);)

VELKOR_RECORD(DesktopTransaction, "DesktopTransaction",
              v("id", r.id);
              v("ownerWorkerId", r.owner_worker_id);
              v("scope", r.scope);
              v("observedClock", r.observed_clock);
              v("readSet", r.read_set);
              v("steps", r.steps);
              v("timeoutMs", r.timeout_ms);
              v("onMismatch", r.on_mismatch);)

// Requests.
VELKOR_RECORD(ObserveRequest, "ObserveRequest",
              v("scope", r.scope);
              v("sinceClock", r.since_clock);
              v("includeWindows", r.include_windows);
              v("includeNodes", r.include_nodes);
              v("includeVisual", r.include_visual);
              v("limit", r.limit);)
VELKOR_RECORD(QueryRequest, "QueryRequest",
              v("selector", r.selector);
              v("limit", r.limit);)
VELKOR_RECORD(InspectRequest, "InspectRequest",
              v("target", r.target);
              v("depth", r.depth);)
VELKOR_RECORD(CropRequest, "CropRequest",
              v("monitorId", r.monitor_id);
              v("rect", r.rect);
              v("target", r.target);
              v("format", r.format);
              v("maxWidth", r.max_width);
              v("maxHeight", r.max_height);)
VELKOR_RECORD(WatchRequest, "WatchRequest",
              v("scope", r.scope);
              v("sinceClock", r.since_clock);
              v("timeoutMs", r.timeout_ms);)
VELKOR_RECORD(ActionRequest, "ActionRequest",
              v("ownerWorkerId", r.owner_worker_id);
              v("action", r.action);
              v("observedClock", r.observed_clock);
              v("readSet", r.read_set);)

// Results.
VELKOR_RECORD(DesktopCapabilitySet, "DesktopCapabilitySet",
              v("platform", r.platform);
              v("captureMonitor", r.capture_monitor);
              v("captureWindow", r.capture_window);
              v("captureDirtyRegions", r.capture_dirty_regions);
              v("semanticTree", r.semantic_tree);
              v("semanticEvents", r.semantic_events);
              v("semanticActions", r.semantic_actions);
              v("physicalPointer", r.physical_pointer);
              v("physicalKeyboard", r.physical_keyboard);
              v("relativePointer", r.relative_pointer);
              v("secureDesktop", r.secure_desktop);)
VELKOR_RECORD(DesktopWindow, "DesktopWindow",
              v("id", r.id);
              v("revision", r.revision);
              v("hwnd", r.hwnd);
              v("processId", r.process_id);
              v("processName", r.process_name);
              v("title", r.title);
              v("boundsPhysical", r.bounds_physical);
              v("clientBoundsPhysical", r.client_bounds_physical);
              v("dpi", r.dpi);
              v("visible", r.visible);
              v("minimized", r.minimized);
              v("foreground", r.foreground);)
VELKOR_RECORD(DesktopNode, "DesktopNode",
              v("id", r.id);
              v("revision", r.revision);
              v("fingerprint", r.fingerprint);
              v("windowId", r.window_id);
              v("parentId", r.parent_id);
              v("childIds", r.child_ids);
              v("processId", r.process_id);
              v("role", r.role);
              v("name", r.name);
              v("value", r.value);
              v("automationId", r.automation_id);
              v("className", r.class_name);
              v("boundsPhysical", r.bounds_physical);
              v("visible", r.visible);
              v("enabled", r.enabled);
              v("focused", r.focused);
              v("password", r.password);
              v("actions", r.actions);
              v("provenance", r.provenance);
              v("confidence", r.confidence);)
VELKOR_RECORD(DesktopMoveRect, "DesktopMoveRect",
              v("source", r.source);
              v("destination", r.destination);)
VELKOR_RECORD(DesktopVisualChange, "DesktopVisualChange",
              v("monitorId", r.monitor_id);
              v("frameId", r.frame_id);
              v("dirtyRects", r.dirty_rects);
              v("moveRects", r.move_rects);)
VELKOR_RECORD(DesktopStateDelta, "DesktopStateDelta",
              v("clock", r.clock);
              v("changedWindows", r.changed_windows);
              v("removedWindowIds", r.removed_window_ids);
              v("changedNodes", r.changed_nodes);
              v("removedNodeIds", r.removed_node_ids);
              v("visualChanges", r.visual_changes);
              v("truncated", r.truncated);)
VELKOR_RECORD(DesktopObservation, "DesktopObservation",
              v("clock", r.clock);
              v("delta", r.delta);)
VELKOR_RECORD(VisualCrop, "VisualCrop",
              v("monitorId", r.monitor_id);
              v("rect", r.rect);
              v("format", r.format);
              v("dataBase64", r.data_base64);
              v("width", r.width);
              v("height", r.height);
              v("frameId", r.frame_id);)
VELKOR_RECORD(ActionResult, "ActionResult",
              v("ok", r.ok);
              v("output", r.output);
              v("clock", r.clock);
              v("delta", r.delta);
              v("error", r.error);)
VELKOR_RECORD(TransactionResult, "TransactionResult",
              v("ok", r.ok);
              v("output", r.output);
              v("completedStepCount", r.completed_step_count);
              v("clock", r.clock);
              v("delta", r.delta);
              v("conflictReason", r.conflict_reason);
              v("suggestedCropRect", r.suggested_crop_rect);
              v("error", r.error);)
VELKOR_RECORD(WatchResult, "WatchResult",
              v("ok", r.ok);
              v("delta", r.delta);
              v("error", r.error);)
VELKOR_RECORD(DesktopErrorPayload, "DesktopErrorPayload",
              v("code", r.code);
              v("message", r.message);
              v("retryable", r.retryable);
              v("requiresElevation", r.requires_elevation);)
VELKOR_RECORD(DesktopRuntimeHealth, "DesktopRuntimeHealth",
              v("running", r.running);
              v("activeBackend", r.active_backend);
              v("startedAt", r.started_at);
              v("message", r.message);)

// clang-format on

#undef VELKOR_RECORD

template <>
struct UnionFields<DesktopAction> {
  // Declaring this name is also what makes DesktopAction satisfy the TaggedUnion concept at the
  // end of this header. The union itself has no field list; each of its variants has its own
  // record above.
  static constexpr std::string_view kName = "DesktopAction";
  // Tags are matched by position, so the table must follow the order of the variant's
  // alternatives: the alternative at index 2 is tagged kKinds[2]. Moving an entry on one side
  // alone would tie tags to the wrong variants without a type error. The tag is essential for
  // reading, since Invoke, Select, Expand and Collapse all list the single key "target" and their
  // fields alone cannot tell them apart. A new action therefore needs an alternative, a tag at the
  // same index and a field list.
  static constexpr const auto& kKinds = kDesktopActionKinds;
};
// Conditions carried by the Await and Verify steps under "predicate". NodeExists and NodeMissing
// have the same single field, "selector", yet mean opposite things, so a tag bound to the wrong
// index would reverse a check while the record still reads without complaint.
template <>
struct UnionFields<DesktopPredicate> {
  static constexpr std::string_view kName = "DesktopPredicate";
  // A reference, not a copy: the table is defined once beside the types, and const auto& takes on
  // whatever type it has, so a table that gains an entry needs no edit here.
  static constexpr const auto& kKinds = kDesktopPredicateKinds;
};
// Entries of the "readSet" lists in both DesktopTransaction and ActionRequest, so a change to a
// variant here alters two request formats at once. Each variant pairs what was read with a mark of
// its state: a node with its revision and fingerprint, a window with its revision, a region with
// its visual hash.
template <>
struct UnionFields<DesktopReadDependency> {
  static constexpr std::string_view kName = "DesktopReadDependency";
  // The same index rule holds here: a tag's position selects whether the node, window or region
  // field list is walked.
  static constexpr const auto& kKinds = kDesktopReadDependencyKinds;
};
// The union that nests the others: an Action step holds a DesktopAction, while Await and Verify
// hold a DesktopPredicate. Walking one step therefore passes through two tagged unions, each with
// its own tag table. Await and Verify share the "predicate" key and differ in fields only by
// "timeoutMs", so the step's tag, not its keys, decides which one it is.
template <>
struct UnionFields<DesktopTransactionStep> {
  static constexpr std::string_view kName = "DesktopTransactionStep";
  // Covers the outer tag only; the action or predicate inside the step takes its tag from its own
  // table above.
  static constexpr const auto& kKinds = kDesktopTransactionStepKinds;
};

// True for a type that has a field list above. The primary RecordFields is declared but never
// defined, so asking for kName on another type makes the concept false instead of stopping the
// build: DesktopPoint passes, std::string does not. The match is on the exact type, so const
// DesktopPoint fails and generic code must strip const first. A specialization has to be visible
// before the concept is first checked for its type, which is why the lists come before it.
template <class T>
concept Record = requires {
  RecordFields<T>::kName;
};
// The same test on UnionFields. In this header no type has both a field list and a tag table, so
// overloads constrained by Record and by TaggedUnion do not compete: DesktopAction is a
// TaggedUnion, while DesktopAction::Click is a Record. Giving one type both would make such
// overloads ambiguous. DesktopTarget gets neither here; only its Node and Selector forms are
// records, because it carries no tag, so generic code needs a separate way to handle it.
template <class T>
concept TaggedUnion = requires {
  UnionFields<T>::kName;
};

}  // namespace velkor::desktop::wire
