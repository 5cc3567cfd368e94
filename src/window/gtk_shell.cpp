#include "window/gtk_shell.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "ipc/ipc_wire.h"
#include "window/app_identity.h"
#include "window/gtk_bridge_script.h"
#include "window/gtk_window_style.h"
#include "window/tray_icon.h"

namespace velkor::window {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMessageHandler = "velkor";
constexpr const char* kAppHost = "localhost";
// The window whose page receives what a launch brings before anyone listens.
constexpr const char* kMainWindowLabel = "main";

// A page's bridge secret: 32 bytes from the kernel's CSPRNG, as hex; empty when the kernel gives
// none, and an empty secret matches nothing.
std::string random_secret() {
  unsigned char bytes[32];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Whether a message carries the page's secret, in time that does not depend on where a guess
// first differs (the length is no secret).
bool secret_matches(const std::string& expected, const std::string& given) {
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}

std::string scheme_of(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return "";
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::string mime_type_for(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {{".html", "text/html; charset=utf-8"},
                                                               {".js", "text/javascript; charset=utf-8"},
                                                               {".mjs", "text/javascript; charset=utf-8"},
                                                               {".css", "text/css; charset=utf-8"},
                                                               {".json", "application/json"},
                                                               {".svg", "image/svg+xml"},
                                                               {".png", "image/png"},
                                                               {".jpg", "image/jpeg"},
                                                               {".jpeg", "image/jpeg"},
                                                               {".gif", "image/gif"},
                                                               {".webp", "image/webp"},
                                                               {".ico", "image/x-icon"},
                                                               {".woff", "font/woff"},
                                                               {".woff2", "font/woff2"},
                                                               {".ttf", "font/ttf"},
                                                               {".wasm", "application/wasm"},
                                                               {".txt", "text/plain; charset=utf-8"}};
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= std::strlen(ext) && path.substr(path.size() - std::strlen(ext)) == ext) return type;
  }
  return "application/octet-stream";
}

// The header value without its parameters ("text/html; charset=utf-8" -> "text/html").
std::string bare_mime(const std::string& type) { return type.substr(0, type.find(';')); }

// Finishes a scheme request with a status, headers in order and a body.
void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, bare_mime(value).c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A path of the front end's files from a request path: no empty, "." or ".." segments.
std::optional<std::string> asset_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += segment;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Answers one bridge call through the page it came from; the first answer wins, and a handle
// dropped without an answer still answers, so a page never waits forever.
class BridgeReply : public app::IpcReply {
 public:
  BridgeReply(Json id, std::function<void(Json)> send) : id_(std::move(id)), send_(std::move(send)) {}
  ~BridgeReply() override { reject("The command ended without an answer."); }
  void resolve(const Json& value) override { answer("ok", value); }
  void reject(const std::string& error) override { answer("error", Json(error)); }

 private:
  void answer(const char* key, const Json& value) {
    if (answered_.exchange(true)) return;
    send_(Json{{"type", "reply"}, {"id", id_}, {key, value}});
  }
  Json id_;
  std::function<void(Json)> send_;
  std::atomic<bool> answered_{false};
};

struct SchemeBinding {
  GtkShell* shell;
  std::string scheme;
  bool app;
};

}  // namespace

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  app::WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string secret;
  bool ignore_cursor = false;
  // Where a managed window was when it was last hidden: a window manager places a window mapped
  // again as if it were new, so the shell puts it back there itself.
  std::optional<std::pair<int, int>> hidden_at;
};

namespace {

// The application's icon at the sizes window managers and task bars ask for most, scaled from
// the embedded image; empty when the image does not load.
GList* app_icon_list() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const std::string_view png = tray_icon_png();
  GdkPixbuf* image = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  GList* icons = nullptr;
  if (image != nullptr) {
    for (const int size : {16, 32, 48}) {
      if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_BILINEAR)) {
        icons = g_list_append(icons, scaled);
      }
    }
    icons = g_list_append(icons, g_object_ref(image));
  }
  g_object_unref(loader);
  return icons;
}

// Puts a hidden managed window back where it was hidden, before it is mapped again.
void restore_place(GtkShell::Window& w) {
  if (w.config.overlay || gtk_widget_get_visible(w.window) || !w.hidden_at) return;
  gtk_window_move(GTK_WINDOW(w.window), w.hidden_at->first, w.hidden_at->second);
}

