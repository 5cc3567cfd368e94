// The bootstrap payload: the host's whole stored state for the front end in one object, built
// when a window starts. Building it creates the catalogue documents that are missing.
// Thread-safety: any thread; reads every document anew and holds nothing between calls.
#pragma once

#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

Json plugins_default();
Json automations_default();

// The board's snapshot document ("snapshots/{id}.json"), null when missing or blank.
Result<Json> snapshot_for_board(const app::App& app, std::string_view board_id);
// The board's events document ("events/{id}.json"), [] when missing or blank.
Result<Json> events_for_board(const app::App& app, std::string_view board_id);

// The eleven-member payload: state, session, settings, permissions, workspaces, boards,
// snapshot, events, plugins, automations, fatalError.
Result<Json> bootstrap_payload(const app::App& app);

// Builds the payload and sends it to every window as "desktop.app.bootstrapped".
Result<Json> desktop_bootstrap(const app::App& app);

}  // namespace velkor::store
