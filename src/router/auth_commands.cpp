// Sign-in: the front end opens the sign-in page in the system browser, the auth service sends
// the user back through the deep link with the tokens in its query, and the host keeps them in
// "session.json". No network request is made here.
//
// Each command that reads and rewrites the session or the pending sign-in state holds both
// documents' path locks (session first, then pending state) across the whole step, so a token
// update racing a sign-out can never write the signed-out session back.
#include <charconv>
#include <filesystem>

#include "common/text.h"
#include "common/url.h"
#include "router/handlers.h"
#include "store/documents.h"
#include "store/host_helpers.h"
#include "store/path_lock.h"
#include "store/pending_auth.h"

namespace velkor::router {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionEvent = "desktop.auth.session";
constexpr std::string_view kDeviceId = "velkor-desktop";
constexpr std::string_view kSessionExpiresAt = "2099-01-01T00:00:00.000Z";
constexpr std::string_view kRefreshTokenPrefix = "desktop-refresh-";

// A decimal signed 64-bit integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What a callback's query carries, by the repeat rules of each key.
struct Callback {
  std::optional<std::string> state;  // last wins
  std::optional<std::string> token;  // first of "token" and "access_token" wins
  std::optional<std::string> clerk_id, username, name, email, image;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> refresh_expires_at;  // the last occurrence decides, parsed or not
};

Callback read_callback_query(const std::optional<std::string>& query) {
  Callback c;
  if (!query) return c;
  for (auto& [key, value] : url::parse_form_urlencoded(*query)) {
    if (key == "state") {
      c.state = std::move(value);
    } else if (key == "token" || key == "access_token") {
      if (!c.token) c.token = std::move(value);
    } else if (key == "clerk_id") {
      c.clerk_id = std::move(value);
    } else if (key == "profile_username") {
      c.username = std::move(value);
    } else if (key == "profile_name") {
      c.name = std::move(value);
    } else if (key == "profile_email") {
      c.email = std::move(value);
    } else if (key == "profile_image") {
      c.image = std::move(value);
    } else if (key == "desktop_refresh_token") {
      c.refresh_token = std::move(value);
    } else if (key == "desktop_refresh_expires_at") {
      c.refresh_expires_at = parse_i64(value);
    }
  }
  return c;
}

Json session_document(const Callback& c) {
  Json profile = nullptr;
  if (c.clerk_id) {
    profile = Json{{"clerkId", *c.clerk_id},
                   {"email", c.email.value_or("")},
                   {"imageUrl", c.image.value_or("")},
                   {"name", c.name.value_or("")},
                   {"username", c.username.value_or("")}};
  }
  return Json{
      {"accessToken", *c.token},
      {"deviceId", kDeviceId},
      {"expiresAt", kSessionExpiresAt},
      {"profile", std::move(profile)},
      {"refreshToken", c.refresh_token ? *c.refresh_token : std::string(kRefreshTokenPrefix) + store::unix_timestamp()},
      {"refreshTokenExpiresAt", c.refresh_expires_at ? Json(*c.refresh_expires_at) : Json(nullptr)},
      {"state", *c.state},
      {"workspaceIds", Json::array()}};
}

bool is_repeated_delivery(const std::optional<Json>& stored, const Callback& c) {
  if (!stored || !stored->is_object()) return false;
  return store::value_as_string(*stored, "accessToken") == c.token &&
         store::value_as_string(*stored, "state") == c.state;
}

// Both sign-in documents' locks, always taken in this order.
struct SignInLocks {
  store::PathLock session;
  store::PathLock pending;
  SignInLocks(const fs::path& session_path, const fs::path& pending_path)
      : session(session_path), pending(pending_path) {}
};

struct SignInPaths {
  fs::path session;
  fs::path pending;
};

Result<SignInPaths> sign_in_paths(const app::App& app) {
  TRY(auto session, store::session_path(app));
  TRY(auto pending, store::pending_auth_state_path(app));
  return SignInPaths{std::move(session), std::move(pending)};
}

}  // namespace

