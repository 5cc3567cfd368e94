// The ZizuDI backend's acts: one action under the lease and the policy, injected through the
// input session, then a settled observation.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/desktop_texts.h"
#include "desktop/input_policy.h"
#include "desktop/key_names.h"
#include "desktop/zizudi_backend.h"
#include "desktop/zizudi_write.h"

namespace velkor::desktop {
namespace {

// Lets the screen show the input before the follow-up observation captures it.
constexpr std::chrono::milliseconds kSettle{40};
// After every click, so two clicks read as a double click and not as one.
constexpr std::chrono::milliseconds kAfterClick{65};
// Upper bound of the clamp in inject: a requested count of 7 is injected as 3 clicks.
constexpr std::uint8_t kMaxClicks = 3;

// Merges several lambdas into one callable by inheriting each one's call operator, so std::visit
// picks the branch by overload resolution. A lambda naming the exact type wins over the generic
// one, which therefore catches just the alternatives that have no branch of their own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

DesktopError facility_error(std::string text) { return backend_unavailable(std::move(text)); }

// An absent name equals neither string, so a missing button and an unrecognised one both fall
// through to the left button.
PointerButton button_of(const std::optional<std::string>& name) {
  if (name == "right") return PointerButton::kRight;
  if (name == "middle") return PointerButton::kMiddle;
  return PointerButton::kLeft;
}

// The sum is formed in 64 bits, where two 32-bit values cannot overflow, and is then pinned to the
// 32-bit range: 2147483647 + 10 stays 2147483647 instead of wrapping to a negative coordinate.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The shortest form that reads back as the same number, without a fraction when whole.
std::string offset_text(double v) {
  std::string text = number_text(v);
  // Cuts just a literal ".0" ending: "12.0" becomes "12", while "12.5" is left as it is.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

}  // namespace

// What an action has pressed and not released yet, in pressing order.
struct ZizuDiBackend::Held {
  explicit Held(InputSession& session) : session(session) {}
  InputSession& session;
  std::vector<std::variant<DesktopKey, PointerButton>> pressed;

  Result<void> press(const std::variant<DesktopKey, PointerButton>& what) {
    auto done = send(what, PressDirection::kPress);
    // Recorded only once the press succeeded, so release_all never sends a release for something
    // that did not go down.
    if (done.ok()) pressed.push_back(what);
    return done;
  }
  // Released or not, the last one pressed: a failed release stays held, so the cleanup tries again.
  Result<void> release_last() {
    // Needs a non-empty list, since back() on an empty vector is undefined; callers run it right
    // after a successful press or inside a loop that tests for empty.
    auto done = send(pressed.back(), PressDirection::kRelease);
    if (done.ok()) pressed.pop_back();
    return done;
  }
  // After a failure: everything still held, in reverse order, errors ignored.
  void release_all() {
    while (!pressed.empty()) {
      (void)send(pressed.back(), PressDirection::kRelease);
      // Popped whatever the send returned; otherwise a release that keeps failing would make this
      // loop endless.
      pressed.pop_back();
    }
  }
  // A key pressed on purpose (a key state "down") is no longer the action's to release.
  void keep() { pressed.clear(); }

