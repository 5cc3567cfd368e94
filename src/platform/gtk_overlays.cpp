#include "platform/gtk_overlays.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/window_shell.h"

namespace velkor::platform {
namespace {

// The window's surface state, kept on the GtkWidget under this key until the window is destroyed.
constexpr const char* kSurfaceKey = "velkor-window-surface";

struct Surface {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool transparent = false;
  WindowConfig::Uncomposited uncomposited = WindowConfig::Uncomposited::Whole;
  double frame_width = 0;
  GdkRGBA background{1, 1, 1, 1};  // the theme's, under a transparent window's view
  int width = -1;
  int height = -1;
  // Whether the shape and background last applied were those for a compositor blending the
  // window; unset before the first application.
  std::optional<bool> composited;
  // What the window's paints have drawn so far, in points of the window (a window shaped to what
  // its page draws), the shape applied last, and the idle source that applies a changed one.
  cairo_region_t* painted = nullptr;
  cairo_region_t* shaped = nullptr;
  guint shape_source = 0;

  Surface() : painted(cairo_region_create()), shaped(cairo_region_create()) {}
  ~Surface() {
    if (shape_source != 0) g_source_remove(shape_source);
    cairo_region_destroy(painted);
    cairo_region_destroy(shaped);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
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

// The pixels from (x0, y0) up to (x1, y1) of an ARGB32 image that are more than half opaque, added
// to `region` in the window's points: `scale` pixels to a point, the image's pixel (0, 0) at the
// point `origin`. A point partly covered counts as covered.
void add_opaque(cairo_region_t* region, cairo_surface_t* image, int x0, int y0, int x1, int y1, double scale,
                double origin_x, double origin_y) {
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  if (data == nullptr) return;
  const auto points = [&](int pixel, double origin, bool up) {
    const double at = origin + pixel / scale;
    return static_cast<int>(up ? std::ceil(at) : std::floor(at));
  };
  for (int y = y0; y < y1; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<size_t>(y) * stride);
    int x = x0;
    while (x < x1) {
      while (x < x1 && (row[x] >> 24) < 0x80) ++x;
      const int start = x;
      while (x < x1 && (row[x] >> 24) >= 0x80) ++x;
      if (x == start) continue;
      const int left = points(start, origin_x, false);
      const int top = points(y, origin_y, false);
      const cairo_rectangle_int_t rect{left, top, std::max(1, points(x, origin_x, true) - left),
                                       std::max(1, points(y + 1, origin_y, true) - top)};
      cairo_region_union_rectangle(region, &rect);
    }
  }
}

gboolean apply_painted_shape(gpointer window);

// Takes what this paint drew, read back from its target before the theme's background goes under
// it: inside the paint's clip, the painted region becomes the opaque pixels found there. What is
// painted is what the view put on the screen, whichever way WebKit renders (a snapshot is drawn
// apart, and a view that has not received its first frame yet paints nothing).
void record_paint(Surface& s, cairo_t* cr) {
  cairo_surface_t* target = cairo_get_group_target(cr);
  if (target == nullptr || cairo_surface_status(target) != CAIRO_STATUS_SUCCESS) return;
  cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
  if (clips->status != CAIRO_STATUS_SUCCESS) {
    cairo_rectangle_list_destroy(clips);
    return;
  }
  double scale_x = 1, scale_y = 1, offset_x = 0, offset_y = 0;
  cairo_surface_get_device_scale(target, &scale_x, &scale_y);
  cairo_surface_get_device_offset(target, &offset_x, &offset_y);
  cairo_surface_flush(target);
  cairo_surface_t* image = cairo_surface_map_to_image(target, nullptr);
  const bool readable = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS &&
                        cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32;
  const int image_width = readable ? cairo_image_surface_get_width(image) : 0;
  const int image_height = readable ? cairo_image_surface_get_height(image) : 0;
  // The image's first pixel in the window's points: the surface's pixels are its device space
  // scaled and offset.
  double origin_x = -offset_x / scale_x, origin_y = -offset_y / scale_y;
  cairo_device_to_user(cr, &origin_x, &origin_y);
  for (int i = 0; readable && i < clips->num_rectangles; ++i) {
    // The clip in the window's points (the draw's user space), and in the image's pixels.
    const cairo_rectangle_t& clip = clips->rectangles[i];
    const cairo_rectangle_int_t redrawn{static_cast<int>(std::floor(clip.x)), static_cast<int>(std::floor(clip.y)),
                                        static_cast<int>(std::ceil(clip.x + clip.width) - std::floor(clip.x)),
                                        static_cast<int>(std::ceil(clip.y + clip.height) - std::floor(clip.y))};
    cairo_region_subtract_rectangle(s.painted, &redrawn);
    double left = clip.x, top = clip.y, right = clip.x + clip.width, bottom = clip.y + clip.height;
    cairo_user_to_device(cr, &left, &top);
    cairo_user_to_device(cr, &right, &bottom);
    const int x0 = std::clamp(static_cast<int>(std::floor(left * scale_x + offset_x)), 0, image_width);
    const int y0 = std::clamp(static_cast<int>(std::floor(top * scale_y + offset_y)), 0, image_height);
    const int x1 = std::clamp(static_cast<int>(std::ceil(right * scale_x + offset_x)), 0, image_width);
    const int y1 = std::clamp(static_cast<int>(std::ceil(bottom * scale_y + offset_y)), 0, image_height);
    add_opaque(s.painted, image, x0, y0, x1, y1, scale_x, origin_x, origin_y);
  }
  cairo_surface_unmap_image(target, image);
  cairo_rectangle_list_destroy(clips);
  // Shaped once the paint is over: a shape changed inside it would reach the server before the
  // pixels it uncovers.
  if (!cairo_region_equal(s.painted, s.shaped) && s.shape_source == 0) {
    s.shape_source = g_idle_add(apply_painted_shape, s.window);
  }
}

gboolean apply_painted_shape(gpointer window) {
  Surface* s = surface_of(window);
  if (s == nullptr) return G_SOURCE_REMOVE;
  s->shape_source = 0;
  if (s->composited != false || s->uncomposited != WindowConfig::Uncomposited::Drawn) return G_SOURCE_REMOVE;
  cairo_region_destroy(s->shaped);
  s->shaped = cairo_region_copy(s->painted);
  set_shape(s->window, s->shaped);
  return G_SOURCE_REMOVE;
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
    if (changed) set_shape(s.window, nullptr);
    return;
  }
  switch (s.uncomposited) {
    case WindowConfig::Uncomposited::Whole:
      if (changed) set_shape(s.window, nullptr);
      break;
    case WindowConfig::Uncomposited::Frame: {
      cairo_region_t* frame = frame_region(std::max(s.width, 0), std::max(s.height, 0), s.frame_width);
      set_shape(s.window, frame);
      cairo_region_destroy(frame);
      break;
    }
    case WindowConfig::Uncomposited::Drawn:
      // Nothing shows until the window has been painted without a compositor (the paint queued
      // above): a box of black is worse than a moment without the overlay.
      if (changed) {
        cairo_region_destroy(s.painted);
        s.painted = cairo_region_create();
        cairo_region_destroy(s.shaped);
        s.shaped = cairo_region_create();
        set_empty_shape(s.window);
      }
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
                             if (surface->uncomposited == WindowConfig::Uncomposited::Drawn) {
                               record_paint(*surface, cr);
                             }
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
  s.width = gtk_widget_get_allocated_width(window);
  s.height = gtk_widget_get_allocated_height(window);
  apply(s);
}

}  // namespace

void attach_window_surface(GtkWidget* window, WebKitWebView* view, const WindowConfig& config) {
  auto* s = new Surface;
  s->window = window;
  s->view = view;
  s->transparent = config.transparent;
  s->uncomposited = config.uncomposited;
  s->frame_width = config.frame_width;
  g_object_set_data_full(G_OBJECT(window), kSurfaceKey, s, [](gpointer data) { delete static_cast<Surface*>(data); });
  // Dropped with the window, so no handler or idle shaping reaches a window being torn down.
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

}  // namespace velkor::platform
