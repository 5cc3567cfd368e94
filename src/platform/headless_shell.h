// The headless window shell: windows and tray kept as state, IPC carried as JSON lines over a
// private Unix socket, one connected client per application window.
//
// Wire protocol (one JSON object per line, UTF-8):
//   client -> host  {"type":"invoke","id":ID,"cmd":NAME,"args":{...}}     (args absent = {})
//   host -> client  {"type":"reply","id":ID,"ok":VALUE} | {"type":"reply","id":ID,"error":TEXT}
//   host -> all     {"type":"event","event":NAME,"payload":VALUE}
//   client -> host  {"type":"shell","id":ID,"action":A,...}  (what a person does to windows/tray)
// A line that is not one of these gets {"type":"reply","id":null,"error":TEXT}; the connection
// stays usable.
//
// Thread-safety: `run` owns the calling thread as the main thread; every other member may be
// called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_shell.h"

namespace velkor::platform {

// The application's data folder: $XDG_DATA_HOME/{identifier}, else ~/.local/share/{identifier}.
Result<std::filesystem::path> resolve_app_data_dir(const std::string& identifier);

// Where the IPC socket lives: $VELKOR_IPC_SOCKET, else $XDG_RUNTIME_DIR/velkor/ipc.sock, else
// ipc.sock in the application's local data folder.
std::filesystem::path resolve_ipc_socket_path(const std::filesystem::path& local_data_dir);

class HeadlessShell : public WindowShell {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::filesystem::path socket_path;
  };

  // Binds the socket (mode 0600, folder 0700). Fails when another host already listens there.
  static Result<std::shared_ptr<HeadlessShell>> create(Options options);
  ~HeadlessShell() override;

  void add_window(const WindowConfig& config);
  void set_ipc_handler(IpcHandler handler);
  const std::filesystem::path& socket_path() const { return options_.socket_path; }

  // Runs the event loop on the calling thread, which becomes the main thread. Returns only with
  // an error; a normal end goes through `exit`.
  Result<void> run();

  Result<std::filesystem::path> app_local_data_dir() const override { return options_.data_dir; }
  Result<std::filesystem::path> app_data_dir() const override { return options_.data_dir; }
  void emit(const std::string& event, const Json& payload) override;
  std::vector<std::string> window_labels() const override;
  std::optional<WindowState> window_state(const std::string& label) const override;
  bool show_window(const std::string& label) override;
  bool hide_window(const std::string& label) override;
  bool focus_window(const std::string& label) override;
  bool set_window_position(const std::string& label, double x, double y) override;
  bool set_window_size(const std::string& label, double width, double height) override;
  bool set_window_focusable(const std::string& label, bool focusable) override;
  bool set_ignore_cursor_events(const std::string& label, bool ignore) override;
  std::optional<Monitor> primary_monitor() const override;
  void set_tray(const std::string& id, const std::string& tooltip, std::vector<TrayMenuItem> menu) override;
  void run_on_main_thread(std::function<void()> fn) override;
  bool on_main_thread() const override;
  [[noreturn]] void exit(int code) override;

  struct Client;

 private:
  explicit HeadlessShell(Options options);
  template <class F>
  bool with_window(const std::string& label, F f);
  void wake() const;
  void accept_clients();
  void read_client(const std::shared_ptr<Client>& client);
  void handle_line(const std::shared_ptr<Client>& client, std::string_view line);
  void handle_shell_action(const std::shared_ptr<Client>& client, const Json& id, const Json& message);
  Json state_snapshot() const;
  void flush_client(Client& client);
  void drop_client(int fd);
  void run_main_queue();

  Options options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread::id main_thread_;
  std::atomic<bool> running_{false};

  mutable std::mutex windows_mu_;
  std::vector<std::string> window_order_;
  std::map<std::string, WindowState> windows_;
  struct Tray {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
  };
  std::optional<Tray> tray_;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> main_queue_;

  mutable std::mutex clients_mu_;
  std::map<int, std::shared_ptr<Client>> clients_;

  IpcHandler handler_;
};

}  // namespace velkor::platform