// Whether the user set any of WebKit's own variables: their choice of renderer is kept whole.
bool user_set_webkit_variables() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "WEBKIT_", 7) == 0) return true;
  }
  return false;
}

// Whether an X screen has a compositing manager: the owner of its _NET_WM_CM_S<n> selection.
#ifdef GDK_WINDOWING_X11
bool x11_screen_composited(GdkDisplay* display) {
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection = "_NET_WM_CM_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), atom) != None;
}
#endif

// On an X display that nobody composites, WebKit's DMA-BUF renderer misdraws the windows: parts of
// an overlay's page come out in the window's background colour, and what an overlay uncovers of
// the main window as it moves or maps is not drawn again, leaving boxes behind. WebKit's other
// renderer draws right there and under a compositor that comes later, so the host asks for it
// before WebKit starts (it reads the variable once, and its web processes inherit it). The user's
// own WEBKIT_* settings win; Wayland and composited X screens keep WebKit's choice.
void choose_webkit_renderer() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || user_set_webkit_variables()) return;
  if (x11_screen_composited(display)) return;
  // Before the shell starts any thread of its own; GTK has just written the environment too
  // (the launch's start-up id).
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
#endif
}

}  // namespace

bool open_gtk_display() {
  // WM_CLASS comes from the program's name and class; both are fixed, so the class a desktop
  // entry names matches however the executable was started.
  g_set_prgname(kWindowInstanceName);
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  gdk_set_program_class(kWindowClass);
  choose_webkit_renderer();
  return true;
}

GtkShell::GtkShell(Options options) : options_(std::move(options)) {}

GtkShell::~GtkShell() {
  if (socket_thread_.joinable()) socket_thread_.detach();
  // The server goes before the windows and tray: its threads call back into the shell.
  close_server();
}

Result<std::shared_ptr<GtkShell>> GtkShell::create(Options options) {
  std::shared_ptr<GtkShell> shell(new GtkShell(std::move(options)));
  TRY_VOID(shell->open_server(shell->options_.socket));
  shell->main_thread_ = std::this_thread::get_id();
  // The socket's calls are carried over to the main thread, where the windows' calls run too.
  std::weak_ptr<GtkShell> weak = shell;
  shell->server().set_ipc_handler([weak](app::IpcCall& call) {
    auto self = weak.lock();
    if (!self) return false;
    self->post([self, call]() mutable {
      const bool handled = self->ipc_handler_ && self->ipc_handler_(call);
      if (!handled) call.reply->reject("Command " + call.command + " not found");
    });
    return true;
  });

  // Every window carries the application's icon (_NET_WM_ICON), not the toolkit's fallback.
  if (GList* icons = app_icon_list()) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }

  WebKitWebContext* context = webkit_web_context_new();
  shell->web_context_ = context;
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, shell->options_.app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, shell->options_.app_scheme.c_str());
  auto* binding = new SchemeBinding{shell.get(), shell->options_.app_scheme, true};
  webkit_web_context_register_uri_scheme(
      context, shell->options_.app_scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* b = static_cast<SchemeBinding*>(data);
        b->shell->serve_app_scheme(request);
      },
      binding, [](gpointer data) { delete static_cast<SchemeBinding*>(data); });
  return shell;
}

void GtkShell::assert_main() const { assert(std::this_thread::get_id() == main_thread_); }

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::string GtkShell::entry_url() const { return options_.app_scheme + "://" + kAppHost + "/" + options_.entry_page; }

void GtkShell::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(posted_mu_);
    posted_.push_back(std::move(fn));
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain_posted, this, nullptr);
}

