// The "tarn-widget" scheme: a fixed, empty sandbox page that the front end frames and then hands
// a widget's HTML by message, so that such HTML never runs in the application's own origin.
// Every request gets the same response. Thread-safety: stateless; safe from any thread.
#pragma once

#include "app/window_shell.h"

namespace velkor::shell {

// The policy the widget page and whatever it renders run under. The page repeats it in a meta
// element without its first directive, which a meta element may not carry.
inline constexpr const char* kWidgetSandboxDirective = "sandbox allow-scripts";
inline constexpr const char* kWidgetContentPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline' data:; "
    "img-src data: blob:; font-src data:; connect-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'; object-src 'none'";

// Status 200, "Content-Type", "Content-Security-Policy" (the sandbox directive, then the policy)
// and "Cache-Control: no-store", and the page; the request is not looked at.
app::SchemeResponse serve_widget_page(const app::SchemeRequest& request);

}  // namespace velkor::shell
