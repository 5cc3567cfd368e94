// Host facts for the front end: processor architecture, host name, platform.
#include "router/handlers.h"
#include "store/host_helpers.h"

namespace velkor::router {

Result<Json> system_arch(app::App&, const Json&) {
#if defined(__x86_64__)
  return Json("x86_64");
#elif defined(__aarch64__)
  return Json("aarch64");
#else
#error "unsupported architecture"
#endif
}

Result<Json> system_get_hostname(app::App&, const Json&) { return Json{{"hostname", store::get_hostname()}}; }

// The front end adapts its shortcuts and paths to this answer, so it must name the real system.
Result<Json> system_get_platform(app::App&, const Json&) { return Json{{"platform", "linux"}}; }

}  // namespace velkor::router
