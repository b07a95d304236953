dovize_test(platform_headless_shell_test SOURCES headless_shell_test.cpp DEPS dovize_shell)
# The GTK shell's card-shape reporter in a real WebKit page under a private Xvfb.
dovize_test(platform_gtk_card_shape_test SOURCES gtk_card_shape_test.cpp DEPS dovize_shell_gtk pkg::GTK3 pkg::WEBKITGTK
  LABELS x11 TIMEOUT 180 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;NO_AT_BRIDGE=1;GTK_A11Y=none")
