#include "window/gtk_window_style.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/window_shell.h"
#include "common/log.h"

namespace velkor::window {
namespace {

// The window's surface state, kept on the GtkWidget under this key until the window is destroyed.
constexpr const char* kSurfaceKey = "velkor-window-surface";
// A page may not have drawn anything yet when its snapshot is taken: tried again this often, this
// many times, before the window stays shaped to nothing.
constexpr guint kEmptySnapshotRetryMs = 200;
constexpr int kEmptySnapshotRetries = 50;

struct Surface {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool transparent = false;
  bool overlay = false;
  app::WindowConfig::Uncomposited uncomposited = app::WindowConfig::Uncomposited::Whole;
  double frame_width = 0;
  GdkRGBA background{1, 1, 1, 1};  // the theme's, under a transparent window's view
  int width = -1;
  int height = -1;
  // Whether the shape and background last applied were those for a compositor blending the
  // window; unset before the first application.
  std::optional<bool> composited;
  // The snapshot in flight, if any; only the latest one's answer shapes the window.
  GCancellable* snapshot_cancel = nullptr;
  unsigned snapshot_generation = 0;
  guint retry_source = 0;
  int empty_retries = 0;
  bool logged_snapshot_failure = false;

  ~Surface() {
    if (snapshot_cancel != nullptr) {
      g_cancellable_cancel(snapshot_cancel);
      g_object_unref(snapshot_cancel);
    }
    if (retry_source != 0) g_source_remove(retry_source);
  }
};

Surface* surface_of(gpointer window) { return static_cast<Surface*>(g_object_get_data(G_OBJECT(window), kSurfaceKey)); }

// The theme's window background, made opaque: the view shows it wherever its page draws nothing.
GdkRGBA theme_background(GtkWidget* window) {
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  GdkRGBA color{1, 1, 1, 1};
  if (!gtk_style_context_lookup_color(style, "theme_bg_color", &color) || color.alpha == 0) {
    GdkRGBA* background = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &background,
                          nullptr);
    color = (background != nullptr && background->alpha > 0) ? *background : GdkRGBA{1, 1, 1, 1};
    if (background != nullptr) gdk_rgba_free(background);
  }
  color.alpha = 1;
  return color;
}

void set_view_background(WebKitWebView* view, const GdkRGBA& color) {
  GdkRGBA current{};
  webkit_web_view_get_background_color(view, &current);
  if (!gdk_rgba_equal(&current, &color)) webkit_web_view_set_background_color(view, &color);
}

void set_shape(GtkWidget* window, const cairo_region_t* region) {
  gtk_widget_shape_combine_region(window, const_cast<cairo_region_t*>(region));
}

void set_empty_shape(GtkWidget* window) {
  cairo_region_t* none = cairo_region_create();
  set_shape(window, none);
  cairo_region_destroy(none);
}

// The window's border strips `frame` points wide: the whole window less its inner rectangle.
cairo_region_t* frame_region(int width, int height, double frame) {
  const int strip = std::clamp(static_cast<int>(frame + 0.5), 0, std::max(0, std::min(width, height) / 2));
  const cairo_rectangle_int_t outer{0, 0, std::max(0, width), std::max(0, height)};
  cairo_region_t* region = cairo_region_create_rectangle(&outer);
  const cairo_rectangle_int_t inner{strip, strip, width - 2 * strip, height - 2 * strip};
  if (inner.width > 0 && inner.height > 0) cairo_region_subtract_rectangle(region, &inner);
  return region;
}

void cancel_snapshot(Surface& s) {
  ++s.snapshot_generation;
  if (s.snapshot_cancel != nullptr) {
    g_cancellable_cancel(s.snapshot_cancel);
    g_object_unref(s.snapshot_cancel);
    s.snapshot_cancel = nullptr;
  }
  if (s.retry_source != 0) {
    g_source_remove(s.retry_source);
    s.retry_source = 0;
  }
}

// The pixels of a snapshot more than half opaque, in points of the view: WebKit's snapshot holds
// the device's pixels, `scale` of them to a point.
cairo_region_t* drawn_region(cairo_surface_t* image, int scale) {
  if (cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE) return cairo_region_create();
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  if (data == nullptr) return cairo_region_create();
  std::vector<cairo_rectangle_int_t> rects;
  const auto add = [&](int x0, int y0, int x1, int y1) {
    // A point partly covered counts as covered.
    rects.push_back(
        {x0 / scale, y0 / scale, (x1 + scale - 1) / scale - x0 / scale, (y1 + scale - 1) / scale - y0 / scale});
  };
  if (cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    add(0, 0, width, height);
  } else {
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<size_t>(y) * stride);
      int x = 0;
      while (x < width) {
        while (x < width && (row[x] >> 24) < 0x80) ++x;
        const int start = x;
        while (x < width && (row[x] >> 24) >= 0x80) ++x;
        if (x > start) add(start, y, x, y + 1);
      }
    }
  }
  return cairo_region_create_rectangles(rects.data(), static_cast<int>(rects.size()));
}

