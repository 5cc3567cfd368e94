/*
 * Carries out an agent's window requests and program launches against the desktop platform. Focus,
 * close and minimise share one path: the JSON arguments are resolved to an application name and
 * perhaps a window number, the input policy judges the name, a fresh window list gives the
 * candidates, and the platform acts on their numbers. A launch skips that resolution, starts the
 * program itself and then watches the window list with the same matching rule. Refusals by the
 * policy come back as errors, while close and minimise report a missing window as an ordinary
 * answer with ok false.
 */
#include "desktop/window_control.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

#include "common/text.h"
#include "desktop/desktop_texts.h"
#include "desktop/input_policy.h"
#include "desktop/window_list.h"
#include "os/process.h"

namespace velkor::desktop {
namespace {

constexpr std::string_view kNameKeys[] = {"processName", "process", "app", "name", "title", "titleContains"};
constexpr std::string_view kLaunchKeys[] = {"app", "name", "path"};
constexpr std::string_view kIdKeys[] = {"id", "windowId", "hwnd"};

// The pointer refers into args and lasts only as long as that object; a missing key and a value
// that is not a string both give null.
const std::string* string_member(const Json& args, std::string_view key) {
  const Json* value = json_member(args, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::string text_of(const Json& window, std::string_view key) {
  const std::string* value = string_member(window, key);
  return value != nullptr ? *value : std::string();
}

// The display's window number behind a listed window's id ("x11:0x2a").
std::optional<std::uint64_t> window_number(const Json& window) {
  const std::string id = text_of(window, "id");
  constexpr std::string_view kPrefix = "x11:0x";
  if (id.size() <= kPrefix.size() || id.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::uint64_t number = 0;
  const char* begin = id.data() + kPrefix.size();
  const char* end = id.data() + id.size();
  const auto [at, error] = std::from_chars(begin, end, number, 16);
  // The digits must run to the very end: "x11:0x2a" gives 42, while "x11:0x2g" stops at the g and
  // gives none.
  if (error != std::errc() || at != end) return std::nullopt;
  return number;
}

// A listed window with its display number.
struct Listed {
  std::uint64_t number = 0;
  Json window;
};

// Windows whose id does not parse are dropped, since without a number the platform cannot be asked
// to act on them. The order of the list is kept, and callers rely on it to find the frontmost
// window.
Result<std::vector<Listed>> listed_windows(DesktopPlatform& platform) {
  TRY(std::vector<Json> objects, list_windows_json(platform));
  std::vector<Listed> out;
  for (auto& object : objects) {
    if (const auto number = window_number(object)) out.push_back(Listed{*number, std::move(object)});
  }
  return out;
}

// The listed windows of the application, front to back.
std::vector<const Listed*> windows_of(const std::vector<Listed>& listed, const std::string& name) {
  std::vector<const Listed*> out;
  for (const auto& entry : listed) {
    if (window_matches_focus_request(entry.window, "", name)) out.push_back(&entry);
  }
  return out;
}

const Listed* find_number(const std::vector<Listed>& listed, std::uint64_t number) {
  for (const auto& entry : listed) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

bool names_host(std::string_view name) { return ascii_lower(name).find(texts::kHostNameMark) != std::string::npos; }

Json answer(bool ok, std::string output) { return Json{{"ok", ok}, {"output", std::move(output)}}; }

Json no_window(const std::string& name) {
  return answer(false, std::string(texts::kNoWindowPrefix) + name + std::string(texts::kNoWindowSuffix));
}

Result<void> check_policy(std::string_view name) {
  if (auto refused = authorize_named_application(name)) return err(refused->message);
  return ok();
}

Json focus_answer(bool verified, const std::string& name) {
  return Json{{"foregroundVerified", verified},
              {"ok", verified},
              {"output", verified ? std::string(texts::kActivatedPrefix) + name + "."
                                  : std::string(texts::kActivateFailedPrefix) + name + "."},
              {"strategy", texts::kFocusStrategy}};
}

// Polls the active window until it is one of the wanted windows or the wait is over.
bool becomes_active(DesktopPlatform& platform, const std::vector<std::uint64_t>& wanted) {
  const auto deadline = platform.now() + kFocusVerifyWait;
  while (true) {
    // Asked at least once, before the deadline is looked at. A failed query or no active window
    // just means not yet; with a 500 ms wait and 25 ms between looks there are about 20 rounds.
    const auto active = platform.active_window();
    if (active.ok() && active->has_value() && std::find(wanted.begin(), wanted.end(), **active) != wanted.end()) {
      return true;
    }
    if (platform.now() >= deadline) return false;
    platform.sleep_for(kFocusVerifyPoll);
  }
}

// The id text of a matched window: "windowId", else "id", else "hwnd" (a string, or a number
// written "hwnd:{hex}").
std::optional<std::string> launched_window_id(const Json& window) {
  for (const auto key : {"windowId", "id", "hwnd"}) {
    if (const std::string* text = string_member(window, key)) return *text;
  }
  const Json* hwnd = json_member(window, "hwnd");
  if (hwnd != nullptr && hwnd->is_number_unsigned()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hwnd->get<std::uint64_t>()));
    return std::string("hwnd:") + hex;
  }
  return std::nullopt;
}

std::string launch_failed(const std::string& target) {
  return std::string(texts::kLaunchFailedPrefix) + target + std::string(texts::kLaunchFailedSuffix);
}

}  // namespace

// Blanks go first, so that a trailing one cannot hide the ".exe", and lower-casing precedes the
// suffix test, so that ".EXE" is cut too: " C:\Apps\Foo.EXE " becomes "foo". Only one suffix is
// removed.
std::string normalized_process_token(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  const auto separator = trimmed.find_last_of("/\\");
  const std::string_view last = separator == std::string_view::npos ? trimmed : trimmed.substr(separator + 1);
  std::string token = ascii_lower(last);
  constexpr std::string_view kExe = ".exe";
  if (token.size() >= kExe.size() && token.compare(token.size() - kExe.size(), kExe.size(), kExe) == 0) {
    token.resize(token.size() - kExe.size());
  }
  return token;
}

bool window_matches_focus_request(const Json& window, std::string_view title, std::string_view process) {
  const std::string wanted_title = ascii_lower(trim_unicode(title));
  if (!wanted_title.empty() && ascii_lower(text_of(window, "title")).find(wanted_title) == std::string::npos) {
    return false;
  }
  const std::string_view wanted_process = trim_unicode(process);
  if (wanted_process.empty()) return true;
  const std::string window_process = ascii_lower(trim_unicode(text_of(window, "processName")));
  if (window_process.empty()) return false;
  const std::string requested = ascii_lower(wanted_process);
  if (window_process == requested) return true;
  const std::string window_token = normalized_process_token(window_process);
  const std::string requested_token = normalized_process_token(requested);
  // Containment runs one way: a request for "/usr/bin/fire" has the token "fire" and fits a window
  // of "firefox", but a request for "firefox" does not fit a window of "fire".
  return window_token == requested_token || window_token.find(requested_token) != std::string::npos;
}

std::optional<WindowApp> resolve_window_app(DesktopPlatform& platform, const Json& args) {
  for (const auto key : kNameKeys) {
    const std::string* value = string_member(args, key);
    if (value == nullptr) continue;
    // A name is taken at its word without looking at the window list, so the window number stays
    // empty and the callers search by name.
    if (!is_blank(*value)) return WindowApp{*value, std::nullopt};
    break;  // a blank name ends the search: only a window id may name the application now
  }
  const std::string* id = string_member(args, "windowId");
  if (id == nullptr) id = string_member(args, "window_id");
  if (id == nullptr) return std::nullopt;
  auto listed = listed_windows(platform);
  if (!listed.ok()) return std::nullopt;
  for (const auto& entry : *listed) {
    const bool named = std::any_of(std::begin(kIdKeys), std::end(kIdKeys), [&](std::string_view key) {
      const std::string* value = string_member(entry.window, key);
      return value != nullptr && *value == *id;
    });
    if (!named) continue;
    for (const auto key : {"processName", "title"}) {
      const std::string* value = string_member(entry.window, key);
      // The name is needed even though the number identifies the window, because the policy judges
      // names; a window with neither name is passed over.
      if (value != nullptr && !is_blank(*value)) return WindowApp{*value, entry.number};
    }
  }
  return std::nullopt;
}

Result<Json> focus_desktop_window(DesktopPlatform& platform, const Json& args) {
  const auto app = resolve_window_app(platform, args);
  if (!app || app->name.empty()) return err(std::string(texts::kFocusRequiresKey));
  TRY_VOID(check_policy(app->name));
  const auto failed = [&](const std::string& cause) {
    return err(std::string(texts::kFocusFailedPrefix) + app->name + ": " + cause);
  };
  auto listed = listed_windows(platform);
  if (!listed.ok()) return failed(listed.error());
  std::vector<std::uint64_t> wanted;
  // The window named by id goes in first, so that front() below is that window; the duplicate test
  // keeps the application's own listing from adding it again.
  if (app->window) wanted.push_back(*app->window);
  for (const Listed* entry : windows_of(*listed, app->name)) {
    if (std::find(wanted.begin(), wanted.end(), entry->number) == wanted.end()) wanted.push_back(entry->number);
  }
  // The named window, else the frontmost of the application.
  if (wanted.empty()) return focus_answer(false, app->name);
  // Only the first window is activated, but any of the wanted windows becoming active counts as
  // success, as the application may bring up another one.
  if (auto activated = platform.activate_window(wanted.front()); !activated.ok()) return failed(activated.error());
  return focus_answer(becomes_active(platform, wanted), app->name);
}

Result<Json> close_desktop_window(DesktopPlatform& platform, const Json& args) {
  const auto app = resolve_window_app(platform, args);
  if (!app || app->name.empty()) return answer(false, std::string(texts::kCloseRequiresKey));
  TRY_VOID(check_policy(app->name));
  const auto protect = [&] {
    (void)minimize_desktop_window(platform, args);
    return answer(true, std::string(texts::kHostWindowProtected));
  };
  if (names_host(app->name)) return protect();
  auto listed = listed_windows(platform);
  if (!listed.ok()) return no_window(app->name);
  // This list is newer than the one that resolved the id: if that window has gone from it, the
  // search falls back to the frontmost window matching the name. The target points into the list,
  // which must outlive it.
  const Listed* target = app->window ? find_number(*listed, *app->window) : nullptr;
  if (target == nullptr) {
    const auto matches = windows_of(*listed, app->name);
    if (!matches.empty()) target = matches.front();
  }
  if (target == nullptr) return no_window(app->name);
  // A short name can match the host's own window through its process token ("velk"): the window
  // itself decides too.
  if (names_host(text_of(target->window, "processName"))) return protect();
  if (!platform.close_window(target->number).ok()) return no_window(app->name);
  return answer(true, std::string(texts::kCloseRequested));
}

Result<Json> minimize_desktop_window(DesktopPlatform& platform, const Json& args) {
  const auto app = resolve_window_app(platform, args);
  if (!app || app->name.empty()) return answer(false, std::string(texts::kMinimizeRequiresKey));
  TRY_VOID(check_policy(app->name));
  auto listed = listed_windows(platform);
  if (!listed.ok()) return no_window(app->name);
  std::vector<std::uint64_t> targets;
  if (app->window) targets.push_back(*app->window);
  for (const Listed* entry : windows_of(*listed, app->name)) {
    if (std::find(targets.begin(), targets.end(), entry->number) == targets.end()) targets.push_back(entry->number);
  }
  bool any = false;
  // The call stands left of the ||, so each window is asked even after an earlier one succeeded;
  // with the operands swapped, the first success would skip the rest. One success is enough for a
  // positive answer, and an empty target list gives none.
  for (const auto number : targets) any = platform.minimize_window(number).ok() || any;
  if (!any) return no_window(app->name);
  return answer(true, std::string(texts::kMinimized));
}

Result<Json> launch_desktop_app(DesktopPlatform& platform, const Json& args) {
  std::string target;
  for (const auto key : kLaunchKeys) {
    if (const std::string* value = string_member(args, key)) {
      // The first key holding a string wins even when it is blank: with a blank "app" and a filled
      // "path" the launch is refused, not started from the path.
      target = *value;
      break;
    }
  }
  if (is_blank(target)) return err(std::string(texts::kLaunchRequiresTarget));
  // The policy sees the bare token, so "/usr/bin/Foo" and "foo" are judged alike.
  TRY_VOID(check_policy(normalized_process_token(target)));

  auto started = os::spawn_in_new_session({target});
  if (const auto* failure = std::get_if<os::StartFailure>(&started)) {
    if (failure->exec_failed) return err(launch_failed(target));
    return err(std::string(texts::kLaunchStartFailedPrefix) + target + ": " + failure->text);
  }
  const auto exit = std::get<os::SessionChild>(started).exit;

  std::optional<std::string> window_id;
  const auto deadline = platform.now() + kLaunchWindowWait;
  while (platform.now() < deadline) {
    // Looked at in every round, so a program that fails early ends the wait at once. With a 3000
    // ms limit and 75 ms pauses there are at most about 40 rounds.
    if (exit->failed()) return err(launch_failed(target));
    // The program runs already: a listing that fails now must not invite a second start.
    auto listed = list_windows_json(platform);
    if (!listed.ok()) break;
    // Any listed window that fits the target counts, including one that was open before the start;
    // as the list runs front to back, the frontmost is taken.
    const auto match = std::find_if(listed->begin(), listed->end(), [&](const Json& window) {
      return window_matches_focus_request(window, "", target);
    });
    if (match != listed->end()) {
      window_id = launched_window_id(*match);
      break;
    }
    platform.sleep_for(kLaunchWindowPoll);
  }
  // The program may fail after the last look in the loop, or a failed listing may have ended the
  // loop early. A window that was found outweighs a failure.
  if (!window_id && exit->failed()) return err(launch_failed(target));

  const std::string output =
      window_id
          ? std::string(texts::kLaunchedPrefix) + target + std::string(texts::kLaunchedResolved) + *window_id + "."
          : std::string(texts::kLaunchedPrefix) + target + std::string(texts::kLaunchedOpening);
  return Json{
      {"app", target}, {"ok", true}, {"output", output}, {"windowId", window_id ? Json(*window_id) : Json(nullptr)}};
}

}  // namespace velkor::desktop
