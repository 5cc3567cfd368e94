#include "window/gtk_tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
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

namespace velkor::platform {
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
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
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

// What one menu item's "activate" handler needs. The handler is held weakly: a menu that was
// replaced may outlive the tray until its deferred destruction.
struct ItemBinding {
  std::weak_ptr<TrayMenuHandler> handler;
  std::string id;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto* binding = static_cast<const ItemBinding*>(data);
  // dbusmenu passes a "clicked" event on to the widget whatever its sensitivity.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
  const std::shared_ptr<TrayMenuHandler> handler = binding->handler.lock();
  if (!handler || !*handler) return;
  const std::string id = binding->id;  // the handler may replace the menu, and this binding with it
  (*handler)(id);
}

// Where a menu item keeps its id, for `activate`.
constexpr const char* kItemIdKey = "velkor-item-id";

void free_item_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

// A menu that was replaced goes once the current event is handled: the click that replaced it
// may still be running inside one of its items.
gboolean destroy_menu_later(gpointer data) {
  GtkWidget* menu = GTK_WIDGET(data);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  return G_SOURCE_REMOVE;
}

GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, const std::shared_ptr<TrayMenuHandler>& handler) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const TrayMenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      // _with_label: the text is shown as given; an underscore is no access-key mark.
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemBinding{handler, item.id},
                            free_item_binding, GConnectFlags(0));
      g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    }
    gtk_widget_show(widget);  // dbusmenu publishes hidden widgets as invisible items
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Where the library exports an item: this prefix, then the id with every character other than a
// letter or digit made "_".
constexpr std::string_view kItemPathPrefix = "/org/ayatana/NotificationItem/";
// How long after the watcher appears the item must be connected to it. The library needs two
// bus round trips; a miss never mends itself, so the wait only has to outlast a slow machine.
constexpr guint kRegistrationCheckSeconds = 3;

std::string item_path(const std::string& indicator_id) {
  std::string path(kItemPathPrefix);
  for (const char c : indicator_id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

void add_icon_folder_to_theme(const fs::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = folder == paths[i];
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

fs::path resolve_tray_icon_dir(const fs::path& local_data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) return fs::path(runtime) / "velkor" / "icons";
  return local_data_dir / "runtime" / "icons";
}

// The library looks the session bus up twice at once, once for its watch on the watcher's name
// and once for itself, and the two answers can come in either order. When the watcher's name
// comes first (a loaded machine), the library makes its watcher proxy without a connection,
// fails, and never registers the item, which stays exported but unseen until the watcher
// restarts. The tray keeps its own watch: a while after the watcher appears, an item the library
// has not connected is registered by the tray itself, as the library would have done.
struct GtkTray::Impl {
  fs::path icon_dir;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // our own reference; the indicator holds another
  std::shared_ptr<TrayMenuHandler> handler;
  std::string item_path;
  guint watch_id = 0;
  guint check_source = 0;
  GDBusConnection* connection = nullptr;  // the watch's, while the watcher is on the bus
  // What the tray knows of its host: the watcher's name has an owner; the library says its item
  // is connected; the tray's own registration was accepted (by this owner of the name).
  bool watcher_present = false;
  bool library_connected = false;
  bool self_registered = false;
  // What the handler heard last. It hears true once the item is registered, and false once the
  // watcher is gone (or was never there), not while a watcher that just came has yet to take the
  // item.
  std::optional<bool> last_hosted;
  std::function<void(bool)> hosted_handler;
  // Lives as long as the tray; the answer of a registration in flight finds it through a weak
  // reference, so an answer after the tray is gone does nothing.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

  bool hosted() const { return watcher_present && (library_connected || self_registered); }
  void tell(bool now) {
    if (last_hosted == now) return;
    last_hosted = now;
    if (hosted_handler) hosted_handler(now);
  }
  void tell_if_registered() {
    if (hosted()) tell(true);
  }

  void stop_check() {
    if (check_source != 0) g_source_remove(check_source);
    check_source = 0;
  }
  void forget_connection() {
    if (connection != nullptr) g_object_unref(connection);
    connection = nullptr;
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->forget_connection();
    self->connection = G_DBUS_CONNECTION(g_object_ref(bus));
    self->stop_check();
    self->check_source = g_timeout_add_seconds(kRegistrationCheckSeconds, check_registration, self);
    // A new owner of the name knows nothing of a registration the last one accepted.
    self->self_registered = false;
    self->watcher_present = true;
    self->tell_if_registered();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->stop_check();
    self->forget_connection();
    self->self_registered = false;
    self->watcher_present = false;
    self->tell(false);
  }
  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->library_connected = connected != FALSE;
    self->tell_if_registered();
  }
  static gboolean check_registration(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->check_source = 0;
    gboolean connected = FALSE;
    g_object_get(self->indicator, "connected", &connected, nullptr);
    if (connected || self->connection == nullptr) return G_SOURCE_REMOVE;
    log_line(
        "[shell] The tray library did not register its item with the status notifier watcher; the host "
        "registers it.");
    // The item lives on the shared session connection, the one the watch uses, so the watcher
    // sees the same sender as the library's own registration would show.
    g_dbus_connection_call(self->connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->item_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           registered, new std::weak_ptr<Impl*>(self->self));
    return G_SOURCE_REMOVE;
  }
  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::weak_ptr<Impl*>> weak(static_cast<std::weak_ptr<Impl*>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error == nullptr) {
      if (const auto alive = weak->lock(); alive && (*alive)->watcher_present) {
        (*alive)->self_registered = true;
        (*alive)->tell_if_registered();
      }
      return;
    }
    log_line(std::string("[shell] The status notifier watcher refused the tray item: ") + error->message);
    g_error_free(error);
  }
};