struct SnapshotRequest {
  GtkWidget* window;  // held until the answer comes
  unsigned generation;
};

void request_snapshot(Surface& s);

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
  GError* error = nullptr;
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Surface* s = surface_of(request->window);
  const bool current = s != nullptr && s->snapshot_generation == request->generation && s->composited == false;
  if (image == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (current && !cancelled && !s->logged_snapshot_failure) {
      s->logged_snapshot_failure = true;
      log_line(std::string("[shell] A window's drawing could not be read for its shape: ") +
               (error != nullptr ? error->message : "no reason given"));
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(request->window);
    return;
  }
  if (current) {
    g_clear_object(&s->snapshot_cancel);
    // The pixels more than half opaque, where the view sits in the window.
    const int view_width = std::max(1, gtk_widget_get_allocated_width(GTK_WIDGET(s->view)));
    const int pixels =
        cairo_surface_get_type(image) == CAIRO_SURFACE_TYPE_IMAGE ? cairo_image_surface_get_width(image) : view_width;
    cairo_region_t* drawn = drawn_region(image, std::max(1, (pixels + view_width / 2) / view_width));
    int x = 0, y = 0;
    if (gtk_widget_translate_coordinates(GTK_WIDGET(s->view), s->window, 0, 0, &x, &y)) {
      cairo_region_translate(drawn, x, y);
    }
    set_shape(s->window, drawn);
    if (cairo_region_is_empty(drawn) && s->empty_retries < kEmptySnapshotRetries) {
      ++s->empty_retries;
      s->retry_source = g_timeout_add(
          kEmptySnapshotRetryMs,
          +[](gpointer window) -> gboolean {
            if (Surface* waiting = surface_of(window)) {
              waiting->retry_source = 0;
              request_snapshot(*waiting);
            }
            return G_SOURCE_REMOVE;
          },
          s->window);
    } else if (!cairo_region_is_empty(drawn)) {
      s->empty_retries = 0;
    }
    cairo_region_destroy(drawn);
  }
  cairo_surface_destroy(image);
  g_object_unref(request->window);
}

// Shapes the window to what its page draws, once the view has drawn it.
void request_snapshot(Surface& s) {
  if (s.composited != false || s.uncomposited != app::WindowConfig::Uncomposited::Drawn) return;
  cancel_snapshot(s);
  // A view not on screen draws nothing to read; its map asks again.
  if (!gtk_widget_get_mapped(s.window)) return;
  s.snapshot_cancel = g_cancellable_new();
  auto* request = new SnapshotRequest{GTK_WIDGET(g_object_ref(s.window)), s.snapshot_generation};
  webkit_web_view_get_snapshot(s.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               s.snapshot_cancel, on_snapshot, request);
}

// Background and shape for the compositor as it is now. With one, the window is clear wherever
// its page draws nothing and unshaped; without, it shows the theme's background there and keeps
// only the part its configuration names.
void apply(Surface& s) {
  // A window without an alpha channel (the server offered no such visual) is never blended.
  GdkScreen* screen = gtk_widget_get_screen(s.window);
  const bool composited = gdk_screen_is_composited(screen) != FALSE &&
                          gtk_widget_get_visual(s.window) == gdk_screen_get_rgba_visual(screen);
  const bool changed = s.composited != composited;
  s.composited = composited;
  // The window's own background: painted under the view without a compositor, left clear with one.
  if (changed) gtk_widget_queue_draw(s.window);
  if (composited) {
    cancel_snapshot(s);
    if (changed) set_shape(s.window, nullptr);
    return;
  }
  switch (s.uncomposited) {
    case app::WindowConfig::Uncomposited::Whole:
      if (changed) set_shape(s.window, nullptr);
      break;
    case app::WindowConfig::Uncomposited::Frame: {
      cairo_region_t* frame = frame_region(std::max(s.width, 0), std::max(s.height, 0), s.frame_width);
      set_shape(s.window, frame);
      cairo_region_destroy(frame);
      break;
    }
    case app::WindowConfig::Uncomposited::Drawn:
      // Nothing shows until the page's pixels are known: a box of black is worse than a moment
      // without the overlay.
      if (changed) set_empty_shape(s.window);
      s.empty_retries = 0;
      request_snapshot(s);
      break;
  }
}

