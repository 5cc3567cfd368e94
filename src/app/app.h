// The application handle: what every command receives to reach the window shell, the async run
// time and the managed state. Built once in main; tests build one over a fake shell.
// Thread-safety: the handle itself is immutable after start-up; see each member's own rules.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "app/managed_state.h"
#include "app/window_shell.h"
#include "common/result.h"
#include "os/async_runtime.h"

namespace velkor::app {

class App {
 public:
  App(std::shared_ptr<WindowShell> shell, std::shared_ptr<os::AsyncRuntime> runtime)
      : shell_(std::move(shell)), runtime_(std::move(runtime)) {}

  WindowShell& shell() const { return *shell_; }
  // The shell shared, for work that may outlive this handle (a detached thread).
  std::shared_ptr<WindowShell> shared_shell() const { return shell_; }
  os::AsyncRuntime& runtime() const { return *runtime_; }
  ManagedState& state() { return state_; }
  const ManagedState& state() const { return state_; }

  Result<std::filesystem::path> app_local_data_dir() const { return shell_->app_local_data_dir(); }
  Result<std::filesystem::path> app_data_dir() const { return shell_->app_data_dir(); }
  void emit(const std::string& event, const Json& payload) const { shell_->emit(event, payload); }
  void emit_text(const std::string& event, const std::string& payload_json) const {
    shell_->emit_text(event, payload_json);
  }
  void emit_each(const std::string& event, const std::vector<Json>& payloads) const {
    shell_->emit_each(event, payloads);
  }

 private:
  std::shared_ptr<WindowShell> shell_;
  std::shared_ptr<os::AsyncRuntime> runtime_;
  ManagedState state_;
};

}  // namespace velkor::app
