// The home skill store: Markdown skill files at ~/.velkor/skills/{kind}/{name}/SKILL.md, where the
// kind is "builtin", "user" or "agent-created". Decides whether a path names a skill file and
// rebuilds it inside the store, so the front end's skill commands can never reach outside it; makes,
// reads, writes and deletes one skill file from a descriptor of the store's folder, following no
// link inside the store; and lists the skill files of a kind folder. The first of those calls in a
// process removes the temporary files that killed writes of skill files left in the skills' folders.
// Thread-safety: every call reads the environment and the file system afresh; the only state is
// the process-wide record of folders already swept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

inline constexpr std::string_view kSkillFileName = "SKILL.md";

// The home folder's ".velkor/skills". The home folder is USERPROFILE, else HOME, else HOMEDRIVE
// followed by HOMEPATH; a value that does not make an absolute path is passed over, so the store
// is never taken relative to the current folder. Nothing is created.
Result<std::filesystem::path> velkor_skills_dir();

// The trimmed kind when it is exactly one of the three kinds, else
// "Unsupported skill directory '{}'. Use builtin, user, or agent-created.".
Result<std::string> normalize_skill_kind(std::string_view text);

struct SkillPathParts {
  std::string kind;  // one of the three kinds
  std::string name;  // trimmed, ASCII lower-cased
};

// Kind and skill name when the path ends in ".velkor/skills/{kind}/{name}/SKILL.md" (ASCII letter
// case ignored; root, ".", ".." and non-UTF-8 components left out before matching), taken at the
// first ".velkor/skills" pair. A name that could not stand as one folder of the store (empty, ".",
// "..", or holding "/", "\" or NUL) is refused.
std::optional<SkillPathParts> skill_path_parts(const std::filesystem::path& path);

// The skill file inside the store for the payload's "filePath": "Missing filePath." when it is not
// a text or blank, "Skill file operations are limited to .velkor/skills/**/SKILL.md." when it does
// not name a skill file, or velkor_skills_dir's error. Only the kind and name of the given path are
// kept.
Result<std::filesystem::path> require_skill_file_path(const Json& payload);

// Walks `folder` depth first in the file system's order and appends {"filePath", "content",
// "modifiedAt"} for each file the path rule accepts. A missing folder adds nothing. Links to
// folders are followed, but a folder already entered in this walk is not entered again, so a link
// cycle ends. Fails with "Failed to read skill dir: {}", "Failed to read skill entry: {}" or
// "Failed to read skill file {}: {}"; what was appended before stays.
Result<void> collect_skill_file_listings(const std::filesystem::path& folder, Json& listings);

// The cause a skill file operation answers when a symbolic link stands inside the store on the way
// to the file, or where a folder of the store belongs: links are never followed there, so a linked
// folder cannot carry a skill file operation outside the store.
inline constexpr std::string_view kSkillLinkRefusal = "a symbolic link inside the skill folder is not followed";

// Makes `folder` (the store's folder or one beneath it) with every missing folder from the home
// folder's ".velkor" on, each with mode 0700 since the store holds the user's own instructions;
// folders that exist keep their mode. The store's folder is reached as configured (through links
// the user made); beneath it no link is followed. Fails with the system's text or
// kSkillLinkRefusal.
Result<void> make_skill_folder(const std::filesystem::path& folder);

// The content of a skill file, `path` as require_skill_file_path gives it, opened from the store's
// folder with no link followed. Fails with the system's text, "stream did not contain valid
// UTF-8" or kSkillLinkRefusal.
Result<std::string> read_skill_file(const std::filesystem::path& path);

// Replaces a skill file by `content` through a 0600 temporary file in its folder (which must
// exist: make_skill_folder) renamed over it, so a failed write leaves the previous file whole. A
// link at the file's own name is replaced, never written through. Fails with kSkillLinkRefusal,
// the system's text, or the atomic writer's texts ("Failed to open temp file {}: {}", ...).
Result<void> write_skill_file(const std::filesystem::path& path, std::string_view content);

// Removes a skill file's name whatever it is (a link is removed, not what it points to); nothing
// there, or no folder for it, is no error. Fails with the system's text or kSkillLinkRefusal.
Result<void> delete_skill_file(const std::filesystem::path& path);

// The file's whole content when it is valid UTF-8, else the cause as a text (the system's error,
// or "stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace velkor::store
