# The StatusNotifierItem tray on a private dbus-daemon started by the test.
dovize_pkg(GIO gio-2.0)
dovize_test(platform_sni_tray_test SOURCES sni_tray_test.cpp DEPS dovize_tray_sni pkg::GIO TIMEOUT 120)
