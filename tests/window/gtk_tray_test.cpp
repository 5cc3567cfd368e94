#include "window/gtk_tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "support/env_guard.h"
#include "support/sni_desktop.h"
#include "support/temp_dir.h"

namespace velkor::window {
namespace {

using testing::EnvGuard;
using testing::sni_read;
using testing::SniDesktop;
using testing::SniWatcher;
using testing::TempDir;

constexpr auto kWait = std::chrono::seconds(30);
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

app::TrayMenuItem item(std::string id, std::string text, bool enabled = true) {
  return app::TrayMenuItem{std::move(id), std::move(text), enabled, false};
}
app::TrayMenuItem separator() { return app::TrayMenuItem{"", "", true, true}; }

// What a tray can see of a menu: no ids (dbusmenu numbers its items itself), and separators
// carry neither text nor a disabled state.
std::vector<app::TrayMenuItem> as_seen(std::vector<app::TrayMenuItem> items) {
  for (app::TrayMenuItem& i : items) {
    i.id.clear();
    if (i.separator) i = separator();
  }
  return items;
}

// The GTK main thread of the suite. GTK is initialised once per process, on this thread, which
// then runs the main loop; tray operations are carried to it while the test's own thread reads
// the bus (the item answers only while the loop runs).
class GtkThread {
 public:
  bool start() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      // The private bus goes away before this process does; GLib would end the process then.
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
      }
      ready.set_value(true);
      gtk_main();
    });
    running_ = started.get();
    if (!running_) thread_.join();
    return running_;
  }
  void stop() {
    if (!running_) return;
    run([] { gtk_main_quit(); });
    thread_.join();
    running_ = false;
  }

  // Runs f on the GTK thread and answers its result.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    g_idle_add(
        [](gpointer data) -> gboolean {
          (*static_cast<decltype(task)*>(data))();
          return G_SOURCE_REMOVE;
        },
        &task);
    return result.get();
  }

 private:
  std::thread thread_;
  bool running_ = false;
};

class GtkTrayOnBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new SniDesktop();
    if (!desktop_->ok()) return;
    env_ = new EnvGuard();
    env_->set("DISPLAY", desktop_->display());
    env_->set("DBUS_SESSION_BUS_ADDRESS", desktop_->address());
    env_->set("NO_AT_BRIDGE", "1");
    gtk_ = new GtkThread();
    gtk_ok_ = gtk_->start();
  }
  static void TearDownTestSuite() {
    if (gtk_ != nullptr) gtk_->stop();
    delete gtk_;
    delete env_;
    delete desktop_;  // kills Xvfb and the bus
    gtk_ = nullptr;
    env_ = nullptr;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ok()) << "Xvfb and the session bus did not start";
    ASSERT_TRUE(gtk_ok_) << "GTK did not initialise on the test display";
  }
  void TearDown() override {
    if (tray_) gtk_->run([this] { tray_.reset(); });
    watcher_.reset();
  }

  void start_watcher() {
    watcher_ = std::make_unique<SniWatcher>(desktop_->address());
    ASSERT_TRUE(watcher_->ok()) << "the StatusNotifierWatcher did not start";
  }

  // Each test takes its own tray id, and so its own object path: a registration that reaches
  // this test's watcher is known as this test's item by its path.
  Result<void> create(const std::string& id, const std::vector<app::TrayMenuItem>& menu) {
    id_ = id;
    return gtk_->run([&] {
      tray_ = std::make_unique<GtkTray>(icons_.path() / "icons");
      return tray_->create(id, "Velkor", menu, [this](const std::string& clicked) {
        std::lock_guard lock(mu_);
        clicks_.push_back(clicked);
        clicked_.notify_all();
      });
    });
  }
  Result<void> set_menu(const std::vector<app::TrayMenuItem>& menu) {
    return gtk_->run([&] { return tray_->set_menu(menu); });
  }

  // The sender and object path of this test's item (its path has "_" for each "-" of its id).
  void wait_registration() {
    std::string suffix = "/velkor_" + id_;
    std::replace(suffix.begin(), suffix.end(), '-', '_');
    for (;;) {
      const auto registration = watcher_->next_registration(kWait);
      ASSERT_TRUE(registration.has_value()) << "the item did not register with the watcher";
      path_ = registration->value("path", "");
      sender_ = registration->value("sender", "");
      if (path_.ends_with(suffix)) break;
    }
    ASSERT_FALSE(sender_.empty());
  }
  Json property(const std::string& name) {
    auto value = sni_read({"property", "--address", desktop_->address(), "--dest", sender_, "--path", path_,
                           "--interface", kItemInterface, "--name", name});
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? *value : Json();
  }
  std::string menu_path() { return property("Menu").get<std::string>(); }
  // One watcher hears of the item once: no second registration of it follows a while later.
  void expect_registered_once() {
    while (const auto again = watcher_->next_registration(std::chrono::seconds(5))) {
      EXPECT_NE(again->value("path", ""), path_) << "the item registered twice: " << again->dump();
    }
  }
  Json layout() {
    auto value = sni_read({"layout", "--address", desktop_->address(), "--dest", sender_, "--menu-path", menu_path()});
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? *value : Json::array();
  }
  // The layout as items, every one of them visible.
  std::vector<app::TrayMenuItem> seen_menu() {
    std::vector<app::TrayMenuItem> seen;
    for (const Json& i : layout()) {
      EXPECT_TRUE(i.at("visible").get<bool>()) << i.dump();
      if (i.at("type") == "separator") {
        seen.push_back(separator());
      } else {
        EXPECT_EQ(i.at("type"), "standard") << i.dump();
        seen.push_back(app::TrayMenuItem{"", i.at("label").get<std::string>(), i.at("enabled").get<bool>(), false});
      }
    }
    return seen;
  }
  // Clicks the item with this label (as a tray shows it).
  void click(const std::string& label) {
    for (const Json& i : layout()) {
      if (i.at("label") != label) continue;
      auto sent = sni_read({"click", "--address", desktop_->address(), "--dest", sender_, "--menu-path", menu_path(),
                            "--id", std::to_string(i.at("id").get<int>())});
      ASSERT_TRUE(sent.ok()) << sent.error();
      return;
    }
    FAIL() << "no item labelled " << label;
  }
  // The ids the handler got once it got `count` of them; then lets the GTK thread finish any
  // event still queued, so that a click that should not have come would be seen.
  std::vector<std::string> clicks(size_t count) {
    {
      std::unique_lock lock(mu_);
      clicked_.wait_for(lock, kWait, [&] { return clicks_.size() >= count; });
    }
    gtk_->run([] {});
    std::lock_guard lock(mu_);
    return clicks_;
  }

  static inline SniDesktop* desktop_ = nullptr;
  static inline EnvGuard* env_ = nullptr;
  static inline GtkThread* gtk_ = nullptr;
  static inline bool gtk_ok_ = false;

  TempDir icons_;
  std::unique_ptr<SniWatcher> watcher_;
  std::unique_ptr<GtkTray> tray_;
  std::string id_;
  std::string sender_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable clicked_;
  std::vector<std::string> clicks_;
};

const std::vector<app::TrayMenuItem> kFirstMenu = {
    item("show", "Show Velkor"),
    item("hide", "Hide Window"),
    separator(),
    item("tray-running-header", "Running sessions (1)", false),
    item("tray-running-0", "build_release __init__ _x_", false),
    separator(),
    item("quit", "Quit Velkor"),
};

TEST_F(GtkTrayOnBus, RegistersWithTitleIconAndMenuAsGiven) {
  start_watcher();
  ASSERT_TRUE(create("main", kFirstMenu).ok());
  wait_registration();

  EXPECT_EQ(property("Title"), "Velkor");
  EXPECT_EQ(property("Id"), "velkor-main");
  EXPECT_EQ(property("Status"), "Active");
  EXPECT_EQ(property("IconName"), kTrayIconName);
  EXPECT_EQ(property("IconThemePath"), (icons_.path() / "icons").string());
  EXPECT_EQ(read_bytes(icons_.path() / "icons" / "velkor-tray.png"),
            read_bytes(std::filesystem::path(VELKOR_TESTS_DIR) / ".." / "resources" / "velkor-tray.png"));
  EXPECT_EQ(std::filesystem::status(icons_.path() / "icons").permissions(), std::filesystem::perms::owner_all);

  EXPECT_EQ(seen_menu(), as_seen(kFirstMenu));
  // Underscores travel doubled, dbusmenu's way of saying "a literal underscore, no access key".
  bool found = false;
  for (const Json& i : layout()) {
    if (i.at("label") == "build_release __init__ _x_") {
      EXPECT_EQ(i.at("raw_label"), "build__release ____init____ __x__");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  expect_registered_once();
}

// The icon's pixels as the item must publish them: ARGB32, one row after another, each pixel's
// four bytes in network order (alpha first).
std::string argb_of_png(const std::filesystem::path& png) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pixbuf == nullptr) return {};
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string argb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      argb += static_cast<char>(channels == 4 ? p[3] : 255);
      argb.append(reinterpret_cast<const char*>(p), 3);
    }
  }
  g_object_unref(pixbuf);
  return argb;
}