int GtkShell::drain_posted(void* data) {
  auto* self = static_cast<GtkShell*>(data);
  self->assert_main();
  // Only what was posted before this round runs now, so the windows keep being drawn while
  // other threads post without pause.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->posted_mu_);
    batch.swap(self->posted_);
    self->drain_scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

void GtkShell::run_on_main_thread(std::function<void()> fn) { post(std::move(fn)); }

template <class R>
R GtkShell::call_on_main(const std::function<R()>& fn) const {
  if (on_main_thread()) return fn();
  std::promise<R> promise;
  auto answer = promise.get_future();
  const_cast<GtkShell*>(this)->post([&] { promise.set_value(fn()); });
  return answer.get();
}

bool GtkShell::has_label(const std::string& label) const {
  std::lock_guard lock(labels_mu_);
  return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

GtkShell::Window* GtkShell::find_window(const std::string& label) const {
  assert_main();
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkShell::Window* GtkShell::find_window_by_view(const void* view) const {
  assert_main();
  for (const auto& [label, w] : windows_) {
    if (static_cast<const void*>(w->view) == view) return w.get();
  }
  return nullptr;
}

bool GtkShell::window_op(const std::string& label, std::function<void(Window&)> op) {
  if (on_main_thread()) {
    Window* w = find_window(label);
    if (w == nullptr) return false;
    op(*w);
    return true;
  }
  if (!has_label(label)) return false;
  post([this, label, op = std::move(op)] {
    if (Window* w = find_window(label)) op(*w);
  });
  return true;
}

void GtkShell::add_window(const app::WindowConfig& c) {
  assert_main();
  if (windows_.count(c.label) != 0) return;
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->config = c;
  w->secret = random_secret();
  if (w->secret.empty()) log_line("[shell] No random secret for window " + c.label + "; its page gets no answers.");
  w->ignore_cursor = false;

  // An overlay is a popup: override-redirect, so no window manager frames, places, lists or
  // focuses it, and it stays where the shell puts it.
  GtkWidget* window = gtk_window_new(c.overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  w->window = window;
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
  if (c.min_width || c.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(c.min_width.value_or(0));
    hints.min_height = static_cast<int>(c.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (c.x || c.y) gtk_window_move(win, static_cast<int>(c.x.value_or(0)), static_cast<int>(c.y.value_or(0)));
  gtk_window_set_resizable(win, c.resizable);
  if (!c.resizable) gtk_widget_set_size_request(window, static_cast<int>(c.width), static_cast<int>(c.height));
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
  gtk_window_set_accept_focus(win, c.focusable);
  gtk_window_set_focus_on_map(win, c.focusable && c.focused);
  if (c.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, rgba);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  w->content = content;
  // The bridge, then the window's label as window.__VELKOR_WINDOW__.label: every window loads the
  // same first page, which draws what its window is for.
  const std::string script =
      std::string(kGtkBridgeScript) + "(\"" + w->secret +
      "\", window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers." + kMessageHandler +
      ");Object.defineProperty(window, '__VELKOR_WINDOW__', {value: Object.freeze({label: " +
      dump_lossy(Json(c.label)) + "}), writable: false, configurable: false, enumerable: false});";
  const std::string own_pages = options_.app_scheme + "://*/*";
  const char* const allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string signal = std::string("script-message-received::") + kMessageHandler;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     char* text = jsc_value_to_string(value);
                     win->shell->on_script_message(*win, text);
                     g_free(text);
                   }),
                   w.get());
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  w->view = WEBKIT_WEB_VIEW(view);
  if (c.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A top-level page of another scheme never replaces the application's own page, and pages
  // open no windows of their own.
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto* win = static_cast<Window*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          // Pages that load without a response (about:blank, data:) never reach the response
          // check below, and this decision does not say which frame navigates: no frame goes to
          // a scheme other than the application's and those it registered. The pages' own
          // policies allow no other frames anyway; a srcdoc frame is its parent's document.
          auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(
              webkit_navigation_policy_decision_get_navigation_action(navigation)));
          const std::string scheme = uri != nullptr ? scheme_of(uri) : "";
          if (scheme == win->shell->options_.app_scheme || win->shell->schemes_.count(scheme) != 0 ||
              (uri != nullptr && std::string_view(uri) == "about:srcdoc")) {
            return FALSE;
          }
          log_line("[shell] Refused a page outside the application in window " + win->config.label);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (uri != nullptr && scheme_of(uri) == win->shell->options_.app_scheme) return FALSE;
        log_line("[shell] Refused a top-level page outside the application in window " + win->config.label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      w.get());
  // The page of the main window has its bridge once its document has loaded: what was held for
  // the first receiver goes out then (to the socket's clients too).
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || win->config.label != kMainWindowLabel) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     if (uri != nullptr && scheme_of(uri) == win->shell->options_.app_scheme) {
                       win->shell->release_held_events();
                     }
                   }),
                   w.get());
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     return win->shell->on_delete_event(*win) ? TRUE : FALSE;
                   }),
                   w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->shell->on_window_destroyed(*win);
                   }),
                   w.get());

  gtk_widget_realize(window);
  if (!c.shadow) {
#ifdef GDK_WINDOWING_X11
    // Compositors that draw shadows of their own read this hint (0 = no shadow).
    if (GDK_IS_X11_WINDOW(gtk_widget_get_window(window))) {
      const guint32 none = 0;
      gdk_property_change(gtk_widget_get_window(window), gdk_atom_intern_static_string("_COMPTON_SHADOW"),
                          gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                          reinterpret_cast<const guchar*>(&none), 1);
    }
#endif
  }
  attach_window_style(window, w->view, c);
  webkit_web_view_load_uri(w->view, entry_url().c_str());
  if (c.visible) {
    if (c.overlay) before_overlay_shown(window);
    if (c.focused && c.focusable) {
      gtk_window_present(win);
    } else {
      gtk_widget_show(window);
    }
  }
  window_order_.push_back(c.label);
  {
    std::lock_guard lock(labels_mu_);
    labels_.push_back(c.label);
  }
  windows_.emplace(c.label, std::move(w));
}

