// The ZizuDI wire records: the value records every request and result shares, the requests, the
// targets and actions, the transactions with their steps, predicates and read dependencies, and
// the records of results. Readers live in zizudi_read.h, writers in zizudi_write.h.
// Thread-safety: plain value types; a value owns everything it holds and shares nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace velkor::desktop {

// ---- Value records ---------------------------------------------------------------------------

// The change clock of the desktop as a backend keeps it.
struct DesktopClock {
  std::uint64_t event_seq = 0;
  std::uint64_t semantic_revision = 0;
  std::uint64_t frame_id = 0;
  bool operator==(const DesktopClock&) const = default;
};

// A rectangle in desktop coordinates.
struct DesktopRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  bool operator==(const DesktopRect&) const = default;
};

// A position in desktop coordinates (the click action's point).
struct DesktopPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

// Narrows an observation or a watch.
struct DesktopScope {
  std::optional<std::string> window_id;
  std::optional<std::string> monitor_id;
  bool operator==(const DesktopScope&) const = default;
};

// Conditions on semantic nodes; every field absent means no condition.
struct DesktopSelector {
  std::optional<std::string> window_id;
  std::optional<std::string> process_name;
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<bool> visible;
  std::optional<bool> enabled;
  bool operator==(const DesktopSelector&) const = default;
};

// ---- Targets and actions ---------------------------------------------------------------------

// The element a request is about: by node identity or by a selector. No tag key: the Node form
// is tried first, then the Selector form.
struct DesktopTarget {
  struct Node {
    std::string node_id;
    std::optional<std::uint64_t> expected_node_revision;
    std::optional<std::string> expected_fingerprint;
    bool operator==(const Node&) const = default;
  };
  struct Selector {
    DesktopSelector selector;
    std::optional<bool> require_unique;
    bool operator==(const Selector&) const = default;
  };
  std::variant<Node, Selector> form;
  bool operator==(const DesktopTarget&) const = default;
};

// One input step, tagged by "kind"; the variants stand in the declared order of their tags.
struct DesktopAction {
  struct Invoke {
    DesktopTarget target;
    bool operator==(const Invoke&) const = default;
  };
  struct SetValue {
    DesktopTarget target;
    std::string value;
    bool operator==(const SetValue&) const = default;
  };
  struct Toggle {
    DesktopTarget target;
    std::optional<bool> desired;
    bool operator==(const Toggle&) const = default;
  };
  struct Select {
    DesktopTarget target;
    bool operator==(const Select&) const = default;
  };
  struct Expand {
    DesktopTarget target;
    bool operator==(const Expand&) const = default;
  };
  struct Collapse {
    DesktopTarget target;
    bool operator==(const Collapse&) const = default;
  };
  struct Scroll {
    std::optional<DesktopTarget> target;
    std::optional<double> horizontal;
    std::optional<double> vertical;
    bool operator==(const Scroll&) const = default;
  };
  struct Click {
    std::optional<DesktopTarget> target;
    std::optional<DesktopPoint> point;
    std::optional<std::string> button;
    std::optional<std::uint8_t> count;
    bool operator==(const Click&) const = default;
  };
  struct TypeText {
    std::string text;
    bool operator==(const TypeText&) const = default;
  };
  struct KeyChord {
    std::vector<std::string> keys;
    bool operator==(const KeyChord&) const = default;
  };
  struct KeyState {
    std::string key;
    std::string state;
    bool operator==(const KeyState&) const = default;
  };
  struct RelativePointer {
    double dx = 0;
    double dy = 0;
    bool operator==(const RelativePointer&) const = default;
  };
  std::variant<Invoke, SetValue, Toggle, Select, Expand, Collapse, Scroll, Click, TypeText, KeyChord, KeyState,
               RelativePointer>
      variant;
  bool operator==(const DesktopAction&) const = default;
};

// The "kind" tags of each tagged union, in the declared order of its variants (the index of a
// variant in the union's std::variant is the index of its tag here).
inline constexpr std::array<std::string_view, 12> kDesktopActionKinds = {
    "invoke", "setValue", "toggle",   "select",   "expand",   "collapse",
    "scroll", "click",    "typeText", "keyChord", "keyState", "relativePointer",
};
inline constexpr std::array<std::string_view, 6> kDesktopPredicateKinds = {
    "nodeExists", "nodeMissing", "nodeProperty", "windowForeground", "windowTitle", "visualChanged",
};
inline constexpr std::array<std::string_view, 3> kDesktopReadDependencyKinds = {"node", "window", "region"};
inline constexpr std::array<std::string_view, 3> kDesktopTransactionStepKinds = {"action", "await", "verify"};

