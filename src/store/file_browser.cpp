#include "store/file_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/unicode_case.h"
#include "platform/unique_fd.h"
// The workspace paths are resolved exactly as a worker's would be, so the browser shares the
// path rules rather than keeping a second copy of them.
#include "platform/user_account.h"
#include "policy/path_rules.h"
#include "store/host_helpers.h"

namespace velkor::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProtectedRoots[] = {"/etc",         "/usr",  "/bin", "/sbin", "/system",
                                                "/private/etc", "/proc", "/sys", "/dev"};

constexpr const char* kProtectedText = "This system path is protected and cannot be opened.";
constexpr const char* kNotAFileText = "Select a file to preview, not a folder.";
constexpr const char* kBinaryText = "This binary file cannot be shown as text.";

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The comparison form of a path for the protected test: ASCII lower case, "\" as "/", no empty
// or "." components, no trailing separator ("/" itself gives the empty key).
std::string protection_key(const fs::path& path) {
  std::string text = path.native();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  std::string key;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!key.empty() || (!text.empty() && text.front() == '/')) key += '/';
      key.append(part);
    }
    pos = end + 1;
  }
  return key;
}

// The real path of an existing path. An empty path names nothing, and says so the way the system
// does for any missing file.
Result<fs::path> real_path(const fs::path& path) {
  if (path.empty()) return err("Failed to resolve : " + errno_text(ENOENT));
  return policy::canonicalize_existing_path(path);
}