void GtkShell::set_ipc_handler(app::IpcHandler handler) { ipc_handler_ = std::move(handler); }

void GtkShell::set_window_event_handler(app::WindowEventHandler handler) {
  if (on_main_thread()) {
    window_event_handler_ = std::move(handler);
  } else {
    post([this, handler = std::move(handler)]() mutable { window_event_handler_ = std::move(handler); });
  }
}

void GtkShell::set_setup_hook(app::SetupHook hook) { setup_hook_ = std::move(hook); }

void GtkShell::release_held_events() { server().release_held_events(); }

void GtkShell::register_uri_scheme(const std::string& scheme, app::SchemeHandler handler) {
  // The socket's "scheme-request" answers through the same handler (serve_scheme_request).
  auto install = [this, scheme, handler = std::move(handler)]() mutable {
    const bool known = schemes_.count(scheme) != 0;
    schemes_[scheme] = std::move(handler);
    if (!known) connect_scheme(scheme);
  };
  if (on_main_thread()) {
    install();
  } else {
    post(std::move(install));
  }
}

void GtkShell::connect_scheme(const std::string& scheme) {
  assert_main();
  auto* context = static_cast<WebKitWebContext*>(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  auto* binding = new SchemeBinding{this, scheme, false};
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* b = static_cast<SchemeBinding*>(data);
        b->shell->serve_registered_scheme(b->scheme, request);
      },
      binding, [](gpointer data) { delete static_cast<SchemeBinding*>(data); });
}