TEST_F(GtkTrayOnBus, PublishesItsTooltipAndItsIconPixels) {
  start_watcher();
  ASSERT_TRUE(create("tooltip", kFirstMenu).ok());
  wait_registration();

  // Icon name, no icon of its own, title, no description: what a host shows on hover.
  EXPECT_EQ(property("ToolTip"), Json::parse(R"(["velkor-tray", [], "Velkor", ""])"));
  EXPECT_EQ(property("Title"), "Velkor");

  // For hosts that do not look in the item's icon folder: the image itself, once, at its size.
  const Json pixmaps = property("IconPixmap");
  ASSERT_TRUE(pixmaps.is_array() && pixmaps.size() == 1) << pixmaps.dump();
  const int width = pixmaps[0].at(0).get<int>();
  const int height = pixmaps[0].at(1).get<int>();
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);
  std::string bytes;
  for (const Json& b : pixmaps[0].at(2)) bytes += static_cast<char>(b.get<int>());
  EXPECT_EQ(bytes.size(), static_cast<size_t>(width) * height * 4);
  EXPECT_EQ(bytes, argb_of_png(std::filesystem::path(VELKOR_TESTS_DIR) / ".." / "resources" / "velkor-tray.png"));
}

TEST_F(GtkTrayOnBus, ClicksReachTheHandlerWithTheItemIdButNotFromDisabledItems) {
  start_watcher();
  ASSERT_TRUE(create("clicks", kFirstMenu).ok());
  wait_registration();

  // dbusmenu hands the disabled item's click to the widget too; it must stop there. Clicks are
  // handled in order, so had it got through it would come before "show".
  click("Running sessions (1)");
  click("Show Velkor");
  click("Quit Velkor");
  EXPECT_EQ(clicks(2), (std::vector<std::string>{"show", "quit"}));
}

TEST_F(GtkTrayOnBus, SetMenuReplacesTheMenuWhole) {
  start_watcher();
  ASSERT_TRUE(create("menus", kFirstMenu).ok());
  wait_registration();

  const std::vector<std::vector<app::TrayMenuItem>> menus = {
      {item("quit", "Quit Velkor", false), separator(), item("tray-schedule-0", "Nightly_backup"),
       item("tray-schedule-1", "Report", true)},
      {},
      {separator(), separator()},
      kFirstMenu,
  };
  for (size_t i = 0; i < menus.size(); ++i) {
    ASSERT_TRUE(set_menu(menus[i]).ok());
    EXPECT_EQ(seen_menu(), as_seen(menus[i])) << "menu " << i;
  }

  ASSERT_TRUE(set_menu(menus[0]).ok());
  click("Quit Velkor");  // disabled now
  click("Nightly_backup");
  EXPECT_EQ(clicks(1), (std::vector<std::string>{"tray-schedule-0"}));
}

TEST_F(GtkTrayOnBus, CreatesWithoutAWatcherAndWithoutWaiting) {
  // Nothing owns the watcher's name: the item is on the bus for nobody. The calls return at once
  // (a hang would show as the test's time-out).
  ASSERT_TRUE(create("no-watcher", kFirstMenu).ok());
  EXPECT_TRUE(gtk_->run([this] { return tray_->created(); }));
  EXPECT_TRUE(set_menu({item("show", "Show Velkor")}).ok());
  EXPECT_TRUE(std::filesystem::exists(icons_.path() / "icons" / "velkor-tray.png"));
}

