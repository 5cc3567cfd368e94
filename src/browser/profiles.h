// Saved browser profiles: the Camoufox profile folder of one session id, and the user's four
// operations on it: wipe it, back it up into a new backup folder with a manifest, replace it by a
// backup or another profile folder, and pick a backup folder in the desktop's folder chooser.
// Reset, export and import run the browser automation gate first, then stop the id's runtimes
// (only the exact id: worker copies "{id}::..." keep running) and hold the id's Camoufox
// lifecycle lock until they end, so no browser starts on a folder being replaced.
// Thread-safety: any thread; each call blocks its caller (file copies, a dialog). No state in
// memory besides the test hook.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "browser/automation_gate.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::browser {

inline constexpr std::string_view kNoNamedProfileText = "Create a named browser profile first.";
inline constexpr std::string_view kReservedProfileText =
    "That browser profile is reserved for the legacy managed profile. Create or choose a different profile name.";
inline constexpr std::string_view kNoSavedDataText =
    "This browser profile has no saved data yet. Open it and sign in first.";
inline constexpr std::string_view kNoImportSourceText = "Choose a profile backup folder to import.";
inline constexpr std::string_view kSameImportFolderText = "Import source and target profile are the same folder.";
inline constexpr std::string_view kNestedImportFolderText =
    "Import source and target profile folders contain one another.";
inline constexpr std::string_view kDefaultManifestName = "Agent browser profile";
inline constexpr std::string_view kDefaultDisplayName = "Imported profile";
inline constexpr std::string_view kImportPurpose = "Imported browser profile";
inline constexpr std::string_view kPickerTitle = "Select a Velkor browser profile backup";

// The saved profile id that reset and import address: normalize_browser_profile_id of the id;
// kNoNamedProfileText when nothing remains, kReservedProfileText for "default" and
// "velkor-managed".
Result<std::string> resettable_browser_profile_id(const std::optional<std::string>& session_id);

// A name to show for a backup: Unicode white space and then double quotes trimmed from both ends,
// every "_" and "-" a blank, runs of white space one blank; kDefaultDisplayName when empty.
std::string clean_browser_profile_name(std::string_view text);

// The first part of a backup folder's name: the profile name trimmed (the session id when that is
// blank), ASCII lower case, each " " a "-", then made safe as a folder name.
std::string browser_profile_backup_slug(const std::optional<std::string>& profile_name, std::string_view session_id);

// Removes the folder with everything in it; nothing when there is no entry at the path.
// "Failed to replace profile folder {path}: {error}".
Result<void> remove_browser_profile_dir(const std::filesystem::path& path);

// Copies the profile tree: regular files (content and permission bits) and folders (made 0700);
// symbolic links, sockets, pipes and devices are passed over, and so are the browser's caches,
// locks and sockets by name at every level. The first error ends the copy and leaves what was
// copied. Errors: "Browser profile folder does not exist: {source}", "Failed to create profile
// folder {folder}: {error}", "Failed to read profile folder {folder}: {error}", "Failed to read
// profile entry: {error}", "Failed to inspect {path}: {error}", "Failed to copy profile file
// {from} to {to}: {error}".
Result<void> copy_browser_profile_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether copy_browser_profile_dir passes over an entry of this name (exact, case-sensitive).
bool never_copied_profile_entry(std::string_view name);

// {"ok": true, "path", "profilePath"}: the profile copied into a new backup folder
// "browser-profile-backups/{slug}-{seconds}" ("-2", "-3", ... added when that exists: exports
// never merge) with "manifest.json" beside its "profile" folder. A failed copy removes the new
// backup folder. Any id may be exported; a blank one is the managed profile "velkor-managed".
Result<Json> browser_profile_export_sync(const app::App& app, const BrowserAutomationGate& gate,
                                         const std::optional<std::string>& session_id,
                                         const std::optional<std::string>& profile_name);

// {"ok": true, "path", "sessionId"}: the named profile replaced by a backup's "profile" folder or
// by a profile folder itself. The copy is made in a new sibling folder and renamed into place
// only once complete; a failure leaves the old profile as it was and no partial copy. Source and
// target must be neither the same folder nor one inside the other.
Result<Json> browser_profile_import_sync(const app::App& app, const BrowserAutomationGate& gate,
                                         const std::string& source_path, const std::optional<std::string>& session_id);

// {"ok": true, "path", "sessionId"}: the named profile's folder removed and made again, empty.
Result<Json> browser_profile_reset_sync(const app::App& app, const BrowserAutomationGate& gate,
                                        const std::optional<std::string>& session_id);

// Shows `zenity --file-selection --directory` (found on PATH) and waits for the user without a
// time limit. The chosen folder, or none when the dialog was cancelled or closed (any exit but
// 0, or an empty answer). "Failed to open folder picker: {error}" when zenity cannot be started.
Result<std::optional<std::filesystem::path>> pick_browser_profile_import_folder();

// What an import of the chosen folder would use: {"name", "ok": true, "path": the backup folder
// (the parent of a chosen "profile" folder), "profilePath": the folder to import, "purpose"}.
// The name is the manifest's "name" when it is a string, else the backup folder's own name.
Json detect_browser_profile_import(const std::filesystem::path& folder);

// The picker command's whole work: the description of the chosen folder, {"cancelled": true,
// "ok": true} when none was chosen, or the picker's error. No gate: nothing is changed.
Result<Json> pick_browser_profile_import();

#ifdef VELKOR_TEST_HOOKS
// Called after each file that copy_browser_profile_dir has copied, with the number copied so far
// by that copy; an error from it ends the copy as a failed file copy would. An empty function
// removes it. The host also reads VELKOR_TEST_PROFILE_COPY_FAIL_AFTER (a count of files) once,
// so black-box tests can make a copy fail part-way.
void set_profile_copy_hook_for_testing(std::function<Result<void>(std::size_t copied)> hook);
#endif

}  // namespace velkor::browser
