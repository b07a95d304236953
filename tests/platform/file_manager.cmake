# Revealing a file in the file manager, on a private dbus-daemon started by the test.
dovize_pkg(GIO gio-2.0)
dovize_test(platform_file_manager_test SOURCES file_manager_test.cpp DEPS dovize_file_manager pkg::GIO TIMEOUT 60)
