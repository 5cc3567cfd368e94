// How the GTK shell's windows meet an X desktop with or without a compositor. An opaque window
// (the main one) shows the theme's window background wherever its page draws nothing. A
// transparent window (a Screen Control overlay) is transparent while a compositor blends it; with
// none, X shows its clear pixels as black, so it keeps only what its configuration names: all of
// itself on the theme's background, its border strips, or the pixels its page draws (an X shape
// cut from a snapshot of the view). The shape follows the compositor's coming and going, the
// window's size, and the page's loads and maps.
// Thread-safety: main thread only (GTK and WebKit).
#pragma once

#include <string>

#include "app/window_shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velkor::window {

// Keeps the window's surface right for the desktop from now on: the view's background for an
// opaque window; for a transparent one, its background and shape whenever the compositor, the
// window's size or its page changes. Call once the view is in the window, before it loads.
// Whatever it attaches goes with the window.
void attach_window_style(GtkWidget* window, WebKitWebView* view, const app::WindowConfig& config);

// Call right before showing a hidden overlay (a transparent window with `overlay` set): on a
// composited X screen it makes sure the compositor takes the window for the clear one it is and
// draws it no shadow. Anything else is left alone.
void before_overlay_shown(GtkWidget* window);

}  // namespace velkor::window
