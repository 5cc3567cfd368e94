// The browser automation gate that the shell hands to the browser functions acting for the user.
// Thread-safety: the gate reads the settings and permissions documents afresh on whichever
// thread calls it; the application handle must outlive it (it lives as long as the process).
#pragma once

#include "app/app.h"
#include "browser/automation_gate.h"
#include "store/permissions.h"
#include "worker/permission_gate.h"

namespace velkor::shell {

inline browser::BrowserAutomationGate browser_automation_gate(const app::App& app) {
  return [&app] {
    const store::PermissionGroup& group = store::kPermissionGroups[0];
    static_assert(store::kPermissionGroups[0].key == "browserAutomation");
    return worker::require_permission_not_denied(app, group.key, group.label);
  };
}

}  // namespace velkor::shell
