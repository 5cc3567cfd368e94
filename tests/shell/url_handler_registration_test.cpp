/*
 * Checks the pieces that make the program the Linux desktop's handler for velkor links: the
 * quoting of the program path, the text of the desktop entry, the places of the files involved,
 * and the line that reports what was written. They are tested as functions that return text or
 * paths, without registering anything here.
 */
#include "shell/url_handler_registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.h"

namespace velkor::shell {
namespace {

TEST(DesktopEntry, ExecArgumentIsQuotedAndEscapedByTheFileFormat) {
  struct Case {
    const char* what;
    std::string program;
    const char* written;
  };
  // Two layers of escaping apply in turn. Inside quotes a backslash goes before a double quote,
  // backtick, dollar sign or backslash; the file's string rules then double the backslashes, so
  // one backslash ends up as four. A tab or new line is written by the second layer alone, as \t
  // or \n. A percent sign is doubled because it starts a field code, and needs no quotes by
  // itself. The last case uses the delimiter x because its text contains )" and would end a plain
  // raw string early.
  const Case cases[] = {
      {"a plain path", "/opt/velkor/velkor-desktop", "/opt/velkor/velkor-desktop"},
      {"characters that need no quotes", "/a/b-c_d.e+f=g:h@i,j", "/a/b-c_d.e+f=g:h@i,j"},
      {"a space", "/opt/Velkor App/velkor", R"("/opt/Velkor App/velkor")"},
      {"a single quote", "/home/o'neil/v", R"("/home/o'neil/v")"},
      {"a double quote", "/a\"b", R"("/a\\"b")"},
      {"a dollar sign", "/a$HOME", R"("/a\\$HOME")"},
      {"a backtick", "/a`b`", R"("/a\\`b\\`")"},
      {"a backslash", "/a\\b", R"("/a\\\\b")"},
      {"a percent sign alone", "/a%u", "/a%%u"},
      {"a percent sign in quotes", "/a b%", R"("/a b%%")"},
      {"a tab and a new line", "/a\tb\nc", R"("/a\tb\nc")"},
      {"each other reserved character", "/a>b<c~d|e&f;g*h?i#j(k)", R"x("/a>b<c~d|e&f;g*h?i#j(k)")x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(desktop_exec_argument(c.program), c.written);
  }
}

TEST(DesktopEntry, OpensLinksWithTheProgram) {
  // The %u stays outside the quotes, where the desktop replaces it with the link; the percent
  // signs of a path are doubled so they are not taken for such a code. The icon is given by name
  // and matches the file name of the icon path tested below.
  EXPECT_EQ(desktop_entry_text("/opt/Velkor App/velkor"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velkor\n"
            "Exec=\"/opt/Velkor App/velkor\" %u\n"
            "Icon=com.velkor.desktop\n"
            "StartupWMClass=Velkor\n"
            "MimeType=x-scheme-handler/velkor;\n"
            "NoDisplay=true\n"
            "Terminal=false\n");
}

TEST(DesktopEntry, LivesInTheUsersApplicationsFolder) {
  testing::EnvGuard env;
  env.set("HOME", "/home/u");
  env.set("XDG_DATA_HOME", "/x/data");
  // The entry's id is itself com.velkor.desktop, so the file name ends in ".desktop" twice.
  EXPECT_EQ(*desktop_entry_path(), "/x/data/applications/com.velkor.desktop.desktop");
  EXPECT_EQ(*app_icon_path(), "/x/data/icons/hicolor/64x64/apps/com.velkor.desktop.png");
  // The paths follow the environment at each call, so a change takes effect without a restart.
  // Without the variable they fall back to .local/share in the home folder.
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(*desktop_entry_path(), "/home/u/.local/share/applications/com.velkor.desktop.desktop");
  EXPECT_EQ(*app_icon_path(), "/home/u/.local/share/icons/hicolor/64x64/apps/com.velkor.desktop.png");
}

TEST(DesktopEntry, TheDefaultsFileIsTheOneXdgMimeWrites) {
  testing::EnvGuard env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", "/x/config");
  EXPECT_EQ(*mime_defaults_path(), "/x/config/mimeapps.list");
  // An empty variable counts as unset; taken literally, it would give a path at the root of the
  // file system.
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(*mime_defaults_path(), "/home/u/.config/mimeapps.list");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(*mime_defaults_path(), "/home/u/.config/mimeapps.list");
}

TEST(DesktopEntry, TheRegistrationSaysWhatItWrote) {
  struct Case {
    std::vector<std::string> written;
    const char* line;
  };
  // Commas separate the items and "and" goes before the last one. An item is printed as given,
  // including a note in parentheses.
  const Case cases[] = {
      {{}, "[shell] velkor: links open /opt/v: already registered, nothing written"},
      {{"/d/entry"}, "[shell] velkor: links open /opt/v: wrote /d/entry"},
      {{"/d/icon", "/d/entry"}, "[shell] velkor: links open /opt/v: wrote /d/icon and /d/entry"},
      {{"/d/icon", "/d/entry", "/c/mimeapps.list (x)"},
       "[shell] velkor: links open /opt/v: wrote /d/icon, /d/entry and /c/mimeapps.list (x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(registration_report("/opt/v", c.written), c.line);
  // Another application keeps the scheme: what was written all the same.
  EXPECT_EQ(registration_report("", {"/d/icon", "/d/entry"}),
            "[shell] velkor: links stay with their handler: wrote /d/icon and /d/entry");
  // An empty program means that the links stay with another handler, so the line does not claim
  // "already registered" as it does for a program with nothing to write.
  EXPECT_EQ(registration_report("", {}), "[shell] velkor: links stay with their handler: nothing written");
}

}  // namespace
}  // namespace velkor::shell
