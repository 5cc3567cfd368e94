#include "store/opener.h"

#include <dbus/dbus.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "os/process.h"

namespace velkor::store {
namespace {

constexpr const char* kOpener = "xdg-open";
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kFileManagerReplyTimeoutMs = 2000;

// The path made absolute against the working folder, without resolving links: the file manager
// should show the name the user asked about, not where a link points.
std::filesystem::path absolute_path(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();
  // "/a/b/" names the folder b; drop the empty last component so its parent is "/a".
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

struct DbusErrorGuard {
  DBusError error;
  DbusErrorGuard() { dbus_error_init(&error); }
  ~DbusErrorGuard() { dbus_error_free(&error); }
  DbusErrorGuard(const DbusErrorGuard&) = delete;
  DbusErrorGuard& operator=(const DbusErrorGuard&) = delete;
};

struct PrivateConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using PrivateConnection = std::unique_ptr<DBusConnection, PrivateConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Connects to the session bus named by the environment only. libdbus would otherwise start a bus
// of its own ("autolaunch"), which is far too heavy for showing one file.
PrivateConnection connect_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  if (std::string_view(address).find("autolaunch:") != std::string_view::npos) return nullptr;

  static std::once_flag threads_once;
  std::call_once(threads_once, [] { dbus_threads_init_default(); });

  DbusErrorGuard e;
  PrivateConnection conn(dbus_connection_open_private(address, &e.error));
  if (!conn) return nullptr;
  // A bus that goes away must never end the host.
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  if (!dbus_bus_register(conn.get(), &e.error)) return nullptr;
  return conn;
}

// True when a file manager on the session bus accepted the request.
bool show_in_file_manager(const std::string& uri) {
  auto conn = connect_session_bus();
  if (!conn) return false;
  Message call(dbus_message_new_method_call(kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems"));
  if (!call) return false;
  const char* item = uri.c_str();
  const char** items = &item;
  const char* startup_id = "";
  if (!dbus_message_append_args(call.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, 1, DBUS_TYPE_STRING, &startup_id,
                                DBUS_TYPE_INVALID)) {
    return false;
  }
  DbusErrorGuard e;
  Message reply(
      dbus_connection_send_with_reply_and_block(conn.get(), call.get(), kFileManagerReplyTimeoutMs, &e.error));
  return reply != nullptr;
}

}  // namespace

namespace detail {

std::string file_uri(const std::string& absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + absolute_path.size());
  for (const char ch : absolute_path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace detail

Result<void> open_path(const std::string& path) {
  if (auto started = os::spawn_detached({kOpener, path}); !started.ok()) {
    return err("Failed to open " + path + ": " + started.error());
  }
  return ok();
}

Result<void> reveal_path(const std::string& path) {
  const auto abs = absolute_path(path);
  if (show_in_file_manager(detail::file_uri(abs.string()))) return ok();
  // Without a file manager service the best we can do is open the folder that holds the item.
  if (auto started = os::spawn_detached({kOpener, abs.parent_path().string()}); !started.ok()) {
    return err("Failed to reveal " + path + ": " + started.error());
  }
  return ok();
}

}  // namespace velkor::store