void GtkShell::serve_app_scheme(void* raw) {
  assert_main();
  auto* request = static_cast<WebKitURISchemeRequest*>(raw);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto rel = asset_path(path ? path : "");
  std::optional<std::string> body;
  if (rel) {
    if (!options_.asset_dir.empty()) {
      body = read_file(options_.asset_dir / *rel);
    } else if (options_.find_asset) {
      if (auto found = options_.find_asset(*rel)) body = std::string(*found);
    }
  }
  if (!body) {
    finish_request(request, 404, {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                   "Not found");
    return;
  }
  finish_request(request, 200,
                 {{"Content-Type", mime_type_for(*rel)}, {"Content-Security-Policy", options_.content_security_policy}},
                 *body);
}

void GtkShell::serve_registered_scheme(const std::string& scheme, void* raw) {
  assert_main();
  auto* request = static_cast<WebKitURISchemeRequest*>(raw);
  const auto it = schemes_.find(scheme);
  if (it == schemes_.end()) {
    finish_request(request, 404, {}, "");
    return;
  }
  app::SchemeRequest req;
  req.url = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (Window* w = find_window_by_view(webkit_uri_scheme_request_get_web_view(request))) {
    req.window_label = w->config.label;
  }
  const app::SchemeResponse response = it->second(req);
  finish_request(request, response.status, response.headers, response.body);
}

void GtkShell::on_script_message(Window& w, std::string_view text) {
  assert_main();
  // Only the window's own top-level page of the application's scheme is served: frames and other
  // pages do not know the page's secret, and a view showing anything else is not answered.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (uri == nullptr || scheme_of(uri) != options_.app_scheme) return;
  // Only a message that carries the page's secret is answered, even when nothing else of it can be
  // read: the secret must stand before anything goes wrong, written plainly, as the page's bridge
  // writes it first.
  const std::optional<std::string_view> secret = ipc::ipc_line_member(text, "secret");
  if (!secret || secret->size() < 2 || secret->front() != '"' ||
      !secret_matches(w.secret, std::string(secret->substr(1, secret->size() - 2)))) {
    return;
  }
  // Read as the socket's lines are, so a refused message is answered under its id as there.
  ipc::IpcLine read = ipc::read_ipc_line(text);
  const std::string label = w.config.label;
  auto send = [this, label](Json reply) {
    // Replies from any thread reach the page after what was posted before them.
    post([this, label, reply = std::move(reply)] { deliver(label, reply); });
  };
  app::IpcCall call;
  call.window_label = label;
  // The page's ids are its own counter; the reply carries the id as the page reads it back.
  auto id = parse_json(read.id);
  call.reply = std::make_shared<BridgeReply>(id.ok() ? std::move(*id) : Json(), send);
  call.reply = ipc::reply_holding(std::move(call.reply), std::move(read.held));
  if (read.kind == ipc::IpcLine::Kind::kRefused) {
    call.reply->reject(read.error);
    return;
  }
  if (read.kind != ipc::IpcLine::Kind::kInvoke) {
    call.reply->reject("A page sends invoke messages only.");
    return;
  }
  call.command = std::move(read.command);
  call.args = std::move(read.args);
  const bool handled = ipc_handler_ && ipc_handler_(call);
  if (!handled) call.reply->reject("Command " + call.command + " not found");
}

void GtkShell::deliver(const std::string& label, const Json& message) {
  assert_main();
  Window* w = find_window(label);
  if (w == nullptr) return;
  const std::string text = dump_lossy(message);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(text.c_str()));
  // The message reaches the page as an argument, never as code.
  static constexpr const char* kDeliver = "const b = window.__VELKOR_IPC__; if (b) b.deliver(message);";
  webkit_web_view_call_async_javascript_function(w->view, kDeliver, -1, g_variant_builder_end(&builder), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::deliver_to_all(const Json& message) {
  assert_main();
  for (const auto& label : window_order_) deliver(label, message);
}

void GtkShell::emit(const std::string& event, const Json& payload) {
  SocketShell::emit(event, payload);
  post([this, message = Json{{"type", "event"}, {"event", event}, {"payload", payload}}] { deliver_to_all(message); });
}

void GtkShell::emit_each(const std::string& event, const std::vector<Json>& payloads) {
  if (payloads.empty()) return;
  SocketShell::emit_each(event, payloads);
  std::vector<Json> messages;
  messages.reserve(payloads.size());
  for (const auto& payload : payloads)
    messages.push_back(Json{{"type", "event"}, {"event", event}, {"payload", payload}});
  post([this, messages = std::move(messages)] {
    for (const auto& message : messages) deliver_to_all(message);
  });
}

void GtkShell::emit_text(const std::string& event, const std::string& payload_json) {
  SocketShell::emit_text(event, payload_json);
  auto payload = parse_json(payload_json);
  if (!payload.ok()) return;
  post([this, message = Json{{"type", "event"}, {"event", event}, {"payload", std::move(payload).value()}}] {
    deliver_to_all(message);
  });
}

bool GtkShell::on_delete_event(Window& w) {
  assert_main();
  app::WindowEvent event;
  event.kind = app::WindowEvent::Kind::CloseRequested;
  event.label = w.config.label;
  if (window_event_handler_) window_event_handler_(event);
  return event.prevent_close;
}

void GtkShell::on_window_destroyed(Window& w) {
  assert_main();
  const std::string label = w.config.label;
  {
    std::lock_guard lock(labels_mu_);
    labels_.erase(std::remove(labels_.begin(), labels_.end(), label), labels_.end());
  }
  window_order_.erase(std::remove(window_order_.begin(), window_order_.end(), label), window_order_.end());
  // The window's signals still point at it until GTK is done with the destroy; freed later.
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  Window* held = it->second.release();
  windows_.erase(it);
  g_idle_add(
      +[](gpointer data) -> gboolean {
        delete static_cast<Window*>(data);
        return G_SOURCE_REMOVE;
      },
      held);
}

bool GtkShell::request_close(const std::string& label) {
  return window_op(label, [](Window& w) {
    // What GTK does with a window manager's WM_DELETE_WINDOW: a delete event, whose handler may
    // keep the window; unhandled, the window is destroyed.
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (gdk == nullptr) return;
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gdk));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  });
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(labels_mu_);
  return labels_;
}

