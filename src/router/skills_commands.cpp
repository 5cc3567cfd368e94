// The front end's road to the home skill store: its folder, the skill files of one kind, and
// reading, writing and deleting one skill file at a path rebuilt inside the store.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "router/handlers.h"
#include "store/documents.h"
#include "store/skill_store.h"
#include "worker/guardrails.h"

namespace velkor::router {
namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

// Created with the default mode (0777 less the umask): skill folders are the user's own files.
Result<void> make_skill_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("Failed to create skill dir " + display(dir) + ": " + ec.message());
  return ok();
}

}  // namespace

Result<Json> skills_get_dir(platform::App&, const Json&) {
  TRY(const fs::path dir, store::velkor_skills_dir());
  return Json{{"path", display(dir)}};
}

Result<Json> skills_list_files(platform::App&, const Json& payload) {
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

Result<Json> skills_read_file(platform::App&, const Json& payload) {
  TRY(const fs::path path, store::require_skill_file_path(payload));
  auto content = store::read_utf8_file(path);
  if (!content.ok()) return err("Failed to read skill file " + display(path) + ": " + content.error());
  return Json(std::move(content).value());
}

Result<Json> skills_write_file(platform::App&, const Json& payload) {
  TRY(const fs::path path, store::require_skill_file_path(payload));
  if (!path.has_parent_path()) return err("Skill file has no parent directory.");
  const Json* content = json_member(payload, "content");
  if (content == nullptr || !content->is_string()) return err("Missing content.");
  const auto& text = content->get_ref<const std::string&>();
  if (auto reason = worker::skill_content_danger_reason(text)) {
    return err("Skill content blocked by security policy (" + *reason + ").");
  }
  TRY_VOID(make_skill_dir(path.parent_path()));
  // Replaced whole by rename: a failed write leaves the previous skill file, never a cut-off one,
  // and a reader never sees half of the new one.
  if (auto written = store::write_atomic(path, text); !written.ok()) {
    return err("Failed to write skill file " + display(path) + ": " + written.error());
  }
  return Json{{"ok", true}, {"path", display(path)}};
}

Result<Json> skills_delete_file(platform::App&, const Json& payload) {
  TRY(const fs::path path, store::require_skill_file_path(payload));
  // The name is removed whatever it is (a link is removed, not what it points to); nothing there
  // is no error. The skill's folder stays.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return err("Failed to delete skill file " + display(path) + ": " + std::generic_category().message(errno));
  }
  return Json{{"ok", true}};
}

}  // namespace velkor::router
