// Leaks LeakSanitizer reports inside system libraries rather than in our code, for the test
// program. libXrandr keeps its per-connection record of a server without RandR for good: it
// registers the hook that frees it only when the extension is present. fontconfig keeps its
// configuration, loaded once when a tray test's GTK menu first lays out text, until the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libXrandr.so\nleak:libfontconfig.so\n"; }