// "Exists" as the fallbacks mean it: metadata readable with links followed.
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// "file://" cut, then a final line reference such as ":42" or ":10-20" (digits and "-" only, or
// nothing after the colon).
std::string strip_ui_decorations(std::string text) {
  if (text.size() >= 7 && text.compare(0, 7, "file://") == 0) text.erase(0, 7);
  const auto colon = text.rfind(':');
  if (colon != std::string::npos && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1, text.end(),
                                                [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) {
    text.erase(colon);
  }
  return text;
}

// Which test keeps a workspace fallback away from the protected folders: listings judge the
// joined text; previews judge the real path, so neither ".." nor a symbolic link reaches a
// protected file.
enum class Guard { JoinedText, RealPath };

Result<fs::path> resolve_browsable(const Json& payload, const char* missing_text, Guard guard) {
  const Json* raw = json_member(payload, "path");
  if (raw == nullptr || !raw->is_string()) return err(missing_text);
  const std::string text = strip_ui_decorations(std::string(trim_unicode(raw->get_ref<const std::string&>())));

  // Judged against the space's folder as a worker rooted there would be.
  const Json* root = json_member(payload, "workspaceRoot");
  policy::PathRoots roots;
  if (root != nullptr && root->is_string()) {
    roots.workspace_root = policy::folder_from_text(root->get_ref<const std::string&>());
  }

  bool protected_seen = false;
  auto first = policy::canonicalize_existing_path_in_roots(roots, text);
  if (first) {
    if (guard == Guard::JoinedText || !is_protected_system_path(*first)) return first;
    protected_seen = true;
  }

  // An answer when the candidate settles the resolution, nothing to go on to the next one.
  auto try_candidate = [&](const fs::path& candidate) -> std::optional<Result<fs::path>> {
    if (!exists_following_links(candidate)) return std::nullopt;
    if (guard == Guard::JoinedText) {
      if (is_protected_system_path(candidate)) return std::nullopt;
      return policy::canonicalize_existing_path(candidate);
    }
    auto real = policy::canonicalize_existing_path(candidate);
    if (real && is_protected_system_path(*real)) {
      protected_seen = true;
      return std::nullopt;
    }
    return real;
  };

  const fs::path path(text);
  auto from_cwd = policy::resolve_path_from_current_dir(path);
  if (auto answer = try_candidate(from_cwd ? *from_cwd : path)) return std::move(*answer);
  if (root != nullptr && root->is_string()) {
    if (auto answer = try_candidate(fs::path(root->get_ref<const std::string&>()) / path)) return std::move(*answer);
  }
  if (protected_seen) return err(kProtectedText);
  return first;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Item {
  std::string name;
  std::string key;
  bool is_dir;
  std::uint64_t size;
};

Json listing_json(const fs::path& folder, const std::vector<Item>& items, std::size_t limit) {
  Json entries = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    entries.push_back({{"name", items[i].name}, {"isDir", items[i].is_dir}, {"size", items[i].size}});
  }
  return Json{{"path", display(folder)},
              {"parent", folder.has_relative_path() ? Json(display(folder.parent_path())) : Json(nullptr)},
              {"entries", std::move(entries)},
              {"truncated", items.size() > limit}};
}

struct Bytes {
  std::string data;
  bool truncated = false;
};

// At most limit + 1 bytes of a regular file, read once. The type is judged before opening, so a
// pipe, socket or device is refused without waiting on it; the non-blocking open and the second
// look at the open file cover one swapped in between.
Result<Bytes> read_bounded(const fs::path& path, std::size_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("Could not open " + display(path) + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err(kNotAFileText);

  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return err("Could not open " + display(path) + ": " + errno_text(errno));
  if (::fstat(fd.get(), &st) != 0) return err(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err(kNotAFileText);

  // The real path was judged before the open; the file actually opened is judged again, so a
  // component swapped for a link in between cannot lead into a protected folder.
  std::string opened(4096, '\0');
  const std::string fd_link = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t link_length = ::readlink(fd_link.c_str(), opened.data(), opened.size());
  if (link_length > 0) {
    opened.resize(static_cast<std::size_t>(link_length));
    if (is_protected_system_path(fs::path(opened))) return err(kProtectedText);
  }

  Bytes out;
  out.data.resize(limit + 1);
  std::size_t filled = 0;
  while (filled < out.data.size()) {
    const ssize_t n = ::read(fd.get(), out.data.data() + filled, out.data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.truncated = filled > limit;
  out.data.resize(std::min(filled, limit));
  return out;
}

Result<Json> text_preview(const fs::path& path, const Json& payload) {
  const std::size_t limit =
      effective_limit(non_negative_integer_arg(payload, "maxBytes"), kTextPreviewDefaultBytes, kTextPreviewMaxBytes);
  TRY(const Bytes bytes, read_bounded(path, limit));
  if (bytes.data.find('\0') != std::string::npos) return err(kBinaryText);
  return Json{{"content", utf8_lossy(bytes.data)}, {"truncated", bytes.truncated}};
}

Result<Json> data_url(const fs::path& path, const Json& payload) {
  const std::size_t limit =
      effective_limit(non_negative_integer_arg(payload, "maxBytes"), kDataUrlDefaultBytes, kDataUrlMaxBytes);
  TRY(const Bytes bytes, read_bounded(path, limit));
  std::string mime = guess_image_mime_type(path);
  std::string url = "data:" + mime + ";base64," + base64_encode(bytes.data);
  return Json{{"dataUrl", std::move(url)}, {"mimeType", std::move(mime)}, {"truncated", bytes.truncated}};
}

// The real path of a file named to a "system" preview, refused when it is protected.
Result<fs::path> resolve_system_file(const Json& payload, const char* missing_text, bool cut_file_scheme) {
  const Json* raw = json_member(payload, "path");
  if (raw == nullptr || !raw->is_string()) return err(missing_text);
  std::string text(trim_unicode(raw->get_ref<const std::string&>()));
  if (cut_file_scheme && text.size() >= 7 && text.compare(0, 7, "file://") == 0) text.erase(0, 7);
  TRY(fs::path real, real_path(fs::path(text)));
  if (is_protected_system_path(real)) return err(kProtectedText);
  return real;
}

}  // namespace

Json system_roots(const Json& payload) {
  const auto home = platform::resolve_home_dir();
  Json workspace = nullptr;
  if (const Json* root = json_member(payload, "workspaceRoot"); root != nullptr && root->is_string()) {
    const std::string_view trimmed = trim_unicode(root->get_ref<const std::string&>());
    if (!trimmed.empty()) workspace = std::string(trimmed);
  }
  return Json{{"home", home ? Json(*home) : Json(nullptr)}, {"root", "/"}, {"workspace", std::move(workspace)}};
}

bool is_protected_system_path(const fs::path& path) {
  const std::string key = protection_key(path);
  for (const std::string_view root : kProtectedRoots) {
    if (key.size() < root.size() || key.compare(0, root.size(), root) != 0) continue;
    if (key.size() == root.size() || key[root.size()] == '/') return true;
  }
  return false;
}

std::optional<std::size_t> non_negative_integer_arg(const Json& payload, std::string_view key) {
  const Json* value = json_member(payload, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<std::size_t>(value->get<std::uint64_t>());
  // A value built in-process rather than parsed may be a signed integer that is not negative.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::size_t effective_limit(std::optional<std::size_t> requested, std::size_t fallback, std::size_t cap) {
  if (!requested) return fallback;
  return std::clamp<std::size_t>(*requested, 1, cap);
}

Result<fs::path> resolve_ui_browsable_path(const Json& payload) {
  return resolve_browsable(payload, "Missing path", Guard::JoinedText);
}

Result<Json> list_directory_raw(const fs::path& folder, bool include_hidden, std::size_t limit) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return err("Could not open " + display(folder) + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return err("Not a directory.");
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return err("Could not read " + display(folder) + ": " + errno_text(errno));
  const int dir_fd = ::dirfd(dir.get());

  std::vector<Item> items;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return err(errno_text(errno));
      break;
    }
    const std::string_view raw_name(entry->d_name);
    if (raw_name == "." || raw_name == "..") continue;
    if (!include_hidden && raw_name.front() == '.') continue;

    struct stat item_st {};
    const bool have_meta = ::fstatat(dir_fd, entry->d_name, &item_st, AT_SYMLINK_NOFOLLOW) == 0;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) is_dir = have_meta && S_ISDIR(item_st.st_mode);
    const std::uint64_t size = (is_dir || !have_meta) ? 0 : static_cast<std::uint64_t>(item_st.st_size);
    std::string name = utf8_lossy(raw_name);
    std::string key = unicode_to_lower(name);
    items.push_back(Item{std::move(name), std::move(key), is_dir, size});
  }

  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;
  });
  return listing_json(folder, items, limit);
}

