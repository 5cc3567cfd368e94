#include "store/file_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/unicode_case.h"
#include "os/unique_fd.h"
// The workspace paths are resolved exactly as a worker's would be, so the browser shares the
// path rules rather than keeping a second copy of them.
#include "os/user_account.h"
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

// One collected folder item. `name` holds the entry's own bytes (for a later look at its
// metadata), `key` its lower-cased text, `order` its place in the folder's listing.
struct Item {
  std::string name;
  std::string key;
  bool is_dir;
  std::size_t order;
};

// Folders first, then by key; equal keys in listing order. A strict order over distinct items,
// so partial sorts give exactly what a stable sort of the whole gives.
bool listed_before(const Item& a, const Item& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  if (const int c = a.key.compare(b.key); c != 0) return c < 0;
  return a.order < b.order;
}

// The sort key of a name: its full Unicode lower-casing, computed directly for an ASCII name.
std::string sort_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode_to_lower(name);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

Json listing_json(const fs::path& folder, int dir_fd, const std::vector<Item>& items, std::size_t shown,
                  bool truncated) {
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const Item& item = items[i];
    // Only the items that are answered are looked at; a folder's size is 0, and an item whose
    // metadata cannot be read is listed with size 0.
    std::uint64_t size = 0;
    struct stat st {};
    if (!item.is_dir && ::fstatat(dir_fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      size = static_cast<std::uint64_t>(st.st_size);
    }
    entries.push_back({{"name", utf8_lossy(item.name)}, {"isDir", item.is_dir}, {"size", size}});
  }
  return Json{{"path", display(folder)},
              {"parent", folder.has_relative_path() ? Json(display(folder.parent_path())) : Json(nullptr)},
              {"entries", std::move(entries)},
              {"truncated", truncated}};
}

// Reads at most limit + 1 bytes of a regular file, once, handing `sized` the number of bytes it
// expects to keep (the size from the metadata, at most the limit) and `piece` the first `limit`
// bytes piece by piece; answers whether more than the limit was there. The type is judged before
// opening, so a pipe, socket or device is refused without waiting on it; the non-blocking open
// and the second look at the open file cover one swapped in between.
template <class Sized, class Piece>
Result<bool> read_bounded(const fs::path& path, std::size_t limit, Sized&& sized, Piece&& piece) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("Could not open " + display(path) + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err(kNotAFileText);

  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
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

  sized(std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit));
  // A multiple of three, so a data URL's pieces mostly encode whole.
  char buffer[3 * 16384];
  std::size_t kept = 0;
  for (;;) {
    // Near the limit, ask for one byte past it: that byte tells whether the file goes on.
    const std::size_t left = limit - kept;
    const std::size_t want = left < sizeof buffer ? left + 1 : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) return false;
    const std::size_t use = std::min(static_cast<std::size_t>(n), left);
    if (use > 0) piece(std::string_view(buffer, use));
    kept += use;
    if (static_cast<std::size_t>(n) > use) return true;
  }
}

Result<Json> text_preview(const fs::path& path, const Json& payload) {
  const std::size_t limit =
      effective_limit(non_negative_integer_arg(payload, "maxBytes"), kTextPreviewDefaultBytes, kTextPreviewMaxBytes);
  std::string bytes;
  TRY(const bool truncated, read_bounded(
                                path, limit, [&bytes](std::size_t size) { bytes.reserve(size); },
                                [&bytes](std::string_view piece) { bytes.append(piece); }));
  if (bytes.find('\0') != std::string::npos) return err(kBinaryText);
  return Json{{"content", utf8_lossy(bytes)}, {"truncated", truncated}};
}

// The bytes are encoded as they are read, into the URL itself, sized once for the whole file: a
// piece encodes up to its last whole group of three bytes, and the rest waits for the next.
Result<Json> data_url(const fs::path& path, const Json& payload) {
  const std::size_t limit =
      effective_limit(non_negative_integer_arg(payload, "maxBytes"), kDataUrlDefaultBytes, kDataUrlMaxBytes);
  std::string mime = guess_image_mime_type(path);
  std::string url = "data:" + mime + ";base64,";
  char held[3];
  std::size_t held_size = 0;
  const auto encode = [&](std::string_view piece) {
    if (held_size > 0) {
      while (held_size < sizeof held && !piece.empty()) {
        held[held_size++] = piece.front();
        piece.remove_prefix(1);
      }
      if (held_size < sizeof held) return;
      base64_append(url, std::string_view(held, sizeof held));
      held_size = 0;
    }
    const std::size_t whole = piece.size() / 3 * 3;
    base64_append(url, piece.substr(0, whole));
    held_size = piece.size() - whole;
    std::memcpy(held, piece.data() + whole, held_size);
  };
  TRY(const bool truncated,
      read_bounded(
          path, limit, [&url](std::size_t size) { url.reserve(url.size() + base64_length(size)); }, encode));
  base64_append(url, std::string_view(held, held_size));
  return Json{{"dataUrl", std::move(url)}, {"mimeType", std::move(mime)}, {"truncated", truncated}};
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
  const auto home = os::resolve_home_dir();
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

bool listed_item_is_folder(unsigned char type, int dir_fd, const char* name) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Result<Json> list_directory_raw(const fs::path& folder, bool include_hidden, std::size_t limit) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return err("Could not open " + display(folder) + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return err("Not a directory.");
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return err("Could not read " + display(folder) + ": " + errno_text(errno));
  const int dir_fd = ::dirfd(dir.get());

  // The order needs only each item's name and whether it is a folder, which the folder read
  // itself gives; sizes are looked up afterwards for the items answered.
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
    const bool is_dir = listed_item_is_folder(entry->d_type, dir_fd, entry->d_name);
    std::string key = utf8_valid(raw_name) ? sort_key(raw_name) : sort_key(utf8_lossy(raw_name));
    items.push_back(Item{std::string(raw_name), std::move(key), is_dir, items.size()});
  }

  const bool truncated = items.size() > limit;
  const std::size_t shown = std::min(items.size(), limit);
  // Only the first `limit` items of the sorted order are answered: those are chosen, then sorted.
  if (truncated) {
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(shown), items.end(), listed_before);
  }
  std::sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(shown), listed_before);
  return listing_json(folder, dir_fd, items, shown, truncated);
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
