// The front end's file browser: the starting folders, listings and previews of any file on the
// computer ("system.*", not gated: the protected folders are refused by the browser itself), and
// the same inside a space's working folder ("workspace.*"), which needs the filesystem permission.
#include "router/handlers.h"
#include "store/file_browser.h"
#include "worker/permission_gate.h"

namespace velkor::router {
namespace {

// The space's browser is gated like the worker tools that read and list files.
constexpr const char* kListTool = "fs.list";
constexpr const char* kReadTool = "fs.read";

}  // namespace

Result<Json> system_roots(app::App&, const Json& payload) { return store::system_roots(payload); }

Result<Json> system_list_dir(app::App&, const Json& payload) { return store::list_system_directory(payload); }

Result<Json> system_read_file(app::App&, const Json& payload) { return store::read_system_file_text(payload); }

Result<Json> system_read_data_url(app::App&, const Json& payload) { return store::read_system_file_data_url(payload); }

Result<Json> workspace_list_dir(app::App& app, const Json& payload) {
  TRY_VOID(worker::ensure_worker_tool_permission(app, kListTool));
  return store::list_workspace_directory(payload);
}

Result<Json> workspace_read_file(app::App& app, const Json& payload) {
  TRY_VOID(worker::ensure_worker_tool_permission(app, kReadTool));
  return store::read_workspace_file_preview(payload);
}

Result<Json> workspace_read_data_url(app::App& app, const Json& payload) {
  TRY_VOID(worker::ensure_worker_tool_permission(app, kReadTool));
  return store::read_workspace_file_data_url(payload);
}

}  // namespace velkor::router