Result<Json> list_system_directory(const Json& payload) {
  const Json* raw = json_member(payload, "path");
  if (raw == nullptr || !raw->is_string()) return err("Missing path.");
  const std::string text(trim_unicode(raw->get_ref<const std::string&>()));
  TRY(const fs::path real, real_path(fs::path(text)));
  const Json* hidden = json_member(payload, "includeHidden");
  const bool include_hidden = hidden != nullptr && hidden->is_boolean() && hidden->get<bool>();
  const std::size_t limit =
      effective_limit(non_negative_integer_arg(payload, "limit"), kSystemListDefaultLimit, kListMaxLimit);
  return list_directory_raw(real, include_hidden, limit);
}

Result<Json> list_workspace_directory(const Json& payload) {
  TRY(const fs::path real, resolve_ui_browsable_path(payload));
  const std::size_t limit =
      effective_limit(non_negative_integer_arg(payload, "limit"), kWorkspaceListDefaultLimit, kListMaxLimit);
  return list_directory_raw(real, false, limit);
}

Result<Json> read_system_file_text(const Json& payload) {
  TRY(const fs::path real, resolve_system_file(payload, "Missing file path", true));
  return text_preview(real, payload);
}

Result<Json> read_system_file_data_url(const Json& payload) {
  TRY(const fs::path real, resolve_system_file(payload, "Missing path.", false));
  return data_url(real, payload);
}

Result<Json> read_workspace_file_preview(const Json& payload) {
  TRY(const fs::path real, resolve_browsable(payload, "Missing file path", Guard::RealPath));
  return text_preview(real, payload);
}

Result<Json> read_workspace_file_data_url(const Json& payload) {
  TRY(const fs::path real, resolve_browsable(payload, "Missing path", Guard::RealPath));
  return data_url(real, payload);
}

std::string guess_image_mime_type(const fs::path& path) {
  constexpr const char* kFallback = "application/octet-stream";
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return kFallback;
  std::string ext = name.substr(dot + 1);
  if (!utf8_valid(ext)) return kFallback;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Type {
    std::string_view ext;
    const char* mime;
  };
  static constexpr Type kTypes[] = {{"png", "image/png"}, {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
                                    {"gif", "image/gif"}, {"webp", "image/webp"}, {"svg", "image/svg+xml"},
                                    {"bmp", "image/bmp"}, {"ico", "image/x-icon"}};
  for (const auto& type : kTypes) {
    if (type.ext == ext) return type.mime;
  }
  return kFallback;
}

}  // namespace velkor::store
