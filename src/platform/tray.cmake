# Tray icons: the StatusNotifierItem side needs GIO only (its tests run on a
# private bus without a display); the Linux tray adds GTK's XEmbed status
# icon as fallback.
dovize_pkg(GIO gio-2.0)
dovize_library(dovize_tray_sni
  SOURCES linux/sni_tray.cpp
  PUBLIC_DEPS dovize_core
  DEPS pkg::GIO)
dovize_pkg(GTK3 gtk+-3.0)
dovize_pkg(TRAY_X11 x11)
dovize_library(dovize_tray_gtk
  SOURCES linux/gtk_tray.cpp
  PUBLIC_DEPS dovize_shell
  DEPS dovize_tray_sni pkg::GTK3 pkg::TRAY_X11)
