// The front end's road to the home skill store: its folder, the skill files of one kind, and
// reading, writing and deleting one skill file at a path rebuilt inside the store.
#include <filesystem>

#include "common/text.h"
#include "policy/guardrails.h"
#include "router/handlers.h"
#include "store/skill_store.h"

namespace velkor::router {
namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

// Folders of the store are made 0700, and no link beneath the store's folder is followed.
Result<void> make_skill_dir(const fs::path& dir) {
  if (auto made = store::make_skill_folder(dir); !made.ok()) {
    return err("Failed to create skill dir " + display(dir) + ": " + made.error());
  }
  return ok();
}

}  // namespace

Result<Json> skills_get_dir(app::App&, const Json&) {
  TRY(const fs::path dir, store::velkor_skills_dir());
  return Json{{"path", display(dir)}};
}

Result<Json> skills_list_files(app::App&, const Json& payload) {
  const Json* kind_arg = json_member(payload, "kind");
  if (kind_arg == nullptr || !kind_arg->is_string()) return err("Missing kind.");
  TRY(const std::string kind, store::normalize_skill_kind(kind_arg->get_ref<const std::string&>()));
  TRY(const fs::path skills, store::velkor_skills_dir());
  const fs::path folder = skills / kind;
  TRY_VOID(make_skill_dir(folder));
  Json listings = Json::array();
  TRY_VOID(store::collect_skill_file_listings(folder, listings));
  return listings;
}

Result<Json> skills_read_file(app::App&, const Json& payload) {
  TRY(const fs::path path, store::require_skill_file_path(payload));
  auto content = store::read_skill_file(path);
  if (!content.ok()) return err("Failed to read skill file " + display(path) + ": " + content.error());
  return Json(std::move(content).value());
}

Result<Json> skills_write_file(app::App&, const Json& payload) {
  TRY(const fs::path path, store::require_skill_file_path(payload));
  if (!path.has_parent_path()) return err("Skill file has no parent directory.");
  const Json* content = json_member(payload, "content");
  if (content == nullptr || !content->is_string()) return err("Missing content.");
  const auto& text = content->get_ref<const std::string&>();
  if (auto reason = policy::skill_content_danger_reason(text)) {
    return err("Skill content blocked by security policy (" + *reason + ").");
  }
  TRY_VOID(make_skill_dir(path.parent_path()));
  // Replaced whole by rename: a failed write leaves the previous skill file, never a cut-off one,
  // and a reader never sees half of the new one.
  if (auto written = store::write_skill_file(path, text); !written.ok()) {
    return err("Failed to write skill file " + display(path) + ": " + written.error());
  }
  return Json{{"ok", true}, {"path", display(path)}};
}

Result<Json> skills_delete_file(app::App&, const Json& payload) {
  TRY(const fs::path path, store::require_skill_file_path(payload));
  // The name is removed whatever it is (a link is removed, not what it points to); nothing there
  // is no error. The skill's folder stays.
  if (auto deleted = store::delete_skill_file(path); !deleted.ok()) {
    return err("Failed to delete skill file " + display(path) + ": " + deleted.error());
  }
  return Json{{"ok", true}};
}

}  // namespace velkor::router
