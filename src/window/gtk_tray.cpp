#include "window/gtk_tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "os/unique_fd.h"
#include "window/tray_icon.h"

namespace velkor::window {
namespace fs = std::filesystem;

namespace {

// True where GLib's default main context may be used: on the thread that runs it, or on any
// thread while nobody runs it (before the loop starts).
[[maybe_unused]] bool on_gtk_main_thread() {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) return false;
  g_main_context_release(context);
  return true;
}

void assert_gtk_main_thread() { assert(on_gtk_main_thread() && "the tray is used off the GTK main thread"); }

std::string system_text(int error) { return std::generic_category().message(error); }

// Like create_directories, but every folder made is private (0700) whatever the umask: the icon
// folder may share its parents with the host's runtime folder, which must stay private.
Result<void> make_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (::chmod(partial.c_str(), 0700) != 0) return err(system_text(errno));
      continue;
    }
    if (errno != EEXIST) return err(system_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(system_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(system_text(ENOTDIR));
  return ok();
}

// Writes the image beside its final name and renames it into place, so that a tray host reading
// the folder never sees half a file (another host process may be writing the same image).
Result<void> write_icon(const fs::path& dir) {
  const fs::path target = dir / (std::string(kTrayIconName) + ".png");
  auto failure = [&](const std::string& reason) {
    return err("The tray icon could not be created: its image could not be written to " + target.string() + ": " +
               reason + ".");
  };
  if (auto made = make_private_dirs(dir); !made.ok()) return failure(made.error());
  std::string temporary = (dir / ("." + std::string(kTrayIconName) + ".png.XXXXXX")).string();
  os::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return failure(system_text(errno));
  const std::string_view bytes = tray_icon_png();
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::unlink(temporary.c_str());
      return failure(system_text(error));
    }
    written += static_cast<size_t>(n);
  }
  // Readable by the tray host, another process; the image is no secret.
  if (::fchmod(fd.get(), 0644) != 0 || ::close(fd.release()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure(system_text(error));
  }
  return ok();
}

// The icon's pixels as a StatusNotifierItem carries them: ARGB32, row after row, each pixel's
// four bytes in network order (alpha first). Empty when the image cannot be decoded.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

Pixmap decode_icon() {
  Pixmap out;
  const std::string_view png = tray_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return out;
  const bool loaded =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_n_channels(pixbuf) >= 3) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    out.width = width;
    out.height = height;
    out.argb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
      const guchar* row = pixels + static_cast<ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guchar* p = row + static_cast<ptrdiff_t>(x) * channels;
        out.argb += static_cast<char>(alpha ? p[3] : 0xff);
        out.argb.append(reinterpret_cast<const char*>(p), 3);
      }
    }
  }
  g_object_unref(loader);  // the pixbuf is the loader's
  return out;
}

// a(iiay): the one image, or none.
GVariant* pixmap_variant(const Pixmap& pixmap) {
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  if (!pixmap.argb.empty()) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), sizeof(guchar));
    g_variant_builder_add(&images, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&images);
}

// What one menu item's "item-activated" handler needs. The handler is held weakly: a menu that
// was replaced may outlive the tray until its deferred release.
struct ItemBinding {
  std::weak_ptr<app::TrayMenuHandler> handler;
  std::string id;
  bool enabled;
};

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  const auto* binding = static_cast<const ItemBinding*>(data);
  // dbusmenu passes a "clicked" event on to the item whatever its "enabled" says.
  if (!binding->enabled) return;
  const std::shared_ptr<app::TrayMenuHandler> handler = binding->handler.lock();
  if (!handler || !*handler) return;
  const std::string id = binding->id;  // the handler may replace the menu, and this binding with it
  (*handler)(id);
}

void free_item_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

// Where a menu item keeps its id, for `activate`.
constexpr const char* kItemIdKey = "velkor-item-id";