app::WindowState GtkShell::state_of(const Window& w) const {
  assert_main();
  GtkWindow* win = GTK_WINDOW(w.window);
  app::WindowState s;
  s.label = w.config.label;
  s.visible = gtk_widget_get_visible(w.window);
  s.focused = s.visible && gtk_window_is_active(win);
  s.focusable = gtk_window_get_accept_focus(win);
  s.ignore_cursor_events = w.ignore_cursor;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(win, &x, &y);
  gtk_window_get_size(win, &width, &height);
  s.x = x, s.y = y, s.width = width, s.height = height;
  return s;
}

std::optional<app::WindowState> GtkShell::window_state(const std::string& label) const {
  return call_on_main<std::optional<app::WindowState>>([&]() -> std::optional<app::WindowState> {
    const Window* w = find_window(label);
    if (w == nullptr) return std::nullopt;
    return state_of(*w);
  });
}

Json GtkShell::state_snapshot() const {
  // No tray is claimed while no tray host shows it.
  const Json tray = tray_shown() ? tray_state_.to_json() : Json(nullptr);
  return call_on_main<Json>([&] {
    Json windows = Json::array();
    for (const auto& label : window_order_) {
      const Window* w = find_window(label);
      unsigned long xid = 0;
#ifdef GDK_WINDOWING_X11
      GdkWindow* gdk = gtk_widget_get_window(w->window);
      if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) xid = gdk_x11_window_get_xid(gdk);
#endif
      Json row = state_window_json(state_of(*w));
      row["xid"] = xid;
      windows.push_back(std::move(row));
    }
    return Json{{"windows", windows}, {"tray", tray}};
  });
}

void GtkShell::request_window_close(const std::string& label) {
  // Run before the action answers, so the answer follows what the close did.
  call_on_main<bool>([&] { return request_close(label); });
}

Result<app::SchemeResponse> GtkShell::serve_scheme_request(const app::SchemeRequest& request) {
  return call_on_main<Result<app::SchemeResponse>>([&]() -> Result<app::SchemeResponse> {
    const auto it = schemes_.find(scheme_of(request.url));
    if (it == schemes_.end()) return err("No handler is registered for the scheme of " + request.url);
    return it->second(request);
  });
}

void GtkShell::click_tray_item(const std::string& item_id) {
  // The menu item's own activation, as a click through the tray host runs it: a disabled item or
  // an id the menu does not hold does nothing. Posted, so a menu replaced before it is the one
  // clicked.
  post([this, item_id] {
    if (tray_) tray_->activate(item_id);
  });
}

Result<void> GtkShell::create_tray(const std::string& id, const std::string& tooltip,
                                   std::vector<app::TrayMenuItem> menu, app::TrayMenuHandler on_click) {
  return call_on_main<Result<void>>([&]() -> Result<void> {
    if (tray_) return err("The tray icon exists already.");
    auto tray = std::make_unique<GtkTray>(resolve_tray_icon_dir(options_.data_dir));
    tray->set_hosted_handler([this](bool hosted) {
      if (!hosted) on_tray_host_lost();
    });
    TRY_VOID(tray->create(id, tooltip, menu, [this](const std::string& item_id) {
      if (const app::TrayMenuHandler handler = tray_state_.click_handler()) handler(item_id);
    }));
    tray_ = std::move(tray);
    tray_state_.set(id, tooltip, std::move(menu), std::move(on_click));
    return ok();
  });
}

bool GtkShell::has_tray(const std::string& id) const { return tray_state_.has(id); }

bool GtkShell::tray_shown() const {
  return call_on_main<bool>([this] { return tray_ != nullptr && tray_->hosted(); });
}