// ---- Predicates, read dependencies and transactions ------------------------------------------

// A condition on the desktop, tagged by "kind".
struct DesktopPredicate {
  struct NodeExists {
    DesktopSelector selector;
    bool operator==(const NodeExists&) const = default;
  };
  struct NodeMissing {
    DesktopSelector selector;
    bool operator==(const NodeMissing&) const = default;
  };
  struct NodeProperty {
    DesktopTarget target;
    std::string property;
    Json equals;  // any JSON value as given; null is the JSON null, not "not given"
    bool operator==(const NodeProperty&) const = default;
  };
  struct WindowForeground {
    std::string window_id;
    bool operator==(const WindowForeground&) const = default;
  };
  struct WindowTitle {
    std::string window_id;
    std::string contains;
    bool operator==(const WindowTitle&) const = default;
  };
  struct VisualChanged {
    std::string monitor_id;
    std::optional<DesktopRect> rect;  // absent: the whole monitor
    std::uint64_t after_frame_id = 0;
    bool operator==(const VisualChanged&) const = default;
  };
  std::variant<NodeExists, NodeMissing, NodeProperty, WindowForeground, WindowTitle, VisualChanged> variant;
  bool operator==(const DesktopPredicate&) const = default;
};

// One piece of desktop state the caller read and relies on, tagged by "kind".
struct DesktopReadDependency {
  struct Node {
    std::string node_id;
    // No default member initialiser: this first variant must count as default-constructible
    // while the enclosing union is still being declared; a value-initialised union zeroes it.
    std::uint64_t node_revision;
    std::optional<std::string> fingerprint;
    bool operator==(const Node&) const = default;
  };
  struct Window {
    std::string window_id;
    std::uint64_t window_revision = 0;
    bool operator==(const Window&) const = default;
  };
  struct Region {
    std::string monitor_id;
    DesktopRect rect;
    std::string visual_hash;
    bool operator==(const Region&) const = default;
  };
  std::variant<Node, Window, Region> variant;
  bool operator==(const DesktopReadDependency&) const = default;
};

// One step of a transaction, tagged by "kind".
struct DesktopTransactionStep {
  struct Action {
    DesktopAction action;
    bool operator==(const Action&) const = default;
  };
  struct Await {
    DesktopPredicate predicate;
    std::uint64_t timeout_ms = 0;
    bool operator==(const Await&) const = default;
  };
  struct Verify {
    DesktopPredicate predicate;
    bool operator==(const Verify&) const = default;
  };
  std::variant<Action, Await, Verify> variant;
  bool operator==(const DesktopTransactionStep&) const = default;
};

// The request of "desktop.transaction"; every field is required.
struct DesktopTransaction {
  std::string id;
  std::string owner_worker_id;
  DesktopScope scope;
  DesktopClock observed_clock;
  std::vector<DesktopReadDependency> read_set;
  std::vector<DesktopTransactionStep> steps;
  std::uint64_t timeout_ms = 0;
  std::string on_mismatch;
  bool operator==(const DesktopTransaction&) const = default;
};

// ---- Requests --------------------------------------------------------------------------------

struct ObserveRequest {
  std::optional<DesktopScope> scope;
  std::optional<DesktopClock> since_clock;
  std::optional<bool> include_windows;
  std::optional<bool> include_nodes;
  std::optional<bool> include_visual;
  std::optional<std::uint64_t> limit;
  bool operator==(const ObserveRequest&) const = default;
};

struct QueryRequest {
  DesktopSelector selector;
  std::optional<std::uint64_t> limit;
  bool operator==(const QueryRequest&) const = default;
};

struct InspectRequest {
  DesktopTarget target;
  std::optional<std::uint64_t> depth;
  bool operator==(const InspectRequest&) const = default;
};

struct CropRequest {
  std::optional<std::string> monitor_id;
  std::optional<DesktopRect> rect;
  std::optional<DesktopTarget> target;
  std::optional<std::string> format;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  bool operator==(const CropRequest&) const = default;
};

struct WatchRequest {
  std::optional<DesktopScope> scope;
  std::optional<DesktopClock> since_clock;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const WatchRequest&) const = default;
};