// A menu that was replaced goes once the current event is handled: the click that replaced it
// may still be running inside one of its items.
gboolean release_menu_later(gpointer data) {
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

// In a dbusmenu label a single underscore marks the access key; the text is shown as given, so
// each underscore travels doubled.
std::string literal_label(const std::string& text) {
  std::string label;
  label.reserve(text.size());
  for (const char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

DbusmenuMenuitem* build_menu(const std::vector<app::TrayMenuItem>& items,
                             const std::shared_ptr<app::TrayMenuHandler>& handler) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const app::TrayMenuItem& item : items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    if (item.separator) {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, literal_label(item.text).c_str());
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      g_signal_connect_data(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                            new ItemBinding{handler, item.id, item.enabled}, free_item_binding, GConnectFlags(0));
      g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    }
    dbusmenu_menuitem_child_append(root, entry);
    g_object_unref(entry);  // the root holds it
  }
  return root;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Where the item lives: this prefix, then its id with every character other than a letter or
// digit made "_". Its menu lives below it.
constexpr std::string_view kItemPathPrefix = "/StatusNotifierItem/";

std::string item_path(const std::string& item_id) {
  std::string path(kItemPathPrefix);
  for (const char c : item_id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once; kept for the process's life.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node != nullptr ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

}  // namespace

fs::path resolve_tray_icon_dir(const fs::path& local_data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) return fs::path(runtime) / "velkor" / "icons";
  return local_data_dir / "runtime" / "icons";
}

// The item is an object of the tray's own on the shared session connection, with its menu (a
// dbusmenu server) on the same connection, so that a tray host finds both under one sender. The
// tray watches the watcher's name and registers the item with each owner that takes it.
struct GtkTray::Impl {
  fs::path icon_dir;
  bool created = false;
  std::string id;     // "velkor-" + the id given
  std::string title;  // the tooltip text
  std::string path;   // the item's object path
  std::string menu_path;
  Pixmap pixmap;
  GDBusConnection* bus = nullptr;  // while the item is exported on it
  guint object_id = 0;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* menu = nullptr;  // our reference; the server holds another
  std::shared_ptr<app::TrayMenuHandler> handler;
  guint watch_id = 0;
  // What the tray knows of its host: the watcher's name has an owner, and that owner accepted
  // the item's registration. Each appearance or loss of an owner starts a new round; an answer
  // from an earlier round is ignored.
  bool watcher_present = false;
  bool registered = false;
  unsigned round = 0;
  // What the handler heard last. It hears true once the item is registered, and false once the
  // watcher is gone (or was never there), not while a watcher that just came has yet to take the
  // item.
  std::optional<bool> last_hosted;
  std::function<void(bool)> hosted_handler;
  // Lives as long as the tray; the answer of a registration in flight finds it through a weak
  // reference, so an answer after the tray is gone does nothing.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

  bool hosted() const { return watcher_present && registered; }
  void tell(bool now) {
    if (last_hosted == now) return;
    last_hosted = now;
    if (hosted_handler) hosted_handler(now);
  }

  GVariant* property(const char* name) const {
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(id.c_str());
    if (n == "Title") return g_variant_new_string(title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string(kTrayIconName);
    if (n == "IconThemePath") return g_variant_new_string(icon_dir.c_str());
    if (n == "IconPixmap") return pixmap_variant(pixmap);
    if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
      return g_variant_new_string("");
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmap_variant(Pixmap{});
    // Icon name, icon pixels (none: the item's own icon serves), title, description.
    if (n == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", kTrayIconName, pixmap_variant(Pixmap{}), title.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(menu_path.c_str());
    return nullptr;
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer data) {
    GVariant* value = static_cast<const Impl*>(data)->property(name);
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
    return value;
  }
  // A click on the icon itself, a middle click, a request for a context menu and a scroll do
  // nothing: the item stands for no window, and hosts show its menu from the Menu property.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void emit_status(const char* status) const {
    if (object_id == 0) return;
    g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), kItemInterface, "NewStatus", g_variant_new("(s)", status),
                                  nullptr);
  }

  // Takes the item off the bus and lets the menu go.
  void withdraw() {
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    watch_id = 0;
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    object_id = 0;
    if (server != nullptr) g_object_unref(server);
    server = nullptr;
    if (menu != nullptr) g_object_unref(menu);
    menu = nullptr;
    if (bus != nullptr) g_object_unref(bus);
    bus = nullptr;
  }

  struct Answer {
    std::weak_ptr<Impl*> tray;
    unsigned round;
  };

  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A new owner of the name knows nothing of a registration the last one accepted.
    ++self->round;
    self->registered = false;
    self->watcher_present = true;
    if (self->object_id == 0) return;
    // Sent to this owner, so that its answer speaks for this owner alone. The item is named by
    // its path; the watcher takes the bus name from the call's sender.
    g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           registered_answer, new Answer{std::weak_ptr<Impl*>(self->self), self->round});
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    ++self->round;
    self->registered = false;
    self->watcher_present = false;
    self->tell(false);
  }
  static void registered_answer(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    const auto alive = answer->tray.lock();
    if (error != nullptr) {
      if (alive) log_line(std::string("[shell] The status notifier watcher refused the tray item: ") + error->message);
      g_error_free(error);
      return;
    }
    if (!alive || (*alive)->round != answer->round) return;
    (*alive)->registered = true;
    (*alive)->tell(true);
  }
};

