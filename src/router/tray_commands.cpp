// The tray command: reads the payload through the shell's registered reader, then applies it.
#include "router/tray_commands.h"

#include <mutex>

#include "router/handlers.h"

namespace velkor::router {
namespace {

// Keeps one replaceable reader behind a mutex; the command copies it out, turns the payload into
// an update with it, then runs that update on the app.
std::mutex TRAY_STATUS_READER_MUTEX;
TrayStatusReader TRAY_STATUS_READER;

TrayStatusReader tray_status_reader() {
  const std::lock_guard lock(TRAY_STATUS_READER_MUTEX);
  // The copy is made under the lock but called after its release, so a slow reader never blocks
  // registration.
  return TRAY_STATUS_READER;
}

}  // namespace

void set_tray_status_reader(TrayStatusReader reader) {
  const std::lock_guard lock(TRAY_STATUS_READER_MUTEX);
  TRAY_STATUS_READER = std::move(reader);
}

Result<Json> tray_update_status(app::App& app, const Json& payload) {
  const TrayStatusReader reader = tray_status_reader();
  // Calling an empty std::function would throw, so this check must come first.
  if (!reader) return err("Unsupported desktop command: tray.updateStatus");
  auto update = reader(payload);
  if (!update.ok()) return err("Invalid tray status payload: " + update.error());
  // Unlike a read failure, the update's own error is returned without a prefix.
  TRY_VOID((*update)(app));
  return Json{{"ok", true}};
}

}  // namespace velkor::router
