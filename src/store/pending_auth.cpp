#include "store/pending_auth.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "common/url.h"
#include "os/process.h"
#include "store/document_files.h"
#include "store/documents.h"
#include "store/host_helpers.h"
#include "store/path_lock.h"

namespace velkor::store {
namespace {

constexpr const char* kBrowserOpener = "xdg-open";

}  // namespace

Result<std::filesystem::path> pending_auth_state_path(const app::App& app) {
  TRY(auto dir, runtime_dir(app));
  return dir / kPendingAuthStateFile;
}

Result<void> capture_pending_auth_state(const app::App& app, std::string_view auth_url) {
  auto parsed = url::parse(auth_url);
  if (!parsed.ok()) return err("Invalid auth URL: " + parsed.error());

  std::optional<std::string> state;
  if (parsed->query) {
    for (auto& [name, value] : url::parse_form_urlencoded(*parsed->query)) {
      if (name == "state") {
        state = std::move(value);
        break;
      }
    }
  }
  if (!state || is_blank(*state)) return clear_pending_auth_state(app);

  TRY(auto path, pending_auth_state_path(app));
  const PathLock lock(path);
  return write_json(path, Json{{"createdAt", unix_timestamp()}, {"state", *state}});
}

Result<std::optional<std::string>> read_pending_auth_state(const app::App& app) {
  TRY(auto path, pending_auth_state_path(app));
  const PathLock lock(path);
  TRY(auto doc, read_json(path));
  if (!doc || !doc->is_object()) return std::optional<std::string>{};
  const Json* state = json_member(*doc, "state");
  if (state == nullptr || !state->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{state->get<std::string>()};
}

Result<void> clear_pending_auth_state(const app::App& app) {
  TRY(auto path, pending_auth_state_path(app));
  const PathLock lock(path);
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (ec) return ok();  // nothing there
  if (document_files().unlink(path) == 0 || errno == ENOENT) return ok();
  log_line(std::string("[warn] Failed to delete pending auth state: ") + std::strerror(errno));
  // An empty record reads as no pending sign-in, so the state is cleared even when the name
  // cannot go. Emptied in place: a replacement by rename would meet the same refusal.
  const int fd = document_files().open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) document_files().close(fd);
  return ok();
}

Result<void> open_url_in_system_browser(std::string_view url_text) {
  auto parsed = url::parse(url_text);
  if (!parsed.ok()) return err("Invalid auth URL: " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return err("Unsupported auth URL scheme: " + parsed->scheme);
  }
  // Only the serialisation goes to the opener: it is one argument, escaped by the parser, so no
  // part of the page address can be read as an option or a second target.
  if (auto started = os::spawn_detached({kBrowserOpener, parsed->href()}); !started.ok()) {
    return err("Failed to open browser: " + started.error());
  }
  return ok();
}

std::optional<std::string> normalize_convex_site_url(std::string_view text) {
  std::string_view url = trim_unicode(text);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return std::nullopt;
  std::string out;
  out.reserve(url.size());
  for (size_t at = 0;;) {
    const size_t hit = url.find(kBackendApiSuffix, at);
    if (hit == std::string_view::npos) {
      out.append(url.substr(at));
      break;
    }
    out.append(url.substr(at, hit - at)).append(kBackendSiteSuffix);
    at = hit + kBackendApiSuffix.size();
  }
  return out;
}

}  // namespace velkor::store
