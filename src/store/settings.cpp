#include "store/settings.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "store/document_text.h"
#include "store/documents.h"
#include "store/host_helpers.h"
#include "store/mcp_store.h"
#include "store/path_lock.h"

namespace velkor::store {
namespace {

// API keys the front end once kept in settings; they now live in the keychain and must never be
// written to disk again.
constexpr const char* kLegacyKeys[] = {"openrouterApiKey", "deepseekApiKey"};

// The folder of the profile that older builds used for the single managed browser; when it
// exists, the user's logged-in browser account is offered as the "default" browser profile.
std::mutex MANAGED_PROFILE_DIR_MUTEX;
ManagedBrowserProfileDir MANAGED_PROFILE_DIR;

// The stored document as this process last wrote or read it, with the stamp of the file it is in:
// while the file keeps that stamp, update_settings compares against it instead of reading and
// parsing the file again. A file another program replaced or changed has another stamp and is read.
struct KnownSettings {
  std::filesystem::path path;
  FileStamp stamp;
  std::shared_ptr<const Json> stored;
};
std::mutex KNOWN_SETTINGS_MUTEX;
std::optional<KnownSettings> KNOWN_SETTINGS;

std::shared_ptr<const Json> known_settings(const std::filesystem::path& path, const std::optional<FileStamp>& stamp) {
  if (!stamp) return nullptr;
  const std::lock_guard lock(KNOWN_SETTINGS_MUTEX);
  if (!KNOWN_SETTINGS || KNOWN_SETTINGS->stamp != *stamp || KNOWN_SETTINGS->path != path) return nullptr;
  return KNOWN_SETTINGS->stored;
}

void remember_settings(const std::filesystem::path& path, const FileStamp& stamp, std::shared_ptr<const Json> stored) {
  const std::lock_guard lock(KNOWN_SETTINGS_MUTEX);
  KNOWN_SETTINGS = KnownSettings{path, stamp, std::move(stored)};
}

void forget_settings() {
  const std::lock_guard lock(KNOWN_SETTINGS_MUTEX);
  KNOWN_SETTINGS.reset();
}

// Writes the document (pretty) and remembers it as the stored one.
Result<void> write_settings_file(const std::filesystem::path& path, const Json& document) {
  TRY(std::string text, document_text(document, true));
  auto stamp = write_atomic_stamped(path, text);
  if (!stamp.ok()) {
    // Whatever is on disk now, it is not known here.
    forget_settings();
    return err(stamp.error());
  }
  remember_settings(path, *stamp, std::make_shared<const Json>(document));
  return ok();
}

ManagedBrowserProfileDir managed_profile_dir_lookup() {
  const std::lock_guard lock(MANAGED_PROFILE_DIR_MUTEX);
  return MANAGED_PROFILE_DIR;
}

// True when a key was removed.
bool remove_legacy_keys(Json& document) {
  if (!document.is_object()) return false;
  bool removed = false;
  for (const char* key : kLegacyKeys) removed = document.erase(key) > 0 || removed;
  return removed;
}

// The servers map a document carries, {} when it has none.
const Json& servers_of(const Json& document) {
  static const Json kNoServers = Json::object();
  const Json* servers = json_member(document, "mcpServers");
  return servers != nullptr && servers->is_object() ? *servers : kNoServers;
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Adds the managed browser profile when the managed Camoufox profile folder exists. A failed
// lookup of the folder is no error: the migration simply does not apply. True when applied.
bool migrate_managed_profile(const app::App& app, Json& document) {
  const ManagedBrowserProfileDir lookup = managed_profile_dir_lookup();
  if (!lookup) return false;
  auto dir = lookup(app);
  if (!dir.ok() || !is_folder(*dir)) return false;
  const std::string now = unix_timestamp();
  document["browserProfiles"] = Json::array({Json{
      {"id", "default"},
      {"name", "Velkor Gmail"},
      {"purpose", "Existing Velkor browser account"},
      {"createdAt", now},
      {"updatedAt", now},
  }});
  document["defaultBrowserProfileId"] = "default";
  return true;
}

// "mcp.json" is the master copy of the servers map: its servers replace the document's, and a
// missing file is created from the document. A non-object value there is ignored.
Result<void> take_servers_from_mcp_store(const app::App& app, Json& document) {
  TRY(auto mcp_path, mcp_config_path(app));
  // Held across the read and the creation, so a concurrent writer of "mcp.json" (the MCP
  // sign-in storing tokens) is not overwritten by a map built from an older settings value.
  const PathLock lock(mcp_path);
  TRY(std::optional<Json> stored, read_json(mcp_path));
  if (!stored) {
    TRY_VOID(sync_mcp_servers_file(app, document));
    // The answer carries the map just made, as every later read will: servers that are not an
    // object were stored as none.
    Json servers = servers_of(document);
    document["mcpServers"] = std::move(servers);
    return ok();
  }
  if (stored->is_object()) document["mcpServers"] = mcp_servers_from_document(*stored);
  return ok();
}

Result<void> write_mcp_store(const app::App& app, const Json& settings) {
  TRY(auto mcp_path, mcp_config_path(app));
  const PathLock lock(mcp_path);
  return sync_mcp_servers_file(app, settings);
}

}  // namespace

void set_managed_browser_profile_dir(ManagedBrowserProfileDir lookup) {
  const std::lock_guard lock(MANAGED_PROFILE_DIR_MUTEX);
  MANAGED_PROFILE_DIR = std::move(lookup);
}

Result<std::filesystem::path> settings_path(const app::App& app) {
  TRY(auto runtime, runtime_dir(app));
  return runtime / "settings.json";
}

Result<Json> read_settings(const app::App& app) {
  TRY(auto path, settings_path(app));
  const PathLock lock(path);

  TRY(StampedRead stamped, read_json_stamped(path));
  std::optional<Json>& read = stamped.value;
  // A later update_settings compares against the value read here while the file stays as it is.
  if (read && stamped.stamp && known_settings(path, stamped.stamp) == nullptr) {
    remember_settings(path, *stamped.stamp, std::make_shared<const Json>(*read));
  }
  // Only an object is a stored document. Anything else cannot be completed or migrated, so the
  // reader answers the defaults and leaves the value on disk for update_settings to replace.
  const bool stored = read.has_value() && read->is_object();
  Json document = stored ? std::move(*read) : settings_default();

  bool changed = false;
  const bool lacks_browser_profiles = !document.contains("browserProfiles");
  Json defaults = settings_default();
  for (auto& item : defaults.items()) {
    if (!document.contains(item.key())) {
      document[item.key()] = std::move(item.value());
      changed = true;
    }
  }

  if (stored && lacks_browser_profiles && migrate_managed_profile(app, document)) changed = true;

  TRY_VOID(take_servers_from_mcp_store(app, document));

  if (remove_legacy_keys(document)) changed = true;
  // Servers taken from "mcp.json" alone do not rewrite the settings file: readers see them anyway.
  if (changed) TRY_VOID(write_settings_file(path, document));
  return document;
}

Result<Json> update_settings(const app::App& app, Json document) {
  remove_legacy_keys(document);

  TRY(auto path, settings_path(app));
  const PathLock lock(path);

  // The stored document: the one this process last wrote or read while the file still has that
  // stamp, else read from disk.
  std::shared_ptr<const Json> previous = known_settings(path, file_stamp(path));
  if (previous == nullptr) {
    auto read = read_json_stamped(path);
    if (!read.ok()) {
      // A damaged file would otherwise block every settings change until repaired by hand; keep
      // it for inspection and let the new document take its place.
      set_aside_damaged_document(path, read.error());
      TRY_VOID(write_settings_file(path, document));
      if (!json_same_document(servers_of(document), Json::object())) TRY_VOID(write_mcp_store(app, document));
      return document;
    }
    if (read->value && read->stamp) {
      previous = std::make_shared<const Json>(std::move(*read->value));
      remember_settings(path, *read->stamp, previous);
    } else {
      previous = std::make_shared<const Json>(read->value ? std::move(*read->value) : settings_default());
    }
  }

  if (!json_same_document(document, *previous)) TRY_VOID(write_settings_file(path, document));
  // Left alone when the servers did not change, so tokens that the MCP sign-in stored in
  // "mcp.json" survive a settings save.
  if (!json_same_document(servers_of(document), servers_of(*previous))) TRY_VOID(write_mcp_store(app, document));
  return document;
}

Result<Json> change_settings(const app::App& app, const std::function<bool(Json& settings)>& change) {
  TRY(auto path, settings_path(app));
  // Recursive per thread: read_settings and update_settings take it again inside.
  const PathLock lock(path);
  TRY(Json settings, read_settings(app));
  if (!settings.is_object()) settings = settings_default();
  if (!change(settings)) return settings;
  return update_settings(app, std::move(settings));
}

}  // namespace velkor::store