GtkTray::GtkTray(fs::path icon_dir) : impl_(std::make_unique<Impl>()) { impl_->icon_dir = std::move(icon_dir); }

GtkTray::~GtkTray() {
  if (!impl_->created) return;
  assert_gtk_main_thread();
  // Passive first: a host that still lists the item hides it now.
  impl_->emit_status("Passive");
  impl_->withdraw();
}

bool GtkTray::activate(const std::string& id) {
  assert_gtk_main_thread();
  if (impl_->menu == nullptr) return false;
  for (GList* it = dbusmenu_menuitem_get_children(impl_->menu); it != nullptr; it = it->next) {
    const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), kItemIdKey));
    if (item_id == nullptr || id != item_id) continue;
    // What a host's "clicked" event comes to.
    g_signal_emit_by_name(it->data, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, guint{0});
    return true;
  }
  return false;
}

bool GtkTray::created() const { return impl_->created; }

bool GtkTray::hosted() const {
  assert_gtk_main_thread();
  return impl_->created && impl_->hosted();
}

void GtkTray::set_hosted_handler(std::function<void(bool)> handler) {
  assert_gtk_main_thread();
  impl_->hosted_handler = std::move(handler);
}

Result<void> GtkTray::create(const std::string& id, const std::string& tooltip,
                             const std::vector<app::TrayMenuItem>& items, app::TrayMenuHandler on_click) {
  assert_gtk_main_thread();
  if (impl_->created) return err("The tray icon exists already.");
  if (gdk_display_get_default() == nullptr) return err("The tray icon could not be created: no display is open.");
  TRY_VOID(write_icon(impl_->icon_dir));

  Impl& tray = *impl_;
  tray.id = "velkor-" + id;
  tray.title = tooltip;
  tray.path = item_path(tray.id);
  tray.menu_path = tray.path + "/Menu";
  tray.pixmap = decode_icon();
  tray.handler = std::make_shared<app::TrayMenuHandler>(std::move(on_click));
  tray.menu = build_menu(items, tray.handler);

  // The shared connection, which the watch below and the menu server use too.
  GError* error = nullptr;
  tray.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (tray.bus == nullptr) {
    // No session bus, so no tray host either: the item exists for nobody, as without a watcher.
    // GLib's own reason names the program it tried to start one with, which is not what the user
    // lacks: the text says what is missing and what goes without it.
    log_line(
        "[shell] No tray icon: no D-Bus session bus could be reached (DBUS_SESSION_BUS_ADDRESS names none, or none "
        "is running), so there is no tray menu to show or hide the window, see running sessions and today's "
        "schedules, or quit; closing the window minimizes it to the desktop's window list instead.");
    g_error_free(error);
  } else {
    static const GDBusInterfaceVTable vtable = {Impl::method_call, Impl::get_property, nullptr, {}};
    GDBusInterfaceInfo* const interface = item_interface();
    if (interface != nullptr) {
      tray.object_id =
          g_dbus_connection_register_object(tray.bus, tray.path.c_str(), interface, &vtable, &tray, nullptr, &error);
    }
    if (tray.object_id == 0) {
      if (error != nullptr) {
        log_line(std::string("[shell] The session bus refused the tray item: ") + error->message);
        g_error_free(error);
      }
      tray.withdraw();
      tray.handler.reset();
      return err("The tray icon could not be created.");
    }
    tray.server = dbusmenu_server_new(tray.menu_path.c_str());
    dbusmenu_server_set_root(tray.server, tray.menu);
  }
  tray.created = true;
  tray.watch_id = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   Impl::on_watcher_appeared, Impl::on_watcher_vanished, &tray, nullptr);
  return ok();
}

Result<void> GtkTray::set_menu(const std::vector<app::TrayMenuItem>& items) {
  assert_gtk_main_thread();
  if (!impl_->created) return err("The tray icon does not exist.");
  DbusmenuMenuitem* old_menu = impl_->menu;
  impl_->menu = build_menu(items, impl_->handler);
  if (impl_->server != nullptr) dbusmenu_server_set_root(impl_->server, impl_->menu);
  g_idle_add(release_menu_later, old_menu);
  return ok();
}

}  // namespace velkor::window
