dovize_test(app_main_window_test SOURCES main_window_test.cpp DEPS dovize_app
  ENVIRONMENT "${DOVIZE_APP_TEST_NO_PULSE};DISPLAY=")
dovize_test(app_headless_windows_test SOURCES headless_windows_test.cpp DEPS dovize_app_kit
  ENVIRONMENT "${DOVIZE_APP_TEST_NO_PULSE};DISPLAY=")
target_compile_definitions(app_headless_windows_test PRIVATE DOVIZE_HEADLESS_PATH="$<TARGET_FILE:dovize-headless>")
add_dependencies(app_headless_windows_test dovize-headless)
# The main window's theme variant and remembered geometry on the GTK shell
# under a private Xvfb.
dovize_pkg(GTK3 gtk+-3.0)
dovize_pkg(WINDOWS_X11 x11)
dovize_test(app_gtk_main_window_test SOURCES gtk_main_window_test.cpp
  DEPS dovize_app dovize_shell_gtk pkg::GTK3 pkg::WINDOWS_X11
  LABELS x11 TIMEOUT 240
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;NO_AT_BRIDGE=1;GTK_A11Y=none;${DOVIZE_APP_TEST_NO_PULSE}")
