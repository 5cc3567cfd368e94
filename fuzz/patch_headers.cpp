// The header screen that runs on an agent's patch before git reads it. A refused patch must be
// refused for the first header name that steps outside the working folder, answered as written;
// an accepted patch must name, in the header, rename and copy lines the screen reads, only paths
// that stay inside the working folder when joined to it (a final ".." git refuses itself is let
// through to git).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "support/fuzz_support.h"
#include "worker/patch_tool.h"

namespace {

using velkor::fuzz::check;

// The names of the header lines, in order, read here on their own: lines end at "\n" (a "\r"
// before it dropped); "+++ b/", "--- a/" and git's rename and copy lines name the rest of the line,
// "diff --git a/" the rest up to " b/".
std::vector<std::string_view> header_names(std::string_view patch) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = patch.find('\n', start);
    std::string_view line =
        patch.substr(start, newline == std::string_view::npos ? patch.size() - start : newline - start);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<std::string_view> name;
    for (const std::string_view prefix : {"+++ b/", "--- a/", "rename from ", "rename to ", "copy from ", "copy to "}) {
      if (line.substr(0, prefix.size()) == prefix) name = line.substr(prefix.size());
    }
    constexpr std::string_view kGit = "diff --git a/";
    if (line.substr(0, kGit.size()) == kGit) {
      const std::string_view rest = line.substr(kGit.size());
      name = rest.substr(0, rest.find(" b/"));
    }
    if (name) {
      const std::string_view trimmed = velkor::trim_unicode(*name);
      if (!trimmed.empty() && trimmed != "/dev/null") names.push_back(trimmed);
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  return names;
}

std::string slashes(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Whether the name, joined to a working folder and read component by component, stays inside it.
// A ".." that leaves the folder as the very last component is allowed: git refuses such a name.
bool stays_inside(std::string_view name) {
  const std::string path = slashes(name);
  if (path.starts_with("/")) return false;
  if (path.find(":/") != std::string::npos) return false;  // a drive, on a system that has them
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = std::string_view(path).substr(start, end - start);
    const bool last = end == path.size();
    if (component == "..") {
      if (depth == 0 && !last) return false;
      if (depth > 0) --depth;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

bool refused_by_rule(std::string_view name) {
  const std::string path = slashes(name);
  return path.starts_with("/") || path.find("../") != std::string::npos || path.find(":/") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view patch = velkor::fuzz::as_text(data, size);
  const std::optional<std::string> refused = velkor::worker::disallowed_patch_path(patch);
  const std::vector<std::string_view> names = header_names(patch);

  std::optional<std::string_view> first;
  for (const auto name : names) {
    if (refused_by_rule(name)) {
      first = name;
      break;
    }
  }
  if (refused) {
    check(first.has_value(), "a patch refused for a name no rule refuses", *refused);
    check(*refused == *first, "a patch refused for another name than its first refused one", *refused);
    check(patch.find(*refused) != std::string_view::npos, "a refused name not as written", *refused);
  } else {
    check(!first.has_value(), "a patch accepted with a refused name", first.value_or(""));
    for (const auto name : names) check(stays_inside(name), "an accepted patch names a path outside", name);
  }
  return 0;
}
