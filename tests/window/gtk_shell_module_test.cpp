#include "window/gtk_shell_module.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::window {
namespace {

TEST(GtkShellModuleLoad, RefusesWhatIsNotTheModule) {
  const auto missing = load_gtk_shell_module("/nonexistent/velkor-gtk-shell.so");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "/nonexistent/velkor-gtk-shell.so: cannot open shared object file: No such file or directory");

  // A library that loads but has no entry of the shell's.
  const auto other = load_gtk_shell_module("libc.so.6");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "libc.so.6 belongs to another build of Velkor.");
}

}  // namespace
}  // namespace velkor::window