Result<Json> auth_start_embedded_login(app::App& app, const Json& payload) {
  const auto auth_url = store::value_as_string(payload, "url");
  if (!auth_url) return err("Missing auth URL.");
  TRY_VOID(store::capture_pending_auth_state(app, *auth_url));
  TRY_VOID(store::open_url_in_system_browser(*auth_url));
  return Json{{"ok", true}};
}

Result<Json> auth_exchange_code(app::App& app, const Json& payload) {
  const auto callback_url = store::value_as_string(payload, "callbackUrl");
  if (!callback_url) return err("Missing callback URL for auth exchange.");
  auto parsed = url::parse(*callback_url);
  if (!parsed.ok()) return err("Invalid callback URL: " + parsed.error());
  if (parsed->scheme != "velkor" && parsed->scheme != "velkor-dev") {
    return err("Desktop auth callback must use the velkor:// or velkor-dev:// scheme.");
  }
  const Callback callback = read_callback_query(parsed->query);
  if (!callback.state) return err("Missing state in desktop auth callback.");
  if (!callback.token) return err("Missing token in desktop auth callback.");

  TRY(auto paths, sign_in_paths(app));
  const SignInLocks locks(paths.session, paths.pending);
  TRY(auto stored, store::read_json(paths.session));
  if (is_repeated_delivery(stored, callback)) {
    TRY_VOID(store::clear_pending_auth_state(app));
    app.emit(std::string(kSessionEvent), *stored);
    return std::move(*stored);
  }

  TRY(auto pending, store::read_pending_auth_state(app));
  if (!pending) return err("No pending desktop auth state was found. Start sign-in from the desktop app again.");
  if (*pending != *callback.state) return err("Desktop auth state mismatch. Start sign-in from the desktop app again.");

  Json session = session_document(callback);
  TRY_VOID(store::write_json(paths.session, session));
  TRY_VOID(store::clear_pending_auth_state(app));
  app.emit(std::string(kSessionEvent), session);
  return session;
}

Result<Json> auth_update_session_token(app::App& app, const Json& payload) {
  const auto token = store::value_as_string(payload, "token");
  if (!token) return err("Missing token.");

  TRY(auto paths, sign_in_paths(app));
  const SignInLocks locks(paths.session, paths.pending);
  std::error_code ec;
  if (!fs::exists(paths.session, ec)) return err("Session path does not exist.");
  TRY(auto stored, store::read_json(paths.session));
  if (!stored) return err("Session does not exist on disk.");
  Json session = stored->is_null() ? Json::object() : std::move(*stored);
  // Only an object can take the new tokens; anything else is left as it is rather than lost.
  if (!session.is_object()) return err("Session document is not a JSON object.");

  session["accessToken"] = *token;
  if (const auto refresh = store::value_as_string(payload, "refreshToken"); refresh && !is_blank(*refresh)) {
    session["refreshToken"] = *refresh;
  }
  if (const Json* expires = json_member(payload, "refreshTokenExpiresAt");
      expires != nullptr && expires->is_number_integer()) {
    if (expires->is_number_unsigned()) {
      const auto value = expires->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(INT64_MAX))
        session["refreshTokenExpiresAt"] = static_cast<std::int64_t>(value);
    } else {
      session["refreshTokenExpiresAt"] = expires->get<std::int64_t>();
    }
  }
  TRY_VOID(store::write_json(paths.session, session));
  app.emit(std::string(kSessionEvent), session);
  return session;
}

Result<Json> auth_sign_out(app::App& app, const Json&) {
  TRY(auto paths, sign_in_paths(app));
  const SignInLocks locks(paths.session, paths.pending);
  std::error_code ec;
  if (fs::exists(paths.session, ec)) fs::remove(paths.session, ec);  // a failure is ignored
  TRY_VOID(store::clear_pending_auth_state(app));
  return Json{{"ok", true}};
}

}  // namespace velkor::router
