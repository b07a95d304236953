# Global keyboard and pointer events: the interface, the X11 implementation and a scripted fake.
dovize_library(dovize_global_input PUBLIC_DEPS dovize_core)
dovize_library(dovize_global_input_fake
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fake/fake_global_input.cpp
  PUBLIC_DEPS dovize_global_input)
dovize_pkg(x11_global_input x11 xi xtst)
dovize_library(dovize_global_input_x11
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/x11_global_input.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/x11_keymap.cpp
  PUBLIC_DEPS dovize_global_input
  DEPS dovize_x11_support pkg::x11_global_input)
