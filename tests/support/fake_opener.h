// A stand-in "xdg-open" first on PATH that records its arguments, NUL-separated, into a file.
// The file appears by rename, so it is complete once it exists.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velkor::testing {

class FakeOpener {
 public:
  explicit FakeOpener(EnvGuard& env) {
    namespace fs = std::filesystem;
    fs::create_directory(dir_ / "bin");
    const auto script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << (dir_ / "args.tmp").string() << "\" && mv \""
                          << (dir_ / "args.tmp").string() << "\" \"" << output().string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    env.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  }

  std::filesystem::path output() const { return dir_ / "args"; }

  // The arguments of the next run; waits for the detached child to write them.
  std::vector<std::string> wait_for_arguments() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(output()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(output(), std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    std::filesystem::remove(output());
    return args;
  }

 private:
  TempDir dir_;
};

}  // namespace velkor::testing
