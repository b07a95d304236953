# Screen and window pictures: the interface with its in-memory fake (headers
# only) and the X11 implementation (RandR monitors, Composite pictures,
# MIT-SHM reads).
dovize_library(dovize_platform_screen_capture PUBLIC_DEPS dovize_core)
dovize_pkg(x11_screen_capture x11 xext xcomposite xrandr)
dovize_library(dovize_platform_x11_screen_capture
  SOURCES linux/x11_screen_capture.cpp
  PUBLIC_DEPS dovize_platform_screen_capture
  DEPS dovize_x11_support dovize_platform_x11_output pkg::x11_screen_capture)
