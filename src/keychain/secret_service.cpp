#include "keychain/secret_service.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/text.h"

namespace velkor::keychain {
namespace {

constexpr const char* kAccessPrefix = "Couldn't access platform secure storage: ";
constexpr const char* kFailurePrefix = "Platform secure storage failure: ";
// After the deadline has cancelled a call, how long its own completion may take before it is left behind.
constexpr int kCancelGraceMs = 1'000;
constexpr int kGraceTickMs = 100;

const SecretSchema kSchema = {
    kSecretSchemaName.data(),
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct SourceDestroy {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

int call_timeout_ms() {
#ifdef VELKOR_TEST_HOOKS
  // Lets the tests watch a call that no one answers being cancelled within seconds.
  if (const char* value = std::getenv("VELKOR_TEST_SECRET_TIMEOUT_MS"); value != nullptr) {
    const int ms = std::atoi(value);
    if (ms > 0) return ms;
  }
#endif
  return kSecretCallTimeoutMs;
}

std::string duration_text(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " milliseconds";
}

// The process-wide connection, kept between calls so that a call costs one round of D-Bus messages.
// Its signals and replies are dispatched on `context`, which only the call holding `mu` iterates.
struct Store {
  std::mutex mu;
  GMainContext* context = nullptr;  // lives as long as the process: the connection dispatches into it
  GRef<GDBusConnection> connection;
  GRef<SecretService> service;
};

Store& store() {
  static Store* s = new Store();  // never destroyed: GLib may still hold its context at exit
  return *s;
}

// Makes the module's context the thread's default for one call, so that libsecret's replies come to it.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* c) : c_(c) { g_main_context_push_thread_default(c_); }
  ~ContextScope() { g_main_context_pop_thread_default(c_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* c_;
};

// The completion of one asynchronous step. Left behind by a step that outlived its grace, it frees itself
// when the late completion arrives.
struct Pending {
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  bool abandoned = false;

  ~Pending() {
    if (result != nullptr) g_object_unref(result);
    if (source != nullptr) g_object_unref(source);
  }
};

void on_ready(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->abandoned) {
    delete p;
    return;
  }
  if (source != nullptr) p->source = G_OBJECT(g_object_ref(source));
  p->result = G_ASYNC_RESULT(g_object_ref(result));
}

// One call's deadline: cancels everything the call started once the time is up.
class Deadline {
 public:
  Deadline(GMainContext* context, int timeout_ms)
      : context_(context), timeout_ms_(timeout_ms), cancellable_(g_cancellable_new()) {
    timer_.reset(g_timeout_source_new(static_cast<guint>(timeout_ms)));
    g_source_set_callback(timer_.get(), &Deadline::on_timeout, this, nullptr);
    g_source_attach(timer_.get(), context_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return expired_at_ != 0; }
  int timeout_ms() const { return timeout_ms_; }

  // Runs the context until the step completes; nullptr when it did not complete within the grace after
  // the deadline (the step is then left behind).
  std::unique_ptr<Pending> wait(Pending* p) {
    while (p->result == nullptr) {
      if (expired() && g_get_monotonic_time() - expired_at_ > gint64{kCancelGraceMs} * 1000) {
        p->abandoned = true;
        return nullptr;
      }
      g_main_context_iteration(context_, TRUE);
    }
    return std::unique_ptr<Pending>(p);
  }

 private:
  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<Deadline*>(data);
    self->expired_at_ = g_get_monotonic_time();
    g_cancellable_cancel(self->cancellable_.get());
    // Wakes the waiting loop now and then, so a step that ignores its cancellation is left behind in time.
    self->ticker_.reset(g_timeout_source_new(kGraceTickMs));
    g_source_set_callback(
        self->ticker_.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(self->ticker_.get(), self->context_);
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  int timeout_ms_;
  GRef<GCancellable> cancellable_;
  SourcePtr timer_;
  SourcePtr ticker_;
  gint64 expired_at_ = 0;
};

bool is_access_error(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_TIMED_OUT:
        return true;
      default:
        return false;
    }
  }
  return e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED;
}

std::string system_message(GError* e) {
  g_dbus_error_strip_remote_error(e);
  return e->message != nullptr ? e->message : "unknown error";
}

// The description of a failed step. `connecting` marks the steps that reach the bus and the service:
// any failure there means the store could not be reached.
Err describe(ErrorPtr error, const Deadline& deadline, bool connecting) {
  if (deadline.expired() || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return err(std::string(kAccessPrefix) + "the Secret Service did not answer within " +
               duration_text(deadline.timeout_ms()));
  }
  const bool access = connecting || is_access_error(error.get());
  return err(std::string(access ? kAccessPrefix : kFailurePrefix) + system_message(error.get()));
}

Err left_behind(const Deadline& deadline) {
  return err(std::string(kAccessPrefix) + "the Secret Service did not answer within " +
             duration_text(deadline.timeout_ms()));
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Succeeds when the environment names a session bus the way GLib looks for one before it would
// autolaunch a bus of its own: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" under XDG_RUNTIME_DIR.
Result<void> check_session_bus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return ok();
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    if (is_socket(std::string(runtime) + "/bus")) return ok();
  }
  return err(std::string(kAccessPrefix) +
             "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR has no bus socket");
}

// The Secret Service proxy, connecting first when there is none or the bus went away. The connection is
// GLib's shared session bus connection; it is told not to end the process when the bus ends.
Result<SecretService*> ensure_service(Store& s, Deadline& deadline) {
  if (s.connection && g_dbus_connection_is_closed(s.connection.get())) {
    s.service.reset();
    s.connection.reset();
  }
  if (!s.connection) {
    // Checked first: without an address GLib would try to start a bus of its own.
    TRY_VOID(check_session_bus());
    auto* p = new Pending();
    g_bus_get(G_BUS_TYPE_SESSION, deadline.cancellable(), on_ready, p);
    auto done = deadline.wait(p);
    if (!done) return left_behind(deadline);
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(done->result, &error);
    if (connection == nullptr) return describe(ErrorPtr(error), deadline, true);
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    s.connection.reset(connection);
  }
  if (!s.service) {
    auto* p = new Pending();
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, deadline.cancellable(), on_ready, p);
    auto done = deadline.wait(p);
    if (!done) return left_behind(deadline);
    GError* error = nullptr;
    SecretService* service = secret_service_open_finish(done->result, &error);
    if (service == nullptr) return describe(ErrorPtr(error), deadline, true);
    s.service.reset(service);
  }
  return s.service.get();
}

// Forgets the connection after a failure that may have come from a broken one, so the next call connects
// afresh.
void forget_broken_connection(Store& s) {
  if (s.connection && g_dbus_connection_is_closed(s.connection.get())) {
    s.service.reset();
    s.connection.reset();
  }
}

Result<void> check_attribute(std::string_view value, std::string_view name) {
  if (value.empty()) return err("Attribute " + std::string(name) + " is invalid: cannot be empty");
  if (value.find('\0') != std::string_view::npos) {
    return err("Attribute " + std::string(name) + " is invalid: cannot contain a NUL character");
  }
  return ok();
}

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Result<Attributes> entry_attributes(std::string_view service, std::string_view account) {
  TRY_VOID(check_attribute(service, "service"));
  TRY_VOID(check_attribute(account, "user"));
  const std::string s(service), a(account);
  return Attributes(secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr));
}

// Runs one operation with the module's lock held and its context current, under a fresh deadline.
template <class T, class Op>
Result<T> with_service(Op op) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  if (s.context == nullptr) s.context = g_main_context_new();
  ContextScope scope(s.context);
  Deadline deadline(s.context, call_timeout_ms());
  auto service = ensure_service(s, deadline);
  if (!service.ok()) return Err{std::move(service).error()};
  Result<T> result = op(service.value(), deadline);
  if (!result.ok()) forget_broken_connection(s);
  return result;
}

}  // namespace

