#include "shell/widget_page.h"

#include <string>

namespace velkor::shell {
namespace {

// The page renders once: the first well-formed render message from the embedding window
// replaces the whole document, still under the response's sandbox policy; later messages, and
// messages from any other window (a frame the widget itself opens), are not heard.
const std::string& widget_page() {
  static const std::string kPage = std::string(R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content=")html") +
                                   kWidgetContentPolicy + R"html(">
<title>Velkor Widget</title>
</head>
<body>
<script>
// Only the embedding window may initialize this opaque, script-only sandbox.
(function () {
  function onMessage(event) {
    if (window.parent === window) return;
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || data.type !== "tarn-widget-render" || typeof data.html !== "string") return;
    window.removeEventListener("message", onMessage);
    document.open();
    document.write(data.html);
    document.close();
  }
  window.addEventListener("message", onMessage);
  window.parent.postMessage({ type: "tarn-widget-ready" }, "*");
})();
</script>
</body>
</html>
)html";
  return kPage;
}

}  // namespace

app::SchemeResponse serve_widget_page(const app::SchemeRequest&) {
  app::SchemeResponse response;
  response.status = 200;
  response.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", std::string(kWidgetSandboxDirective) + "; " + kWidgetContentPolicy},
      {"Cache-Control", "no-store"},
  };
  response.body = widget_page();
  return response;
}

}  // namespace velkor::shell