 private:
  Result<void> send(const std::variant<DesktopKey, PointerButton>& what, PressDirection direction) {
    if (const auto* key = std::get_if<DesktopKey>(&what)) return session.key(*key, direction);
    return session.button(std::get<PointerButton>(what), direction);
  }
};

// Opens the input session on first use and keeps it for later actions. A failed open leaves
// session_ empty, so the next call tries again. The caller must hold session_mu_, and the returned
// pointer stays owned by session_.
DesktopResult<InputSession*> ZizuDiBackend::session_locked() {
  if (!session_) {
    auto opened = platform_->open_input_session();
    if (!opened.ok()) return input_session_error(opened.error());
    session_ = std::move(opened).value();
  }
  return session_.get();
}

// Takes session_mu_ itself, so it must not be called from code already holding that lock; inject
// runs under it and calls the session's own warp_pointer instead. A session that cannot open and a
// warp that fails end in the same error text, differing only in the cause.
Result<void> ZizuDiBackend::warp_pointer(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(session_mu_);
  auto session = session_locked();
  std::string cause;
  if (session.ok()) {
    auto warped = session.value()->warp_pointer(x, y);
    if (warped.ok()) return ok();
    cause = warped.error();
  } else {
    cause = session.error().message;
  }
  return err(std::string(texts::kWarpFailedPrefix) + std::to_string(x) + ", " + std::to_string(y) + "): " + cause);
}

DesktopResult<std::string> ZizuDiBackend::execute_physical(const DesktopAction& action) {
  // Held for the whole injection, pauses between clicks included, so the presses and releases of
  // two actions cannot interleave on the shared session.
  std::lock_guard lock(session_mu_);
  auto session = session_locked();
  if (!session.ok()) return std::move(session).error();
  // Lives here and not in inject, so that one cleanup covers every early error return in there.
  Held held(*session.value());
  auto output = inject(*session.value(), action, held);
  // Nothing an action pressed stays down after a failure: a stuck modifier or button would break
  // the user's desktop.
  if (!output.ok()) held.release_all();
  return output;
}

// Turns one action into session calls and returns at the first failure, leaving whatever is still
// down in held for execute_physical to release. Scrolling, typing and pointer moves press nothing
// through held. Must run with session_mu_ held.
DesktopResult<std::string> ZizuDiBackend::inject(InputSession& session, const DesktopAction& action, Held& held) {
  using A = DesktopAction;
  return std::visit(
      Overloaded{
          [&](const A::Scroll& scroll) -> DesktopResult<std::string> {
            if (scroll.target) return not_supported(std::string(texts::kSemanticScrollTarget));
            // A missing axis counts as 0, and an axis that rounds to 0 sends nothing; with both at
            // 0 the action still succeeds. Vertical goes first and is not undone if horizontal
            // then fails.
            const std::int32_t vertical = round_pixel(scroll.vertical.value_or(0));
            const std::int32_t horizontal = round_pixel(scroll.horizontal.value_or(0));
            if (vertical != 0) {
              if (auto done = session.scroll(ScrollAxis::kVertical, vertical); !done.ok()) {
                return facility_error(done.error());
              }
            }
            if (horizontal != 0) {
              if (auto done = session.scroll(ScrollAxis::kHorizontal, horizontal); !done.ok()) {
                return facility_error(done.error());
              }
            }
            return std::string(texts::kScrollInjected);
          },
          [&](const A::Click& click) -> DesktopResult<std::string> {
            if (click.target) return not_supported(std::string(texts::kSemanticClickTarget));
            // Without a point the click lands wherever the pointer already is.
            if (click.point) {
              const std::int32_t x = round_pixel(click.point->x);
              const std::int32_t y = round_pixel(click.point->y);
              (void)session.warp_pointer(x, y);  // the absolute move below places the pointer anyway
              if (auto done = session.move_pointer(x, y); !done.ok()) return facility_error(done.error());
            }
            const PointerButton button = button_of(click.button);
            // A missing count means one click, and an explicit 0 is raised to 1, so the action
            // never succeeds without clicking.
            const std::uint8_t count = std::clamp<std::uint8_t>(click.count.value_or(1), 1, kMaxClicks);
            for (std::uint8_t i = 0; i < count; ++i) {
              if (auto done = held.press(button); !done.ok()) return facility_error(done.error());
              if (auto done = held.release_last(); !done.ok()) return facility_error(done.error());
              // The pause follows the last click too: three clicks spend 195 ms here with the
              // session lock held.
              platform_->sleep_for(kAfterClick);
            }
            return std::string(texts::kClickInjected);
          },
          [&](const A::TypeText& type) -> DesktopResult<std::string> {
            if (auto done = session.type_text(type.text); !done.ok()) return facility_error(done.error());
            return std::string(texts::kTextTyped);
          },
          [&](const A::KeyChord& chord) -> DesktopResult<std::string> {
            std::vector<DesktopKey> keys;
            // Every name is parsed before the first press, so an unknown key at the end of the
            // chord refuses it with nothing injected.
            for (const auto& name : chord.keys) {
              auto key = parse_key_name(name);
              if (!key) return invalid_request(std::string(texts::kUnsupportedChordKey));
              keys.push_back(*key);
            }
            if (keys.empty()) return invalid_request(std::string(texts::kUnsupportedChordKey));
            for (const auto& key : keys) {
              if (auto done = held.press(key); !done.ok()) return facility_error(done.error());
            }
            // Releases from the back of the list: keys pressed as A, B, C come up as C, B, A, so a
            // modifier listed first stays down until the keys after it are released.
            while (!held.pressed.empty()) {
              if (auto done = held.release_last(); !done.ok()) return facility_error(done.error());
            }
            std::string names;
            // Joins the names as the request spelled them, with "+" between: "ctrl" and "c" give
            // "ctrl+c".
            for (const auto& name : chord.keys) names += (names.empty() ? "" : "+") + name;
            return std::string(texts::kChordPressedPrefix) + names + ".";
          },
          [&](const A::KeyState& state) -> DesktopResult<std::string> {
            auto key = parse_key_name(state.key);
            if (!key) return invalid_request(std::string(texts::kUnsupportedStateKey));
            // A state matching neither list leaves both flags false, and the key is then tapped:
            // pressed and released at once.
            const bool down = state.state == "down" || state.state == "press" || state.state == "pressed";
            const bool up = state.state == "up" || state.state == "release" || state.state == "released";
            if (up) {
              // Sent directly to the session because the key was put down by an earlier action, so
              // this action's held list knows nothing of it.
              if (auto done = session.key(*key, PressDirection::kRelease); !done.ok()) {
                return facility_error(done.error());
              }
              return std::string(texts::kKeyStateInjected);
            }
            if (auto done = held.press(*key); !done.ok()) return facility_error(done.error());
            if (down) {
              held.keep();  // asked for: the key stays down until a later "up"
            } else if (auto done = held.release_last(); !done.ok()) {
              return facility_error(done.error());
            }
            return std::string(texts::kKeyStateInjected);
          },
          [&](const A::RelativePointer& move) -> DesktopResult<std::string> {
            const std::int32_t dx = round_pixel(move.dx);
            const std::int32_t dy = round_pixel(move.dy);
            // With a readable position the offset becomes an absolute target: from x = 100, a dx
            // of -30 moves to 70. When the position cannot be read, the offset itself is sent as a
            // relative move.
            auto position = platform_->pointer_position();
            if (position.ok()) {
              const std::int32_t x = saturating_add(round_pixel(position->x), dx);
              const std::int32_t y = saturating_add(round_pixel(position->y), dy);
              (void)session.warp_pointer(x, y);
              if (auto done = session.move_pointer(x, y); !done.ok()) return facility_error(done.error());
            } else if (auto done = session.move_pointer_relative(dx, dy); !done.ok()) {
              return facility_error(done.error());
            }
            // Reports the offsets as requested, before rounding, so a fractional dx shows its
            // fraction here.
            return std::string(texts::kPointerMovedPrefix) + offset_text(move.dx) + "," + offset_text(move.dy) + ".";
          },
          // invoke, setValue, toggle, select, expand, collapse: no element tree to act on.
          [&](const auto&) -> DesktopResult<std::string> { return not_supported(std::string(texts::kSemanticAction)); },
      },
      action.variant);
}

// Chooses the point the policy is asked about and returns its refusal, or nothing when the action
// may go ahead. It injects nothing, and both execute and transaction call it right before
// execute_physical.
std::optional<DesktopError> ZizuDiBackend::authorize(const DesktopAction& action) {
  std::optional<DesktopPlatform::Point> point;
  if (const auto* click = std::get_if<DesktopAction::Click>(&action.variant); click && click->point) {
    // Rounded exactly as inject rounds it, so the pixel checked is the pixel clicked.
    point = DesktopPlatform::Point{static_cast<double>(round_pixel(click->point->x)),
                                   static_cast<double>(round_pixel(click->point->y))};
  } else if (std::holds_alternative<DesktopAction::Scroll>(action.variant)) {
    // A wheel reaches the window under the pointer; unreadable, only the foreground is checked.
    if (auto position = platform_->pointer_position(); position.ok()) point = *position;
  }
  return authorize_desktop_input(*platform_, point);
}

DesktopResult<ActionResult> ZizuDiBackend::execute(ActionRequest request) {
  // The lease lasts until this function returns, so it covers the check, the input, the settling
  // pause and the observation.
  const DesktopLeaseGuard lease = arbiter_.acquire(request.owner_worker_id);
  // Checked after the lease is acquired, so time spent waiting for it cannot make the decision
  // stale.
  if (auto refused = authorize(request.action)) return std::move(*refused);
  auto output = execute_physical(request.action);
  // Failed input returns before the pause and the observation; session_mu_ was already released
  // when execute_physical returned.
  if (!output.ok()) return std::move(output).error();
  platform_->sleep_for(kSettle);
  auto observed = observe_visual(request.observed_clock);
  // The input is made: a failed look afterwards must not read as a failure worth retrying.
  if (!observed.ok())
    return ActionResult{true, std::move(output).value(), std::nullopt, std::nullopt, observed.error().payload()};
  DesktopObservation& observation = observed.value();
  return ActionResult{true, std::move(output).value(), observation.clock, std::move(observation.delta), std::nullopt};
}

}  // namespace velkor::desktop
