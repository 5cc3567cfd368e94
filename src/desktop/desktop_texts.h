// The fixed texts of desktop control, in one place so every backend, bridge and test uses the
// same bytes. The product's wording is kept, with this host's platform named "Linux" and every
// pointer to a privacy settings pane replaced by the one thing that matters here: an X11 display.
// Thread-safety: constants only.
#pragma once

#include <string_view>

#include "x11/x11_display.h"

namespace velkor::desktop::texts {

// The platform both capability sets report, as "system.getPlatform" answers.
inline constexpr std::string_view kPlatform = "linux";

// Said wherever a capture or input failure would otherwise send the user to a settings pane.
inline constexpr std::string_view kNeedsX11Display =
    "Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland.";

// Causes of a missing display, as the X11 platform reports them (the display layer owns them).
inline constexpr std::string_view kNoDisplaySet = x11::kX11NoDisplaySet;
inline constexpr std::string_view kWaylandWithoutDisplay = x11::kX11WaylandWithoutDisplay;
inline constexpr std::string_view kCannotOpenDisplayPrefix = x11::kX11CannotOpenDisplayPrefix;

// Runtime and health.
inline constexpr std::string_view kRuntimeNotStarted = "Desktop runtime is not started.";
inline constexpr std::string_view kLegacyHealth =
    "Compatibility screenshot/input backend is active. Screen Control is the primary runtime.";
inline constexpr std::string_view kZizuDiHealth =
    "Screen Control for Linux is beta and guarded behind X11/runtime validation. It does not claim Windows parity.";
inline constexpr std::string_view kAdministratorRelaunch = "Administrator relaunch is only available on Windows.";

// Command bridge (each prefix is followed by the name or the reader's error).
inline constexpr std::string_view kUnsupportedCommand = "Unsupported ZizuDI command: ";
inline constexpr std::string_view kInvalidRequest = "Invalid ZizuDI request: ";
inline constexpr std::string_view kSerializeResponse = "Failed to serialize ZizuDI response: ";
inline constexpr std::string_view kSerializeCapabilities = "Failed to serialize ZizuDI capabilities: ";
inline constexpr std::string_view kSerializeHealth = "Failed to serialize ZizuDI health: ";

// The legacy backend's refusals.
inline constexpr std::string_view kLegacyObserve = "desktop.observe is not available on the legacy screenshot backend.";
inline constexpr std::string_view kLegacyQuery = "desktop.query requires the ZizuDI semantic graph backend.";
inline constexpr std::string_view kLegacyInspect = "desktop.inspect requires the ZizuDI semantic graph backend.";
inline constexpr std::string_view kLegacyCrop =
    "desktop.crop is not available until the ZizuDI capture backend is implemented.";
inline constexpr std::string_view kLegacyExecute = "desktop.act requires the ZizuDI action backend.";
inline constexpr std::string_view kLegacyTransaction = "desktop.transaction requires the ZizuDI transaction backend.";
inline constexpr std::string_view kLegacyWatch = "desktop.watch requires the ZizuDI event backend.";

// The ZizuDI backend: capture side. A capture error reads prefix + cause + suffix.
inline constexpr std::string_view kCaptureFailedPrefix = "Linux screen capture failed: ";
inline constexpr std::string_view kCaptureFailedSuffix =
    ". Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland.";
inline constexpr std::string_view kNoMonitors =
    "No Linux monitors are available for capture. Desktop control needs an X11 display: run the host in an X11 "
    "session, or set DISPLAY for XWayland.";
inline constexpr std::string_view kEncodeFailedPrefix = "Failed to encode Linux screenshot: ";
inline constexpr std::string_view kSemanticCropTarget =
    "Linux semantic target cropping requires Accessibility API integration.";
inline constexpr std::string_view kSemanticQuery =
    "Linux semantic queries require Accessibility API integration; use visual grounding.";
inline constexpr std::string_view kSemanticInspect =
    "Linux semantic inspection requires Accessibility API integration; use visual grounding.";
// "Window {id} is no longer available; ..." and "Window {id} is minimized; ...".
inline constexpr std::string_view kWindowGoneSuffix = " is no longer available; observe windows again.";
inline constexpr std::string_view kWindowMinimizedSuffix = " is minimized; restore/focus it before capture.";

// The ZizuDI backend: input side. An input session error reads prefix + cause + suffix.
inline constexpr std::string_view kInputInitPrefix = "Could not initialize Linux input simulation: ";
inline constexpr std::string_view kInputInitSuffix =
    ". Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland.";
inline constexpr std::string_view kSemanticAction = "This action requires visual coordinate control on Linux.";
inline constexpr std::string_view kSemanticScrollTarget = "Linux semantic scroll targets are not available yet.";
inline constexpr std::string_view kSemanticClickTarget =
    "Linux semantic click targets are not available yet; provide physical coordinates.";
inline constexpr std::string_view kUnsupportedChordKey = "Linux key chord contains an unsupported key name.";
inline constexpr std::string_view kUnsupportedStateKey = "Linux key state contains an unsupported key.";
inline constexpr std::string_view kScrollInjected = "Physical scroll injected through Linux input backend.";
inline constexpr std::string_view kClickInjected = "Physical click injected through the Linux XTEST input backend.";
inline constexpr std::string_view kTextTyped = "Text typed through Linux input backend.";
// "Pressed Linux key chord {names joined by +}."
inline constexpr std::string_view kChordPressedPrefix = "Pressed Linux key chord ";
inline constexpr std::string_view kKeyStateInjected = "Linux key state injected.";
// "Moved Linux pointer by {dx},{dy}."
inline constexpr std::string_view kPointerMovedPrefix = "Moved Linux pointer by ";
// "Failed to warp Linux mouse cursor to ({x}, {y}): {cause}"
inline constexpr std::string_view kWarpFailedPrefix = "Failed to warp Linux mouse cursor to (";

// The per-application input policy's refusals ("... to '{identity}' ...": prefix + identity + suffix).
inline constexpr std::string_view kPolicyUnidentifiedDeny =
    "Desktop input was blocked because the foreground app could not be identified while a per-app deny policy is "
    "active.";
inline constexpr std::string_view kPolicyUnidentifiedAllow =
    "Desktop input was blocked because the foreground app could not be identified while a per-app allow policy is "
    "active.";
inline constexpr std::string_view kPolicyDeniedPrefix = "Desktop input to '";
inline constexpr std::string_view kPolicyDeniedSuffix =
    "' is blocked by the per-app input policy. Review the deny list in Settings > Permissions.";
inline constexpr std::string_view kPolicyNotAllowedPrefix = "Desktop input to '";
inline constexpr std::string_view kPolicyNotAllowedSuffix =
    "' is not on the per-app allow policy. Add it in Settings > Permissions to allow input there.";

// The window list. A listing error reads prefix + cause + suffix.
inline constexpr std::string_view kWindowListFailedPrefix =
    "Enumerating Linux windows through the X11 display failed: ";
inline constexpr std::string_view kWindowListFailedSuffix =
    ". Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland.";

// Window control and launch ({} of the product's texts: prefix + name + suffix).
inline constexpr std::string_view kFocusRequiresKey =
    "desktop.input focus_window requires windowId, processName, title, or app.";
inline constexpr std::string_view kCloseRequiresKey =
    "desktop.input close_window requires windowId, processName, title, or app.";
inline constexpr std::string_view kMinimizeRequiresKey =
    "desktop.input minimize_window requires windowId, processName, title, or app.";
inline constexpr std::string_view kLaunchRequiresTarget = "desktop.input launch_app requires app, name, or path.";
inline constexpr std::string_view kFocusFailedPrefix = "Failed to focus application ";  // + name + ": " + cause
inline constexpr std::string_view kActivatedPrefix = "Activated and focused ";          // + name + "."
inline constexpr std::string_view kActivateFailedPrefix = "Failed to activate ";        // + name + "."
inline constexpr std::string_view kFocusStrategy = "ewmh_activate";
inline constexpr std::string_view kCloseRequested = "Requested window close on Linux.";
inline constexpr std::string_view kHostWindowProtected = "Velkor app window protected: minimized instead of closed.";
inline constexpr std::string_view kMinimized = "Minimized Linux window.";
inline constexpr std::string_view kNoWindowPrefix = "No window of ";  // + name + " is open."
inline constexpr std::string_view kNoWindowSuffix = " is open.";
inline constexpr std::string_view kLaunchFailedPrefix = "Failed to launch ";  // + target + " on Linux."
inline constexpr std::string_view kLaunchFailedSuffix = " on Linux.";
inline constexpr std::string_view kLaunchStartFailedPrefix =
    "Failed to launch application ";  // + target + ": " + cause
inline constexpr std::string_view kLaunchedPrefix = "Launched ";
inline constexpr std::string_view kLaunchedResolved = " on Linux and resolved window ";  // + id + "."
inline constexpr std::string_view kLaunchedOpening = " on Linux; its window is still opening.";
// The host's own process and window names hold this, in any letter case.
inline constexpr std::string_view kHostNameMark = "velkor";

// The plain screen captures ({} of the product's texts is the cause, or the monitor's position).
inline constexpr std::string_view kCaptureLogPrefix = "[Desktop] Capturing screen monitor ";
inline constexpr std::string_view kEnumerateMonitorsPrefix = "Failed to enumerate monitors: ";
inline constexpr std::string_view kNoMonitorFound = "No monitor found";
inline constexpr std::string_view kMonitorPrefix = "Monitor ";
inline constexpr std::string_view kMonitorNotFoundSuffix = " not found";
inline constexpr std::string_view kScreenCaptureFailedPrefix = "Screen capture failed: ";
inline constexpr std::string_view kFailedToCapturePrefix = "Failed to capture screen: ";
inline constexpr std::string_view kSaveScreenshotPrefix = "Failed to save screenshot: ";
inline constexpr std::string_view kPngEncodingFailedPrefix = "PNG encoding failed: ";
inline constexpr std::string_view kPngEncoderErrorPrefix = "PNG encoder error: ";
inline constexpr std::string_view kWorkerScreensFolder = "worker-screens";

// Display permissions: the platform they report and the settings program the requests open.
inline constexpr std::string_view kPrivacySettingsProgram = "gnome-control-center";
inline constexpr std::string_view kPrivacySettingsPanel = "privacy";

// Transactions: the shape check ({} is the limit), then the answers.
inline constexpr std::string_view kTransactionNoSteps = "desktop.transaction requires at least one step.";
inline constexpr std::string_view kTransactionTooManyStepsPrefix = "desktop.transaction supports at most ";
inline constexpr std::string_view kTransactionTooManyStepsSuffix = " steps.";
inline constexpr std::string_view kTransactionTimeoutPrefix = "desktop.transaction timeoutMs must be between 1 and ";
inline constexpr std::string_view kAwaitTimeoutPrefix = "desktop.transaction await timeoutMs must be between 1 and ";
inline constexpr std::string_view kTransactionCompleted = "Linux visual desktop transaction completed.";
inline constexpr std::string_view kTransactionStopped = "Linux desktop transaction stopped before unverified input.";
inline constexpr std::string_view kTransactionTimedOut = "Linux desktop transaction timed out.";
inline constexpr std::string_view kPredicateNotSatisfied = "Linux visual transaction predicate was not satisfied.";

// Events the bridge emits and the overlay windows it hides around a crop, in hiding order.
inline constexpr std::string_view kLiveDeltaEvent = "desktop.live.delta";
inline constexpr std::string_view kElevationRequiredEvent = "desktop:elevation:required";
inline constexpr std::string_view kHudWindow = "screen-control-hud";
inline constexpr std::string_view kVeilWindow = "screen-control-veil";

}  // namespace velkor::desktop::texts
