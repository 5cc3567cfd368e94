// Office packages: the text layout shared by every part, the zip archive built in memory with
// libzip, and the atomic placement of a finished file at its target. Also the private temporary
// folder of a PDF request.
// Stateless; safe from any thread. Two generations never share a temporary file or folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velkor::document_artifacts {

// One part of a package: its path inside the archive and its whole text.
struct PackagePart {
  std::string path;
  std::string text;
};

// The first line of every part, without its line feed.
inline constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// A relationship part whose entries are counted at run time: declaration, then everything on one
// line. Each relationship is {id, type's last segment, target}.
struct Relationship {
  std::string id;
  std::string_view type;
  std::string target;
};
std::string generated_relationships_xml(const std::vector<Relationship>& relationships);

// The archive of the parts, in their order, deflated, without folder entries. Fails with
// "Failed to create zip package: {}" and libzip's reason.
Result<std::string> zip_package(const std::vector<PackagePart>& parts);

// Replaces the file at `target` (an absolute path whose folder is real) by exactly `bytes`: a new
// temporary file made exclusively in the target's folder, flushed, then one rename over the
// target. Nothing is removed first; a failure removes the temporary file and leaves an existing
// target as it was. A folder at the target is refused, never deleted. `prefix` words a failure,
// e.g. "Failed to write " gives "Failed to write {target}: {reason}".
Result<void> replace_target(const std::filesystem::path& target, std::string_view bytes, std::string_view prefix);

// The package of the parts placed at the target: zip_package, then replace_target worded
// "Failed to replace {target}: {reason}".
Result<void> write_package(const std::vector<PackagePart>& parts, const std::filesystem::path& target);

// A new folder "{prefix}-{pid}-{milliseconds}-{random}" in the host's temporary folder (TMPDIR,
// else /tmp), made exclusively with mode 0700, so no other user can have planted it and no two
// generations share it. Fails with "System clock error: {}" or "Failed to create temporary
// directory: {}".
Result<std::filesystem::path> create_temp_dir(std::string_view prefix);

// The path as the host shows paths: its bytes, ill-formed UTF-8 as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The system's text for an error number.
std::string os_error_text(int code);

}  // namespace velkor::document_artifacts
