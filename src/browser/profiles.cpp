#include "browser/profiles.h"

#include "common/unbuilt.h"

namespace velkor::browser {
namespace {

Result<Json> unavailable() { return err(std::string(unbuilt::kBrowserProfiles)); }

}  // namespace

Result<Json> browser_profile_export_sync(const platform::App&, const BrowserAutomationGate& gate,
                                         const std::optional<std::string>&, const std::optional<std::string>&) {
  TRY_VOID(gate());
  return unavailable();
}

Result<Json> browser_profile_import_sync(const platform::App&, const BrowserAutomationGate& gate, const std::string&,
                                         const std::optional<std::string>&) {
  TRY_VOID(gate());
  return unavailable();
}

Result<Json> browser_profile_reset_sync(const platform::App&, const BrowserAutomationGate& gate,
                                        const std::optional<std::string>&) {
  TRY_VOID(gate());
  return unavailable();
}

Result<Json> pick_browser_profile_import() { return err(std::string(unbuilt::kBrowserProfilePicker)); }

}  // namespace velkor::browser
