#include "platform/headless_shell.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace velkor::platform {
namespace {

TEST(HeadlessShellPaths, SocketPathFollowsTheEnvironment) {
  testing::EnvGuard env;
  env.set("VELKOR_IPC_SOCKET", "/tmp/x/ipc.sock");
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(resolve_ipc_socket_path("/data"), "/tmp/x/ipc.sock");
  env.unset("VELKOR_IPC_SOCKET");
  EXPECT_EQ(resolve_ipc_socket_path("/data"), "/run/user/1000/velkor/ipc.sock");
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(resolve_ipc_socket_path("/data"), "/data/ipc.sock");
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(resolve_ipc_socket_path("/data"), "/data/ipc.sock");
}

TEST(HeadlessShellPaths, DataFolderFollowsXdgThenHome) {
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("HOME", "/home/u");
  EXPECT_EQ(*resolve_app_data_dir("com.velkor.desktop"), "/x/data/com.velkor.desktop");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(*resolve_app_data_dir("com.velkor.desktop"), "/home/u/.local/share/com.velkor.desktop");
}

}  // namespace
}  // namespace velkor::platform
