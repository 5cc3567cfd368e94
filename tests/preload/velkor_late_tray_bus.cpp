// Preloaded into a GTK host by the tray tests: the tray library's own look-up of the session bus
// answers late, after its watch on the status notifier watcher's name has already answered. A
// loaded machine sometimes answers the library's two look-ups in that order; here it always does.
//
// The library's call to g_bus_get binds to this one (GIO's own calls stay inside GIO). Answers
// bound for the tray library wait VELKOR_LATE_TRAY_BUS_MS milliseconds on the main context;
// every other caller gets GIO's g_bus_get as it is.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

namespace {

using RealBusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct LateAnswer {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result;
};

guint late_ms() {
  const char* value = std::getenv("VELKOR_LATE_TRAY_BUS_MS");
  return value != nullptr ? static_cast<guint>(std::strtoul(value, nullptr, 10)) : 0;
}

bool bound_for_tray_library(GAsyncReadyCallback callback) {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(callback), &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

gboolean deliver(gpointer data) {
  auto* late = static_cast<LateAnswer*>(data);
  late->callback(late->source, late->result, late->data);
  g_object_unref(late->result);
  if (late->source != nullptr) g_object_unref(late->source);
  delete late;
  return G_SOURCE_REMOVE;
}

void hold(GObject* source, GAsyncResult* result, gpointer data) {
  auto* late = static_cast<LateAnswer*>(data);
  late->source = source != nullptr ? G_OBJECT(g_object_ref(source)) : nullptr;
  late->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(late_ms(), deliver, late);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback, gpointer user_data) {
  static const auto real = reinterpret_cast<RealBusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (late_ms() == 0 || !bound_for_tray_library(callback)) {
    real(bus_type, cancellable, callback, user_data);
    return;
  }
  real(bus_type, cancellable, hold, new LateAnswer{callback, user_data, nullptr, nullptr});
}
