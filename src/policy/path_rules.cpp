/*
 * Admits a worker's path in two stages, first by its spelling and then by where it lands on the
 * disk. resolve_path does the textual stage; the two canonicalize functions that take roots and
 * raw text run it first, resolve links next, and hand the result to ensure_real_path_in_roots.
 * root_path repeats that real check and opens the holding root, so it needs a path that is already
 * real. Containment tests compare containment_key strings, which puts both sides in the same form.
 * Failures travel as error results, so the first step that refuses decides the message.
 */
#include "policy/path_rules.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "os/beneath.h"
#include "os/user_account.h"

namespace velkor::policy {
namespace {

namespace fs = std::filesystem;

// The folder name of the application's data under the user's data folder; the same identifier
// the shell registers the application with.
constexpr const char* kAppDataFolderName = "com.velkor.desktop";

// Matches the kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;

// Entries must be in key form, with a leading slash and no trailing one, because
// is_denied_system_path compares them byte for byte with a containment_key. An entry written
// "/etc/" would match nothing.
constexpr std::string_view kDeniedSystemTrees[] = {"/etc", "/usr", "/bin", "/sbin", "/system", "/private/etc"};

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

Err outside_workspace(const fs::path& path) { return err("Worker path is outside the workspace: " + display(path)); }

Err failed_to_resolve(const fs::path& path, const std::error_code& ec) {
  return err("Failed to resolve " + display(path) + ": " + ec.message());
}

Err must_stay_inside() { return err("Worker paths must stay inside the workspace."); }

// "Exists" in the sense of readable metadata with links followed: a dangling link, or a path
// whose metadata cannot be read, does not exist.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // Either sign means absent: an error code, or a status that reports no file.
  return !ec && fs::exists(st);
}

// Lexical denial, for paths that have not been resolved on the disk.
bool is_denied_lexically(const fs::path& path) {
  return is_denied_system_path(path) || path_is_within_any(path, extra_denied_roots());
}

// Denial of a real path: the application's folders are also compared in their resolved form, so a
// home folder reached through a link does not hide them.
bool is_denied_real_path(const fs::path& real_path) {
  if (is_denied_system_path(real_path)) return true;
  for (const auto& root : extra_denied_roots()) {
    if (path_is_within(real_path, root)) return true;
    auto absolute = resolve_path_from_current_dir(root);
    if (!absolute) continue;
    // resolve_landing is used rather than canonicalize_existing_path because the folder may not
    // exist yet. If /home/u links to /data/u and .velkor is missing, the root still lands on
    // /data/u/.velkor/skills and can be compared.
    if (auto landing = resolve_landing(*absolute); landing && path_is_within(real_path, landing->joined())) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> folder_from_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  // The match is exact, so "NULL" remains an ordinary folder name.
  if (trimmed.empty() || trimmed == "null" || trimmed == "undefined") return std::nullopt;
  return fs::path(std::string(trimmed));
}

Result<fs::path> resolve_path_from_current_dir(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return err("Failed to determine current directory: " + ec.message());
  return cwd / path;
}

Result<fs::path> default_root(const PathRoots& roots) {
  // A workspace root that cannot be made absolute is an error here; it does not fall back to the
  // home folder.
  if (roots.workspace_root) return resolve_path_from_current_dir(*roots.workspace_root);
  if (auto home = os::resolve_home_dir()) return fs::path(*home);
  return err("Worker session has no workspace folder and the user profile is unavailable.");
}

fs::path tidy_path(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    // Iterating "/a/./b/" yields "/", "a", ".", "b" and an empty last part. Dropping the empty
    // part matters to callers, because parent_path of "/a/b/" would be "/a/b" and its filename
    // would be empty.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

fs::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

std::vector<fs::path> allowed_roots(const PathRoots& roots) {
  std::vector<fs::path> out;
  if (roots.workspace_root) {
    auto absolute = resolve_path_from_current_dir(*roots.workspace_root);
    if (absolute) out.push_back(std::move(absolute).value());
  }
  if (auto home = os::resolve_home_dir()) {
    fs::path home_path(*home);
    // Only roots listed earlier are consulted, so nesting is removed in one direction. A workspace
    // of /home drops the home folder /home/u, but a workspace of /home/u/work leaves both listed.
    // root_path must therefore choose between nested roots.
    if (!path_is_within_any(home_path, out)) out.push_back(std::move(home_path));
  }
  fs::path tmp = system_temp_dir();
  if (!path_is_within_any(tmp, out)) out.push_back(std::move(tmp));
  return out;
}

// Splits at "/" and rejoins the parts that count: "/a//./b/" becomes "/a/b". ".." is kept as an
// ordinary name, so "/a/../b" still reads as lying within "/a"; callers have to refuse or resolve
// ".." before they rely on a key.
std::string containment_key(const fs::path& path) {
  const std::string& text = path.native();
  std::string key;
  // Keeping the leading slash makes "a/b" and "/a/b" different keys, so a relative path never
  // falls within an absolute root.
  if (!text.empty() && text.front() == '/') key = "/";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key.append(part);
    }
    pos = end + 1;
  }
  if (key == "/") key.clear();
  return key;
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  const std::string path_key = containment_key(path);
  const std::string root_key = containment_key(root);
  if (path_key.empty() || root_key.empty()) return false;
  if (path_key == root_key) return true;
  // The byte after the prefix must be a slash, otherwise /home/u2 would count as lying within
  // /home/u. The strict size test comes first so that this byte exists.
  return path_key.size() > root_key.size() && path_key.compare(0, root_key.size(), root_key) == 0 &&
         path_key[root_key.size()] == '/';
}

bool path_is_within_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return path_is_within(path, root); });
}

