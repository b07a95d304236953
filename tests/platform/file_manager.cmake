# Revealing a file in the file manager, on a private dbus-daemon started by the test.
dovize_pkg(GIO gio-2.0)
dovize_test(platform_file_manager_test SOURCES file_manager_test.cpp DEPS dovize_file_manager pkg::GIO TIMEOUT 60)
# The GTK shell's reveal under a private Xvfb and dbus-daemon.
dovize_test(platform_gtk_reveal_test SOURCES gtk_reveal_test.cpp DEPS dovize_shell_gtk pkg::GIO
  LABELS x11 TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;NO_AT_BRIDGE=1;GTK_A11Y=none")
