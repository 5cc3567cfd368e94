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

Result<fs::path> permissions_path(const platform::App& app) {
  TRY(fs::path runtime, runtime_dir(app));
  return runtime / kPermissionsFileName;
}

void print_stderr_line(const std::string& line) {
  const std::string with_newline = line + "\n";
  // One call, so lines of concurrent commands do not interleave.
  std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
  std::fflush(stderr);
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

Result<Json> read_permissions(const platform::App& app) {
  TRY(const fs::path path, permissions_path(app));
  // Held across the read and any write below, so an update landing in between is not overwritten
  // by a default or a restore computed from the older file.
  const PathLock lock(path);

  auto read = read_json(path);
  if (read.ok() && read->has_value()) return std::move(**read);

  // Nothing stored yet: everything is allowed until the user says otherwise. A document that is
  // there but unreadable may have held refusals we can no longer see, so it is replaced by one that
  // refuses everything rather than by the permissive default.
  Json replacement = permissions_default();
  if (!read.ok()) {
    print_stderr_line("[desktop] Corrupted state file " + path.string() + ": " + read.error() +
                      ". Preserving backup and resetting to default.");
    // If the move fails, the write below still replaces the damaged document.
    const fs::path backup = corrupt_backup_path(path, unix_millis_number());
    (void)::rename(path.c_str(), backup.c_str());
    replacement = permissions_all_denied();
  }
  TRY_VOID(write_json(path, replacement));
  return replacement;
}

Result<void> write_permissions(const platform::App& app, const Json& document) {
  TRY(const fs::path path, permissions_path(app));
  // Keeps a replacement from landing between read_permissions' read and its restore.
  const PathLock lock(path);
  return write_json(path, document);
}

}  // namespace velkor::store