bool is_denied_system_path(const fs::path& path) {
  const std::string key = containment_key(path);
  for (const std::string_view tree : kDeniedSystemTrees) {
    if (key == tree) return true;
    // containment_key splits only at "/", so a backslash can directly follow a tree's name inside
    // one component. It counts as a separator here: "/etc\x" is denied, while "/etcetera" is not.
    if (key.size() > tree.size() && key.compare(0, tree.size(), tree) == 0 &&
        (key[tree.size()] == '/' || key[tree.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

std::vector<fs::path> extra_denied_roots() {
  std::vector<fs::path> roots;
  const auto home = os::resolve_home_dir();
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored as if unset, and the home folder decides instead.
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    roots.push_back(fs::path(xdg) / kAppDataFolderName);
  } else if (home) {
    roots.push_back(fs::path(*home) / ".local" / "share" / kAppDataFolderName);
  } else if (auto account_home = os::account_home_dir()) {
    // Without a home folder in the environment the shell keeps its data under the account's
    // home folder, so that one is shut instead.
    roots.push_back(fs::path(*account_home) / ".local" / "share" / kAppDataFolderName);
  }
  // Added whichever branch ran above, since XDG_DATA_HOME moves only the data folder.
  if (home) roots.push_back(fs::path(*home) / ".velkor" / "skills");
  return roots;
}

bool is_dot_entry(const char* name) {
  // The short-circuit order stops at the terminator, so a one-byte or empty name is never read
  // past its end. "..." and ".git" answer false.
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Keeps a queue of components still to walk and a real prefix, `existing`. For /a/l/x with l
// linking to ../b, the prefix reaches /a, the link puts ".." and "b" ahead of "x", and the walk
// goes on through / to /b. If x is absent the result is existing /b and missing x. The argument
// must be absolute, because the walk starts at "/" whatever the first component is.
Result<Landing> resolve_landing(const fs::path& absolute, std::vector<fs::path>* met) {
  std::deque<fs::path> todo(absolute.begin(), absolute.end());
  Landing out{fs::path("/"), {}};
  bool missing = false;
  int hops = 0;
  while (!todo.empty()) {
    const fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == "." || part == "/") continue;
    if (missing) {
      if (part == "..") return must_stay_inside();
      out.missing /= part;
      if (met != nullptr) met->push_back(out.joined());
      continue;
    }
    if (part == "..") {
      // `existing` is a real path, so its lexical parent is its physical parent.
      out.existing = out.existing.parent_path();
      continue;
    }
    const fs::path next = out.existing / part;
    // Recorded before the entry is examined, so a link appears in `met` ahead of its target, and
    // the first missing component appears too.
    if (met != nullptr) met->push_back(next);
    std::error_code ec;
    const auto st = fs::symlink_status(next, ec);
    // Any failure to read the entry starts the missing tail, not just its absence. From then on
    // the remaining names are appended without touching the disk.
    if (ec || !fs::exists(st)) {
      missing = true;
      out.missing = part;
      continue;
    }
    if (fs::is_symlink(st)) {
      // The count covers the whole walk, not one component, so links that point at each other end
      // here: 40 are followed and the next one fails.
      if (++hops > kMaxLinkHops) {
        return failed_to_resolve(absolute, std::make_error_code(std::errc::too_many_symbolic_link_levels));
      }
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return failed_to_resolve(next, ec);
      const std::vector<fs::path> parts(target.begin(), target.end());
      // Pushed in reverse so that the target's first component ends up at the front, ahead of what
      // was left of the original path.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
      // A relative target continues from the link's own folder, which `existing` still names. An
      // absolute one must restart here, because the loop skips its "/" component.
      if (target.is_absolute()) out.existing = "/";
      continue;
    }
    // The prefix was real and this entry is no link, so the extended prefix is real too; the ".."
    // step depends on that.
    out.existing = next;
  }
  return out;
}

Result<fs::path> resolve_path(const PathRoots& roots, std::string_view raw) {
  const std::string_view trimmed = trim_unicode(raw);
  if (trimmed.empty() || trimmed == "." || trimmed == "./" || trimmed == "null" || trimmed == "undefined") {
    return default_root(roots);
  }
  std::string text(trimmed);
  for (char& c : text) {
    // Done before the "~" and ".." tests so that "~\docs" and "a\..\b" are recognised by them.
    if (c == '\\') c = '/';
  }
  // Needed even for an absolute path, so without a workspace and a home folder the call fails
  // whatever the path is.
  TRY(const fs::path root, default_root(roots));
  const std::vector<fs::path> allowed = allowed_roots(roots);

  fs::path path(text);
  if (auto home = os::resolve_home_dir()) {
    // Only "~" itself and "~/" expand. "~name/x", or any "~" when no home folder is known, stays a
    // literal name under the default root.
    if (text == "~") {
      path = fs::path(*home);
    } else if (text.size() >= 2 && text.compare(0, 2, "~/") == 0) {
      path = fs::path(*home) / fs::path(text.substr(2));
    }
  }
  for (const auto& part : path) {
    // Refused even where it would stay inside, as in "a/../b", because the containment tests below
    // are textual. Whole components are compared, so "a..b" passes.
    if (part == "..") return must_stay_inside();
  }
  fs::path candidate = path.is_absolute() ? path : root / path;
  // Denial wins over admission: the skills folder lies within the home folder, an allowed root,
  // and is still refused.
  if (is_denied_lexically(candidate) || !path_is_within_any(candidate, allowed)) return outside_workspace(candidate);
  return candidate;
}

Result<fs::path> canonicalize_existing_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return failed_to_resolve(path, ec);
  return real;
}

Result<void> ensure_real_path_in_roots(const PathRoots& roots, const fs::path& real_path) {
  std::vector<fs::path> allowed = allowed_roots(roots);
  for (auto& root : allowed) {
    // The path being judged has its links resolved, so the roots must be too. With /tmp linking to
    // /private/tmp, a real /private/tmp/x would not match the root as named. A root that does not
    // resolve keeps its given name.
    if (auto real = canonicalize_existing_path(root)) root = std::move(real).value();
  }
  if (is_denied_real_path(real_path) || !path_is_within_any(real_path, allowed)) return outside_workspace(real_path);
  return ok();
}

Result<void> ensure_new_path_parent_in_roots(const PathRoots& roots, const fs::path& path) {
  // The value is not used; the call only reports a missing default root before anything else.
  TRY_VOID(default_root(roots));
  const fs::path tidied = tidy_path(path);
  if (!tidied.has_relative_path()) return err("Path must have a parent: " + display(path));
  // Climbs one folder at a time, and the first ancestor that exists decides. For
  // /home/u/work/new/deep/f with only work present, work is judged. Existence is tested before the
  // loop can end, so "/" gets its turn; a relative path runs down to an empty one and ends in the
  // error below.
  for (fs::path ancestor = tidied.parent_path();; ancestor = ancestor.parent_path()) {
    if (path_exists(ancestor)) {
      TRY(const fs::path real, canonicalize_existing_path(ancestor));
      return ensure_real_path_in_roots(roots, real);
    }
    if (!ancestor.has_relative_path()) break;
  }
  return err("Path must have an existing parent: " + display(path));
}

Result<fs::path> canonicalize_existing_path_in_roots(const PathRoots& roots, std::string_view raw) {
  TRY(const fs::path path, resolve_path(roots, raw));
  TRY(fs::path real, canonicalize_existing_path(path));
  // The spelling alone proves little: a link work/out to /etc passes resolve_path, and only its
  // real path is refused here.
  TRY_VOID(ensure_real_path_in_roots(roots, real));
  return real;
}

Result<fs::path> canonicalize_target_path_in_roots(const PathRoots& roots, std::string_view raw) {
  TRY(const fs::path path, resolve_path(roots, raw));
  TRY_VOID(ensure_new_path_parent_in_roots(roots, path));

  fs::path candidate;
  std::error_code ec;
  if (path_exists(path)) {
    TRY(candidate, canonicalize_existing_path(path));
  } else if (fs::is_symlink(fs::symlink_status(path, ec)) && !ec) {
    // A dangling link: writing through it creates the file where it points, so that is where the
    // path is judged, together with the nearest folder there that already exists.
    TRY(const fs::path absolute, resolve_path_from_current_dir(path));
    // For a link to /tmp/new/f where only /tmp exists, existing is /tmp and the candidate is
    // /tmp/new/f.
    TRY(const Landing landing, resolve_landing(absolute));
    candidate = landing.joined();
    TRY_VOID(ensure_real_path_in_roots(roots, candidate));
    TRY_VOID(ensure_real_path_in_roots(roots, landing.existing));
    return candidate;
  } else {
    const fs::path tidied = tidy_path(path);
    if (!tidied.has_relative_path()) return err("Path must have a parent: " + display(path));
    // Stricter than the ancestor check above: the immediate parent has to exist. "work/a/b" with
    // no folder a passes that check and fails here.
    TRY(const fs::path parent, canonicalize_existing_path(tidied.parent_path()));
    const fs::path name = tidied.filename();
    if (name.empty() || name == "." || name == "..") {
      return err("Path must include a file or directory name: " + display(path));
    }
    candidate = parent / name;
  }
  TRY_VOID(ensure_real_path_in_roots(roots, candidate));
  return candidate;
}

Result<RootedPath> root_path(const PathRoots& roots, const fs::path& path) {
  TRY_VOID(ensure_real_path_in_roots(roots, path));
  // The outermost root holding the path: every folder beneath it is then opened without following
  // a link, including a nested root that the worker itself could have swapped for one.
  std::optional<fs::path> holder;
  for (const auto& root : allowed_roots(roots)) {
    auto real = canonicalize_existing_path(root);
    if (!real || !path_is_within(path, *real)) continue;
    // All holders are prefixes of the same path, so the shorter key is the outer folder. For
    // /home/u/work/a, the root /home/u wins over /home/u/work.
    if (!holder || containment_key(*real).size() < containment_key(*holder).size()) holder = std::move(real).value();
  }
  if (!holder) return outside_workspace(path);
  os::OpenedFd root = os::open_real_folder(*holder);
  if (!root.ok()) {
    if (root.error == os::kPathChanged) return err(ErrorKind::kPathChanged, std::string(os::kPathChangedText));
    return failed_to_resolve(*holder, std::make_error_code(static_cast<std::errc>(root.error)));
  }
  const std::string root_key = containment_key(*holder);
  const std::string path_key = containment_key(path);
  fs::path beneath;
  // The extra 1 skips the slash, keeping the remainder relative: root "/home/u" and path
  // "/home/u/work/a" give "work/a". Equal keys leave it empty.
  if (path_key.size() > root_key.size()) beneath = path_key.substr(root_key.size() + 1);
  return RootedPath{std::move(root.fd), std::move(beneath), path};
}

namespace {

// A root's real path when it has one, else the path as named.
fs::path real_or_named(const fs::path& root) {
  auto real = canonicalize_existing_path(root);
  return real.ok() ? std::move(real).value() : root;
}

}  // namespace

std::optional<std::string> write_without_shell_refusal(const PathRoots& roots, const fs::path& path) {
  const fs::path tidy = tidy_path(path);
  fs::path entry = tidy;
  if (tidy.has_relative_path()) {
    // Only the parent is resolved. Resolving the final name as well would judge a link's target
    // instead of the link that is to be renamed or removed.
    auto folder = resolve_landing(tidy.parent_path());
    // A folder that cannot be resolved is judged by its names: every use of it fails anyway.
    if (folder.ok()) entry = folder->joined() / tidy.filename();
  }
  const std::string shown =
      "Refusing to change " + display(tidy) + ": while shell commands need approval, the file tools ";
  std::vector<fs::path> writable;
  if (roots.workspace_root) {
    if (auto absolute = resolve_path_from_current_dir(*roots.workspace_root))
      writable.push_back(real_or_named(*absolute));
  }
  writable.push_back(real_or_named(system_temp_dir()));
  if (!path_is_within_any(entry, writable)) {
    return shown + "change nothing outside the workspace and the temporary folder.";
  }
  if (const auto home = os::resolve_home_dir()) {
    const fs::path home_path = real_or_named(fs::path(*home));
    // Applies only when a writable root contains the home folder. With a workspace of /home/u/work
    // the test is false, so hidden files inside the workspace stay writable.
    if (path_is_within_any(home_path, writable) && path_is_within(entry, home_path)) {
      const std::string home_key = containment_key(home_path);
      const std::string entry_key = containment_key(entry);
      // Looks at the first character below the home folder, and the size test excludes the home
      // folder itself. With home "/home/u", "/home/u/.profile" has "." at index 8 and is refused,
      // while "/home/u/docs/.x" has "d" there and passes.
      if (entry_key.size() > home_key.size() + 1 && entry_key[home_key.size() + 1] == '.') {
        return shown +
               "change none of the home folder's hidden entries, where the user's programs keep their settings.";
      }
    }
  }
  return std::nullopt;
}

Result<fs::path> canonicalize_existing_artifact_path(std::string_view raw) {
  const std::string_view trimmed = trim_unicode(raw);
  if (trimmed.empty()) return err("Artifact path cannot be empty.");
  // The lowered copy serves only the prefix tests; the path is built from the original text, since
  // names are case-sensitive.
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "://" counts anywhere in the text, the other three only at its start, so a relative path into
  // a local folder named api is refused as well.
  if (lower.find("://") != std::string::npos || lower.rfind("data:", 0) == 0 || lower.rfind("/api/", 0) == 0 ||
      lower.rfind("api/", 0) == 0) {
    return err("Artifact path must be a local filesystem path. Remote URLs should be opened in the browser.");
  }
  TRY(const fs::path path, resolve_path_from_current_dir(fs::path(std::string(trimmed))));
  auto real = canonicalize_existing_path(path);
  if (!real) return err("Artifact path is not accessible: " + real.error());
  return real;
}

}  // namespace velkor::policy
