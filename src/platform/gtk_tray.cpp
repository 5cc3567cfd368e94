#include "platform/gtk_tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/tray_icon.h"
#include "platform/unique_fd.h"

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

}  // namespace

fs::path resolve_tray_icon_dir(const fs::path& local_data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) return fs::path(runtime) / "velkor" / "icons";
  return local_data_dir / "runtime" / "icons";
}

struct GtkTray::Impl {
  fs::path icon_dir;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // our own reference; the indicator holds another
  std::shared_ptr<TrayMenuHandler> handler;
};

GtkTray::GtkTray(fs::path icon_dir) : impl_(std::make_unique<Impl>()) { impl_->icon_dir = std::move(icon_dir); }

GtkTray::~GtkTray() {
  if (impl_->indicator == nullptr) return;
  assert_gtk_main_thread();
  // The library may hold references of its own for a while, and with them the item's place on
  // the bus; forcing its disposal would free its menu server twice, so a later tray in the same
  // process uses another id. Passive tells the tray host to hide it now.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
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

Result<void> GtkTray::create(const std::string& id, const std::string& tooltip, const std::vector<TrayMenuItem>& items,
                             TrayMenuHandler on_click) {
  assert_gtk_main_thread();
  if (impl_->indicator != nullptr) return err("The tray icon exists already.");
  if (gdk_display_get_default() == nullptr) return err("The tray icon could not be created: no display is open.");
  TRY_VOID(write_icon(impl_->icon_dir));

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