GtkTray::GtkTray(fs::path icon_dir) : impl_(std::make_unique<Impl>()) { impl_->icon_dir = std::move(icon_dir); }

GtkTray::~GtkTray() {
  if (impl_->indicator == nullptr) return;
  assert_gtk_main_thread();
  if (impl_->watch_id != 0) g_bus_unwatch_name(impl_->watch_id);
  impl_->stop_check();
  impl_->forget_connection();
  // The library may hold references of its own for a while, and with them the item's place on
  // the bus; forcing its disposal would free its menu server twice, so a later tray in the same
  // process uses another id. Passive tells the tray host to hide it now.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
  g_object_unref(impl_->indicator);
  gtk_widget_destroy(impl_->menu);
  g_object_unref(impl_->menu);
}

bool GtkTray::activate(const std::string& id) {
  assert_gtk_main_thread();
  if (impl_->menu == nullptr) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  GtkWidget* found = nullptr;
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
    const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), kItemIdKey));
    if (item_id != nullptr && id == item_id) found = GTK_WIDGET(it->data);
  }
  g_list_free(children);
  if (found == nullptr) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found));
  return true;
}

bool GtkTray::created() const { return impl_->indicator != nullptr; }

bool GtkTray::hosted() const {
  assert_gtk_main_thread();
  return impl_->indicator != nullptr && impl_->hosted();
}

void GtkTray::set_hosted_handler(std::function<void(bool)> handler) {
  assert_gtk_main_thread();
  impl_->hosted_handler = std::move(handler);
}

Result<void> GtkTray::create(const std::string& id, const std::string& tooltip, const std::vector<TrayMenuItem>& items,
                             TrayMenuHandler on_click) {
  assert_gtk_main_thread();
  if (impl_->indicator != nullptr) return err("The tray icon exists already.");
  if (gdk_display_get_default() == nullptr) return err("The tray icon could not be created: no display is open.");
  TRY_VOID(write_icon(impl_->icon_dir));

  // With no tray host the library falls back to a status icon, and there looks for the icon
  // folder in the default theme's search path with a loop that runs past the path's end when the
  // folder is not in it (a crash, or a stray folder added). Put there first, it is found.
  add_icon_folder_to_theme(impl_->icon_dir);

  const std::string indicator_id = "velkor-" + id;
  AppIndicator* indicator = app_indicator_new_with_path(
      indicator_id.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl_->icon_dir.c_str());
  if (indicator == nullptr) return err("The tray icon could not be created.");
  impl_->indicator = indicator;
  impl_->handler = std::make_shared<TrayMenuHandler>(std::move(on_click));
  app_indicator_set_icon_full(indicator, kTrayIconName, tooltip.c_str());
  app_indicator_set_title(indicator, tooltip.c_str());
  impl_->menu = build_menu(items, impl_->handler);
  app_indicator_set_menu(indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->item_path = item_path(indicator_id);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(Impl::on_connection_changed),
                   impl_.get());
  impl_->watch_id = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     Impl::on_watcher_appeared, Impl::on_watcher_vanished, impl_.get(), nullptr);
  return ok();
}

Result<void> GtkTray::set_menu(const std::vector<TrayMenuItem>& items) {
  assert_gtk_main_thread();
  if (impl_->indicator == nullptr) return err("The tray icon does not exist.");
  GtkWidget* old_menu = impl_->menu;
  impl_->menu = build_menu(items, impl_->handler);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  g_idle_add(destroy_menu_later, old_menu);
  return ok();
}

}  // namespace velkor::platform
