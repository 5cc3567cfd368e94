// The home skill store: Markdown skill files at ~/.velkor/skills/{kind}/{name}/SKILL.md, where the
// kind is "builtin", "user" or "agent-created". Decides whether a path names a skill file and
// rebuilds it inside the store, so the front end's skill commands can never reach outside it, and
// lists the skill files of a kind folder.
// Thread-safety: stateless; every call reads the environment and the file system afresh.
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

// The file's whole content when it is valid UTF-8, else the cause as a text (the system's error,
// or "stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace velkor::store
