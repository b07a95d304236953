# Screenshots: the choice of window, the encoding, and capture from a real
# X server.
dovize_pkg(SCREENSHOT_TEST libjpeg)
dovize_test(platform_screenshot_window_select_test SOURCES screenshot_window_select_test.cpp DEPS dovize_screenshot)
dovize_test(platform_screenshot_encode_test SOURCES screenshot_encode_test.cpp
  DEPS dovize_screenshot pkg::SCREENSHOT_TEST)
dovize_pkg(SCREENSHOT_X11_TEST x11)
dovize_test(platform_x11_screenshot_capture_test SOURCES x11_screenshot_capture_test.cpp
  DEPS dovize_screenshot dovize_platform_x11_screen_capture pkg::SCREENSHOT_X11_TEST LABELS x11)
target_include_directories(platform_x11_screenshot_capture_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform)