TEST_F(GtkTrayOnBus, FollowsWhetherATrayHostShowsTheItem) {
  id_ = "hosted";
  std::vector<bool> heard;
  const auto heard_now = [&] { return gtk_->run([&] { return heard; }); };
  const auto hosted_now = [&] { return gtk_->run([&] { return tray_->hosted(); }); };
  const auto eventually = [](const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!check() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
  };
  ASSERT_TRUE(gtk_->run([&] {
                    tray_ = std::make_unique<GtkTray>(icons_.path() / "icons");
                    tray_->set_hosted_handler([&](bool hosted) { heard.push_back(hosted); });
                    return tray_->create(id_, "Velkor", kFirstMenu, [](const std::string&) {});
                  })
                  .ok());
  // No watcher: the bus says so at once, and the handler hears it.
  EXPECT_TRUE(eventually([&] { return heard_now() == std::vector<bool>{false}; }));
  EXPECT_FALSE(hosted_now());

  start_watcher();
  wait_registration();
  EXPECT_TRUE(eventually([&] { return hosted_now(); }));
  EXPECT_TRUE(eventually([&] { return heard_now() == std::vector<bool>{false, true}; }));

  watcher_.reset();
  EXPECT_TRUE(eventually([&] { return !hosted_now(); }));
  EXPECT_TRUE(eventually([&] { return heard_now() == std::vector<bool>{false, true, false}; }));

  // A tray host that comes back knows nothing of the item: it registers again.
  start_watcher();
  wait_registration();
  EXPECT_TRUE(eventually([&] { return hosted_now(); }));
  EXPECT_TRUE(eventually([&] { return heard_now() == std::vector<bool>{false, true, false, true}; }));
  // The handler refers to this test's frame: the tray goes before it.
  gtk_->run([this] { tray_.reset(); });
}

TEST_F(GtkTrayOnBus, RefusalsSayWhy) {
  const TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  struct Case {
    std::filesystem::path icon_dir;
    bool create_first;
    std::string create_error;
    std::string set_menu_error;
  };
  const std::vector<Case> cases = {
      {dir / "icons", false, "", "The tray icon does not exist."},
      {dir / "file" / "icons", false,
       "The tray icon could not be created: its image could not be written to " +
           (dir / "file" / "icons" / "velkor-tray.png").string() + ": Not a directory.",
       "The tray icon does not exist."},
      {dir / "again", true, "The tray icon exists already.", ""},
  };
  for (const Case& c : cases) {
    gtk_->run([&] {
      GtkTray tray(c.icon_dir);
      if (c.create_first) {
        EXPECT_TRUE(tray.create("refusal-first", "Velkor", {}, nullptr).ok());
      } else {
        auto menu = tray.set_menu({item("show", "Show Velkor")});
        EXPECT_EQ(menu.ok() ? "" : menu.error(), c.set_menu_error) << c.icon_dir;
      }
      auto created = tray.create("refusal-" + c.icon_dir.filename().string(), "Velkor", kFirstMenu, nullptr);
      EXPECT_EQ(created.ok() ? "" : created.error(), c.create_error) << c.icon_dir;
      EXPECT_EQ(tray.created(), c.create_first || c.create_error.empty());
    });
  }
}

TEST_F(GtkTrayOnBus, TheBusRefusesASecondItemOfTheSameIdUntilTheFirstIsGone) {
  gtk_->run([&] {
    auto first = std::make_unique<GtkTray>(icons_.path() / "first");
    ASSERT_TRUE(first->create("same", "Velkor", kFirstMenu, nullptr).ok());
    {
      GtkTray second(icons_.path() / "second");
      const auto made = second.create("same", "Velkor", kFirstMenu, nullptr);
      EXPECT_EQ(made.ok() ? "" : made.error(), "The tray icon could not be created.");
      EXPECT_FALSE(second.created());
      const auto menu = second.set_menu(kFirstMenu);
      EXPECT_EQ(menu.ok() ? "" : menu.error(), "The tray icon does not exist.");
    }
    // A tray that goes takes its item off the bus: the id is free again.
    first.reset();
    GtkTray third(icons_.path() / "third");
    EXPECT_TRUE(third.create("same", "Velkor", kFirstMenu, nullptr).ok());
  });
}

TEST(TrayIconDir, LivesInTheRuntimeFolder) {
  struct Case {
    std::optional<std::string> xdg_runtime_dir;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"/run/user/1000", "/run/user/1000/velkor/icons"},
      {std::nullopt, "/data/com.velkor.desktop/runtime/icons"},
      {"", "/data/com.velkor.desktop/runtime/icons"},
      {"relative/dir", "/data/com.velkor.desktop/runtime/icons"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    if (c.xdg_runtime_dir)
      env.set("XDG_RUNTIME_DIR", *c.xdg_runtime_dir);
    else
      env.unset("XDG_RUNTIME_DIR");
    EXPECT_EQ(resolve_tray_icon_dir("/data/com.velkor.desktop"), c.expected) << c.xdg_runtime_dir.value_or("(unset)");
  }
}

}  // namespace
}  // namespace velkor::window
