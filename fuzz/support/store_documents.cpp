#include "support/store_documents.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "platform/window_shell.h"
#include "store/document_files.h"
#include "store/documents.h"
#include "support/fuzz_support.h"

namespace velkor::fuzz {
namespace {

// Only the data folders are real: the documents never reach for windows, events or a tray.
class FolderOnlyShell final : public platform::WindowShell {
 public:
  explicit FolderOnlyShell(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<std::filesystem::path> app_local_data_dir() const override { return dir_; }
  Result<std::filesystem::path> app_data_dir() const override { return dir_; }
  void emit(const std::string&, const Json&) override {}
  std::vector<std::string> window_labels() const override { return {}; }
  std::optional<platform::WindowState> window_state(const std::string&) const override { return std::nullopt; }
  bool show_window(const std::string&) override { return false; }
  bool hide_window(const std::string&) override { return false; }
  bool focus_window(const std::string&) override { return false; }
  bool set_window_position(const std::string&, double, double) override { return false; }
  bool set_window_size(const std::string&, double, double) override { return false; }
  bool set_window_focusable(const std::string&, bool) override { return false; }
  bool set_ignore_cursor_events(const std::string&, bool) override { return false; }
  bool unminimize_window(const std::string&) override { return false; }
  std::optional<platform::Monitor> primary_monitor() const override { return std::nullopt; }
  void set_window_event_handler(platform::WindowEventHandler) override {}
  void set_setup_hook(platform::SetupHook) override {}
  void register_uri_scheme(const std::string&, platform::SchemeHandler) override {}
  Result<void> create_tray(const std::string&, const std::string&, std::vector<platform::TrayMenuItem>,
                           platform::TrayMenuHandler) override {
    return ok();
  }
  bool has_tray(const std::string&) const override { return false; }
  Result<void> set_tray_menu(const std::string&, std::vector<platform::TrayMenuItem>) override { return ok(); }
  void run_on_main_thread(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  [[noreturn]] void exit(int) override { std::abort(); }

 private:
  std::filesystem::path dir_;
};

class UnflushedFiles final : public store::DocumentFiles {
 public:
  int fsync(int) override { return 0; }
};

// The host's documents never use the run time, so the handles have none.
const platform::App* new_app(const std::string& folder) {
  return new platform::App(std::make_shared<FolderOnlyShell>(temp_dir() / folder), nullptr);
}

}  // namespace

const platform::App& store_app() {
  static const platform::App* app = [] {
    static UnflushedFiles files;
    store::set_document_files(&files);
    // Never freed: the handle lives as long as the process, like the host's own.
    return new_app("store-data");
  }();
  return *app;
}

const platform::App& other_store_app() {
  store_app();
  static const platform::App* app = new_app("store-other");
  return *app;
}

std::filesystem::path store_runtime_dir() {
  auto dir = store::runtime_dir(store_app());
  check(dir.ok(), "the runtime folder cannot be made", dir.ok() ? "" : dir.error());
  return *dir;
}

void put_document(const std::filesystem::path& path, std::string_view bytes) {
  auto written = store::write_atomic(path, bytes);
  check(written.ok(), "a document cannot be put in place", written.ok() ? "" : written.error());
}

void remove_document(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void remove_leftovers() {
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(store_runtime_dir(), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".bak") || name.ends_with(".tmp")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool readable_when_written(const Json& value) {
  auto text = dump_compact(value);
  return text.ok() && parse_json(*text).ok();
}

void check_same_document(const Json& a, const Json& b, std::string_view what) {
  if (json_same_document(a, b)) return;
  fail(what, dump_lossy(a) + "\n  versus\n" + dump_lossy(b));
}

}  // namespace velkor::fuzz