Result<void> secret_store(std::string_view service, std::string_view account, std::string_view secret) {
  TRY(Attributes attributes, entry_attributes(service, account));
  const std::string label =
      "Velkor Desktop secret for service '" + std::string(service) + "', account '" + std::string(account) + "'";
  std::unique_ptr<SecretValue, SecretValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  return with_service<void>([&](SecretService* svc, Deadline& deadline) -> Result<void> {
    auto* p = new Pending();
    secret_service_store(svc, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                         deadline.cancellable(), on_ready, p);
    auto done = deadline.wait(p);
    if (!done) return left_behind(deadline);
    GError* error = nullptr;
    if (!secret_service_store_finish(svc, done->result, &error)) return describe(ErrorPtr(error), deadline, false);
    return ok();
  });
}

Result<std::optional<std::string>> secret_lookup(std::string_view service, std::string_view account) {
  TRY(Attributes attributes, entry_attributes(service, account));
  using Out = std::optional<std::string>;
  return with_service<Out>([&](SecretService* svc, Deadline& deadline) -> Result<Out> {
    auto* p = new Pending();
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    secret_service_search(svc, &kSchema, attributes.get(), flags, deadline.cancellable(), on_ready, p);
    auto done = deadline.wait(p);
    if (!done) return left_behind(deadline);
    GError* error = nullptr;
    GList* found = secret_service_search_finish(svc, done->result, &error);
    if (error != nullptr) {
      g_list_free_full(found, g_object_unref);
      return describe(ErrorPtr(error), deadline, false);
    }
    std::unique_ptr<GList, ItemListFree> items(found);
    const guint count = g_list_length(found);
    if (count == 0) return Out{};
    if (count > 1) {
      std::string paths;
      for (GList* l = found; l != nullptr; l = l->next) {
        if (!paths.empty()) paths += ", ";
        paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
      }
      return err("Entry is matched by " + std::to_string(count) + " credentials: " + paths);
    }
    auto* item = SECRET_ITEM(found->data);
    if (secret_item_get_locked(item)) {
      return err(std::string(kAccessPrefix) + "the collection holding the entry is locked and was not unlocked");
    }
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
    if (!value) return err(std::string(kFailurePrefix) + "the Secret Service answered the entry without its secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string_view text(bytes, length);
    if (!utf8_valid(text)) return err("Data is not UTF-8 encoded");
    return Out{std::string(text)};
  });
}

Result<void> secret_delete(std::string_view service, std::string_view account) {
  TRY(Attributes attributes, entry_attributes(service, account));
  return with_service<void>([&](SecretService* svc, Deadline& deadline) -> Result<void> {
    auto* p = new Pending();
    secret_service_clear(svc, &kSchema, attributes.get(), deadline.cancellable(), on_ready, p);
    auto done = deadline.wait(p);
    if (!done) return left_behind(deadline);
    GError* error = nullptr;
    // FALSE without an error: there was nothing to delete, which is success here.
    if (!secret_service_clear_finish(svc, done->result, &error) && error != nullptr) {
      return describe(ErrorPtr(error), deadline, false);
    }
    return ok();
  });
}

}  // namespace velkor::keychain
