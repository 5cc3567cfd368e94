// The names the desktop knows the application's windows by: the X11 window class of every window
// the GTK shell opens (WM_CLASS, which a desktop entry's StartupWMClass names so a launcher and a
// task bar match the entry to the windows), and the name of the application's icon in the
// freedesktop icon theme (the image is the tray icon's, tray_icon.h). Constants only; any thread.
#pragma once

namespace velkor::window {

// WM_CLASS: the instance name, then the class.
inline constexpr const char* kWindowInstanceName = "velkor";
inline constexpr const char* kWindowClass = "Velkor";

// The icon's name in the theme: the desktop entry's Icon= and the installed file's stem.
inline constexpr const char* kAppIconName = "com.velkor.desktop";
// The size the icon image is made at, in pixels: the theme folder it belongs in.
inline constexpr int kAppIconSize = 64;

}  // namespace velkor::window
