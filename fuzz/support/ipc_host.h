// A host for the IPC and worker-tool fuzz targets: the application handle over an in-memory window
// shell and a scripted desktop, with every folder the host reaches (home, data, configuration,
// runtime, temporary, working folder, a worker's workspace) beneath the target's temporary folder,
// and no way to reach programs, the display or the session bus.
// Thread-safety: fuzz_host() is built once; reset runs between inputs, when no call is under way.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/window_shell.h"
#include "common/json.h"

namespace velkor::fuzz {

// The worker whose session document every reset writes, working in `workspace`.
inline constexpr const char* kFuzzWorkerId = "fuzz-worker";

struct FuzzHost {
  app::App* app = nullptr;
  std::filesystem::path root;       // everything below lives here
  std::filesystem::path data_dir;   // the application's data folder
  std::filesystem::path workspace;  // the worker's workspace
  std::filesystem::path home;
  int outer_folder = -1;  // the folder the process started in, where libFuzzer's paths lead

  // Lays the folders anew (the workspace with a few files, a folder and links that lead out of it),
  // and writes the permissions document and the worker's session, whose live desktop input is on
  // when asked.
  void reset(const Json& permissions, bool live_input = false) const;
};

// Built on first use: sets HOME, XDG_*, TMPDIR, PATH and SHELL to folders under temp_dir(), and
// drops DISPLAY and the session bus address.
const FuzzHost& fuzz_host();

// The process stays in the host's working folder (under temp_dir()) while it lives, so relative
// paths of a call land there; then it goes back, where libFuzzer's own relative paths lead.
class InWorkingFolder {
 public:
  explicit InWorkingFolder(const FuzzHost& host);
  ~InWorkingFolder();
  InWorkingFolder(const InWorkingFolder&) = delete;
  InWorkingFolder& operator=(const InWorkingFolder&) = delete;

 private:
  const FuzzHost& host_;
};

// Every permission group set to `state` ("granted", "denied", "prompt").
Json permissions_all(std::string_view state);

// The one answer of a call, as the socket would send it; a handle dropped without an answer
// answers as the socket's does.
class RecordedReply : public app::IpcReply {
 public:
  ~RecordedReply() override { reject("The command ended without an answer."); }
  void resolve(const Json& value) override { answer("ok", value); }
  void reject(const std::string& error) override { answer("error", Json(error)); }

  // Waits for the answer; false when none came in time.
  bool wait(int seconds);
  const std::string& key() const { return key_; }
  const Json& value() const { return value_; }

 private:
  void answer(const char* key, const Json& value);

  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  std::string key_;
  Json value_;
};

// Checks that a line is one JSON object ending in its only line feed, and answers it parsed.
Json check_one_json_line(const std::string& line, std::string_view what);

}  // namespace velkor::fuzz