void GtkShell::on_tray_host_lost() {
  assert_main();
  // The main window hidden to the tray (or started hidden) could not be found again: it comes
  // back minimized, in the desktop's window list.
  Window* w = find_window(kMainWindowLabel);
  if (w == nullptr || gtk_widget_get_visible(w->window)) return;
  log_line("[shell] No tray host shows the tray; the hidden main window is put in the window list, minimized.");
  gtk_window_iconify(GTK_WINDOW(w->window));
  restore_place(*w);
  gtk_widget_show(w->window);
}

Result<void> GtkShell::set_tray_menu(const std::string& id, std::vector<app::TrayMenuItem> menu) {
  if (!tray_state_.set_menu(id, std::move(menu))) return ok();
  // Each application shows the menu stored last, not the one this call brought: two callers may
  // store in one order and reach the main thread in the other, and the tray must end on the
  // stored menu either way.
  auto apply = [this]() -> Result<void> {
    if (!tray_) return ok();
    const auto latest = tray_state_.menu();
    if (!latest) return ok();
    return tray_->set_menu(*latest);
  };
  if (on_main_thread()) return apply();
  post([apply] {
    if (auto done = apply(); !done.ok()) log_line("[shell] The tray menu could not be replaced: " + done.error());
  });
  return ok();
}

bool GtkShell::show_window(const std::string& label) {
  return window_op(label, [](Window& w) {
    restore_place(w);
    if (w.config.overlay && !gtk_widget_get_visible(w.window)) before_overlay_shown(w.window);
    gtk_widget_show(w.window);
  });
}

bool GtkShell::hide_window(const std::string& label) {
  return window_op(label, [](Window& w) {
    if (!w.config.overlay && gtk_widget_get_visible(w.window)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      w.hidden_at = std::make_pair(x, y);
    }
    gtk_widget_hide(w.window);
  });
}

bool GtkShell::focus_window(const std::string& label) {
  return window_op(label, [](Window& w) {
    if (!gtk_window_get_accept_focus(GTK_WINDOW(w.window))) return;
    restore_place(w);
    gtk_window_present(GTK_WINDOW(w.window));
  });
}

bool GtkShell::minimize_window(const std::string& label) {
  return window_op(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

bool GtkShell::set_window_position(const std::string& label, double x, double y) {
  return window_op(
      label, [x, y](Window& w) { gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(x), static_cast<int>(y)); });
}

bool GtkShell::set_window_size(const std::string& label, double width, double height) {
  return window_op(label, [width, height](Window& w) {
    const int wd = static_cast<int>(width), ht = static_cast<int>(height);
    // A window that the user cannot resize holds its size as its request.
    if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) gtk_widget_set_size_request(w.window, wd, ht);
    gtk_window_resize(GTK_WINDOW(w.window), wd, ht);
  });
}

bool GtkShell::set_window_focusable(const std::string& label, bool focusable) {
  return window_op(label, [focusable](Window& w) {
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focusable);
  });
}

bool GtkShell::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return window_op(label, [ignore](Window& w) {
    w.ignore_cursor = ignore;
    if (ignore) {
      // An empty input shape: every pointer event goes to the window below.
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
  });
}

bool GtkShell::unminimize_window(const std::string& label) {
  return window_op(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

std::optional<app::Monitor> GtkShell::primary_monitor() const {
  return call_on_main<std::optional<app::Monitor>>([]() -> std::optional<app::Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A server that names no primary monitor (Xvfb) has its first one as the primary.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK gives logical pixels; the interface speaks physical ones.
    return app::Monitor{static_cast<double>(area.x) * scale, static_cast<double>(area.y) * scale,
                        static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale,
                        static_cast<double>(scale)};
  });
}

Result<void> GtkShell::run() {
  assert_main();
  // Before the setup step, which may take the signals over, and never again from the socket's
  // thread once it runs.
  server().take_exit_signals();
  if (setup_hook_) TRY_VOID(setup_hook_());
  // The socket is served on a thread of its own; what its calls do is carried over to this one.
  socket_thread_ = std::thread([this] {
    auto served = server().run();
    const std::string why = served.ok() ? "the IPC socket loop ended" : served.error();
    post([why] { log_line("[shell] " + why); });
  });
  gtk_main();
  return err("the GTK main loop ended");
}

}  // namespace velkor::window
