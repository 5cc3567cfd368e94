// A machine in miniature for the path rules: home, temporary and workspace folders under one
// test folder, with the environment pointing at them, the application's own data and skill
// folders in the home folder, and a folder outside every root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/result.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::testing {

class PathRootsMachine : public ::testing::Test {
 protected:
  inline static const std::string kOutside = "Worker path is outside the workspace: ";
  inline static const std::string kStayInside = "Worker paths must stay inside the workspace.";
  inline static const std::string kNoSuchFile = "No such file or directory";

  // "" when the operation passed, else its error text.
  template <class T>
  static std::string refusal(const Result<T>& result) {
    return result.ok() ? "" : result.error();
  }

  void SetUp() override {
    root = std::filesystem::canonical(tmp.path());
    home = root / "home";
    temp = root / "tmp";
    parent = root / "parent";
    workspace = parent / "app";
    outside = root / "outside";
    for (const auto& dir : {home, temp, workspace, outside, parent / "App"}) std::filesystem::create_directories(dir);
    app_data = home / ".local" / "share" / "com.velkor.desktop";
    std::filesystem::create_directories(app_data / "runtime");
    std::filesystem::create_directories(app_data / "memory-bank");
    put(app_data / "runtime" / "permissions.json", "{}");
    put(home / ".velkor" / "skills" / "user" / "x" / "SKILL.md", "# x\n");
    put(outside / "secret.txt", "s");
    put(workspace / "notes" / "plan.md", "plan");
    put(parent / "App" / "other.txt", "o");

    env.set("HOME", home.string());
    env.set("TMPDIR", temp.string());
    env.set("XDG_DATA_HOME", (home / ".local" / "share").string());
    for (const char* name : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
  }

  TempDir tmp;
  EnvGuard env;
  std::filesystem::path root, home, temp, parent, workspace, outside, app_data;
};

}  // namespace velkor::testing