struct ActionRequest {
  std::string owner_worker_id;
  DesktopAction action;
  std::optional<DesktopClock> observed_clock;
  std::optional<std::vector<DesktopReadDependency>> read_set;  // [] is given and empty
  bool operator==(const ActionRequest&) const = default;
};

// ---- Results (written, never read) -----------------------------------------------------------

struct DesktopCapabilitySet {
  std::string platform;
  bool capture_monitor = false;
  bool capture_window = false;
  bool capture_dirty_regions = false;
  bool semantic_tree = false;
  bool semantic_events = false;
  bool semantic_actions = false;
  bool physical_pointer = false;
  bool physical_keyboard = false;
  bool relative_pointer = false;
  bool secure_desktop = false;
  bool operator==(const DesktopCapabilitySet&) const = default;
};

struct DesktopWindow {
  std::string id;
  std::uint64_t revision = 0;
  std::optional<std::string> hwnd;
  std::uint32_t process_id = 0;
  std::optional<std::string> process_name;
  std::string title;
  DesktopRect bounds_physical;
  std::optional<DesktopRect> client_bounds_physical;
  std::uint32_t dpi = 0;
  bool visible = false;
  bool minimized = false;
  bool foreground = false;
  bool operator==(const DesktopWindow&) const = default;
};

struct DesktopNode {
  std::string id;
  std::uint64_t revision = 0;
  std::string fingerprint;
  std::string window_id;
  std::optional<std::string> parent_id;
  std::optional<std::vector<std::string>> child_ids;  // nothing is written null, an empty list []
  std::uint32_t process_id = 0;
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<DesktopRect> bounds_physical;
  bool visible = false;
  bool enabled = false;
  bool focused = false;
  bool password = false;
  std::vector<std::string> actions;
  std::vector<std::string> provenance;
  double confidence = 0;
  bool operator==(const DesktopNode&) const = default;
};

struct DesktopMoveRect {
  DesktopRect source;
  DesktopRect destination;
  bool operator==(const DesktopMoveRect&) const = default;
};

struct DesktopVisualChange {
  std::string monitor_id;
  std::uint64_t frame_id = 0;
  std::vector<DesktopRect> dirty_rects;
  std::optional<std::vector<DesktopMoveRect>> move_rects;
  bool operator==(const DesktopVisualChange&) const = default;
};

struct DesktopStateDelta {
  DesktopClock clock;
  std::vector<DesktopWindow> changed_windows;
  std::vector<std::string> removed_window_ids;
  std::vector<DesktopNode> changed_nodes;
  std::vector<std::string> removed_node_ids;
  std::vector<DesktopVisualChange> visual_changes;
  bool truncated = false;
  bool operator==(const DesktopStateDelta&) const = default;
};

struct DesktopObservation {
  DesktopClock clock;
  DesktopStateDelta delta;
  bool operator==(const DesktopObservation&) const = default;
};

struct VisualCrop {
  std::string monitor_id;
  DesktopRect rect;
  std::string format;
  std::string data_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame_id = 0;
  bool operator==(const VisualCrop&) const = default;
};

// The error object of a failed operation; `code` is the wire string of the error's code.
struct DesktopErrorPayload {
  std::string code;
  std::string message;
  bool retryable = false;
  bool requires_elevation = false;
  bool operator==(const DesktopErrorPayload&) const = default;
};

struct ActionResult {
  bool ok = false;
  std::string output;
  std::optional<DesktopClock> clock;
  std::optional<DesktopStateDelta> delta;
  std::optional<DesktopErrorPayload> error;
  bool operator==(const ActionResult&) const = default;
};

struct TransactionResult {
  bool ok = false;
  std::string output;
  std::uint64_t completed_step_count = 0;
  std::optional<DesktopClock> clock;
  std::optional<DesktopStateDelta> delta;
  std::optional<std::string> conflict_reason;
  std::optional<DesktopRect> suggested_crop_rect;
  std::optional<DesktopErrorPayload> error;
  bool operator==(const TransactionResult&) const = default;
};

struct WatchResult {
  bool ok = false;
  std::optional<DesktopStateDelta> delta;  // null when the wait ran out without a change
  std::optional<DesktopErrorPayload> error;
  bool operator==(const WatchResult&) const = default;
};

struct DesktopRuntimeHealth {
  bool running = false;
  std::string active_backend;
  std::optional<std::uint64_t> started_at;  // Unix milliseconds
  std::optional<std::string> message;
  bool operator==(const DesktopRuntimeHealth&) const = default;
};

}  // namespace velkor::desktop
