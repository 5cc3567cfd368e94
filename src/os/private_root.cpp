#include "os/private_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// The system's top-level entries that lead into /usr, bound or linked beside it.
constexpr std::array<std::string_view, 7> kRootSystemEntries = {"/usr",   "/bin",   "/sbin",  "/lib",
                                                                "/lib32", "/lib64", "/libx32"};

// The devices a program may open, and the links into /proc/self beside them.
constexpr std::array<std::string_view, 5> kRootDevices = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                                          "/dev/urandom"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRootDeviceLinks = {
    {{"/dev/fd", "/proc/self/fd"},
     {"/dev/stdin", "/proc/self/fd/0"},
     {"/dev/stdout", "/proc/self/fd/1"},
     {"/dev/stderr", "/proc/self/fd/2"}}};

// How many links one path may pass through, as the kernel allows.
constexpr int kMostLinksFollowed = 40;

// Puts the parts of `path` on `pending` so that its first part is taken first (from the back).
void push_path_parts(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// Whether `path` is `folder` or lies beneath it (both real paths, "/" never given).
bool root_within(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The real path `path` leads to, walked part by part as the kernel walks it, each link met on the
// way recorded in `links` with its target; none when it leads nowhere (a part missing, too many
// links) or to "/" itself.
std::optional<std::string> resolve_for_root(const std::string& path, std::map<std::string, std::string>& links) {
  std::vector<std::string> pending;
  push_path_parts(pending, path);
  std::string at;
  int hops = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      at.erase(std::min(at.size(), at.rfind('/')));
      continue;
    }
    std::string next = at + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::string target = fs::read_symlink(next, ec).string();
      if (ec || ++hops > kMostLinksFollowed) return std::nullopt;
      links.emplace(std::move(next), target);
      if (target.starts_with('/')) at.clear();
      push_path_parts(pending, target);
      continue;
    }
    at = std::move(next);
  }
  if (at.empty()) return std::nullopt;
  return at;
}

// Of `paths`, those that lie within none of the others nor of `own`, in order.
std::vector<std::string> outermost_paths(const std::set<std::string>& paths, const std::vector<std::string>& own) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    const auto holds = [&](const std::string& folder) { return folder != path && root_within(path, folder); };
    const auto owns = [&](const std::string& folder) { return root_within(path, folder); };
    if (std::none_of(paths.begin(), paths.end(), holds) && std::none_of(own.begin(), own.end(), owns)) {
      out.push_back(path);
    }
  }
  return out;
}

}  // namespace

Result<PrivateRoot> plan_private_root(const std::vector<fs::path>& needed, const std::vector<std::string>& own) {
  std::map<std::string, std::string> links;
  std::set<std::string> reads;
  std::set<std::string> devices;
  for (const auto entry : kRootSystemEntries) {
    if (auto real = resolve_for_root(std::string(entry), links)) reads.insert(std::move(*real));
  }
  for (const auto& path : needed) {
    if (!path.is_absolute()) continue;
    if (auto real = resolve_for_root(path.lexically_normal().string(), links)) reads.insert(std::move(*real));
  }
  for (const auto device : kRootDevices) {
    struct stat st {};
    auto real = resolve_for_root(std::string(device), links);
    if (real && ::stat(real->c_str(), &st) == 0 && S_ISCHR(st.st_mode)) devices.insert(std::move(*real));
  }
  PrivateRoot root;
  root.read_only = outermost_paths(reads, own);
  root.devices.assign(devices.begin(), devices.end());
  for (const auto& [path, target] : kRootDeviceLinks) links.emplace(path, target);
  // A link within a folder bound whole is there already (and could not be made in it).
  std::vector<std::string> placed = root.read_only;
  placed.insert(placed.end(), own.begin(), own.end());
  for (auto& [path, target] : links) {
    const auto holds = [&](const std::string& folder) { return root_within(path, folder); };
    if (std::none_of(placed.begin(), placed.end(), holds)) root.links.emplace_back(path, std::move(target));
  }
  if (root.read_only.size() + root.devices.size() + own.size() > kMostPrivateRootBinds) {
    return err("the run's own root would bind more than " + std::to_string(kMostPrivateRootBinds) +
               " files and folders");
  }
  return root;
}

}  // namespace velkor::os