void attach_transparent(Surface& s) {
  GtkWidget* window = s.window;
  // The view stays clear wherever its page draws nothing (a view's background, once drawn, does
  // not turn clear again, and the view replaces what lies under it rather than blending): the
  // theme's background goes beneath what was drawn, after it.
  s.background = theme_background(window);
  g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) -> gboolean {
                           Surface* surface = surface_of(w);
                           if (surface != nullptr && surface->composited == false) {
                             cairo_save(cr);
                             gdk_cairo_set_source_rgba(cr, &surface->background);
                             cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
                             cairo_paint(cr);
                             cairo_restore(cr);
                           }
                           return FALSE;
                         }),
                         nullptr);
  // Every handler finds the state through the window and does nothing once it is gone.
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer w) {
                            if (Surface* surface = surface_of(w)) apply(*surface);
                          }),
                          window, static_cast<GConnectFlags>(0));
  g_signal_connect(window, "size-allocate", G_CALLBACK(+[](GtkWidget* w, GdkRectangle* area, gpointer) {
                     Surface* surface = surface_of(w);
                     if (surface == nullptr || (area->width == surface->width && area->height == surface->height)) {
                       return;
                     }
                     surface->width = area->width;
                     surface->height = area->height;
                     if (surface->composited == false) apply(*surface);
                   }),
                   nullptr);
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (Surface* surface = surface_of(w)) request_snapshot(*surface);
                   }),
                   nullptr);
  g_signal_connect_object(s.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                            Surface* surface = surface_of(w);
                            if (surface == nullptr || event != WEBKIT_LOAD_FINISHED) return;
                            surface->empty_retries = 0;
                            request_snapshot(*surface);
                          }),
                          window, static_cast<GConnectFlags>(0));
  s.width = gtk_widget_get_allocated_width(window);
  s.height = gtk_widget_get_allocated_height(window);
  apply(s);
}

}  // namespace

void attach_window_style(GtkWidget* window, WebKitWebView* view, const app::WindowConfig& config) {
  auto* s = new Surface;
  s->window = window;
  s->view = view;
  s->transparent = config.transparent;
  s->overlay = config.overlay;
  s->uncomposited = config.uncomposited;
  s->frame_width = config.frame_width;
  g_object_set_data_full(G_OBJECT(window), kSurfaceKey, s, [](gpointer data) { delete static_cast<Surface*>(data); });
  // Dropped with the window, so no handler or snapshot answer reaches a window being torn down.
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget* w, gpointer) { g_object_set_data(G_OBJECT(w), kSurfaceKey, nullptr); }),
                   nullptr);
  // A change of theme changes the background the view shows.
  g_signal_connect(window, "style-updated", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     Surface* surface = surface_of(w);
                     if (surface == nullptr) return;
                     if (!surface->transparent) {
                       set_view_background(surface->view, theme_background(w));
                     } else {
                       surface->background = theme_background(w);
                       gtk_widget_queue_draw(w);
                     }
                   }),
                   nullptr);
  if (!config.transparent) {
    set_view_background(view, theme_background(window));
    return;
  }
  attach_transparent(*s);
}

// A compositing manager of the xcompmgr family learns whether a window has an alpha channel only
// when it sees the window mapped; a move or resize it sees before that makes it draw the window a
// shadow as for an opaque one, and it keeps that shadow, under the clear window, until the window
// is next unmapped: the veil darkened all it covers, the drawn cursor a box around its arrow that
// its moves left behind. GTK moves and sizes a window just before it maps it, the host moves hidden
// overlays, and a compositor that starts later meets them hidden; so each show of an overlay on a
// composited screen is led by a map and an unmap of its own with the window shaped to nothing
// (nothing of it shows): the compositor knows it for a clear window before anything moves it, and
// the unmap drops any shadow it had made up.
void before_overlay_shown(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  Surface* s = surface_of(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (s == nullptr || !s->overlay || !s->transparent || gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window) ||
      gtk_widget_get_mapped(window)) {
    return;
  }
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (gdk_screen_is_composited(screen) == FALSE ||
      gtk_widget_get_visual(window) != gdk_screen_get_rgba_visual(screen)) {
    return;
  }
  cairo_region_t* none = cairo_region_create();
  gdk_window_shape_combine_region(gdk_window, none, 0, 0);
  cairo_region_destroy(none);
  // GDK's own map and unmap, so that its idea of the window stays right; the widget stays unmapped
  // and its page undrawn.
  gdk_window_show_unraised(gdk_window);
  gdk_window_hide(gdk_window);
  // The shape for the compositor as it is now: none once the window knows of it, else whatever
  // that knowledge brings.
  if (s->composited == true) {
    set_shape(window, nullptr);
  } else {
    s->composited.reset();
    apply(*s);
  }
#else
  (void)window;
#endif
}

}  // namespace velkor::window
