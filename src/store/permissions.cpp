#include "store/permissions.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "store/documents.h"
#include "store/host_helpers.h"
#include "store/path_lock.h"

namespace velkor::store {
namespace {

Json every_group_set_to(std::string_view state) {
  Json doc = Json::object();
  for (const auto& group : kPermissionGroups) doc[std::string(group.key)] = std::string(state);
  return doc;
}

bool is_permission_state(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == kPermissionGranted || text == kPermissionPrompt || text == kPermissionDenied;
}

Result<fs::path> permissions_path(const app::App& app) {
  TRY(fs::path runtime, runtime_dir(app));
  return runtime / kPermissionsFileName;
}

}  // namespace

const PermissionGroup* find_permission_group(std::string_view key) {
  for (const auto& group : kPermissionGroups) {
    if (group.key == key) return &group;
  }
  return nullptr;
}

Json permissions_default() { return every_group_set_to(kPermissionGranted); }

Json permissions_all_denied() { return every_group_set_to(kPermissionDenied); }

Json sanitize_permissions(const Json& input) {
  Json doc = permissions_default();
  for (const auto& group : kPermissionGroups) {
    const Json* value = json_member(input, group.key);
    if (value != nullptr && is_permission_state(*value)) doc[std::string(group.key)] = *value;
  }
  return doc;
}

Result<Json> read_permissions(const app::App& app) {
  // Nothing stored yet: everything is allowed until the user says otherwise. A document that is
  // there but unreadable may have held refusals we can no longer see, so it is replaced by one that
  // refuses everything rather than by the permissive default.
  return read_or_default(app, kPermissionsFileName, permissions_default(), permissions_all_denied());
}

Result<void> write_permissions(const app::App& app, const Json& document) {
  TRY(const fs::path path, permissions_path(app));
  // Keeps a replacement from landing between read_permissions' read and its restore.
  const PathLock lock(path);
  return write_json(path, document);
}

}  // namespace velkor::store
