# Application shell: the interface and the headless shell; the GTK 3 +
# WebKitGTK shell in its own library so that tools without a display skip it.
find_package(nlohmann_json REQUIRED)
dovize_library(dovize_shell
  SOURCES fake/headless_shell.cpp event_payload.cpp
  PUBLIC_DEPS dovize_core nlohmann_json::nlohmann_json)

dovize_pkg(GTK3 gtk+-3.0)
dovize_pkg(WEBKITGTK webkit2gtk-4.1)
dovize_library(dovize_shell_gtk
  SOURCES linux/gtk_shell.cpp linux/gtk_shell_scheme.cpp linux/gtk_window_events.cpp linux/gtk_page_bridge.cpp linux/gtk_window_look.cpp linux/gtk_card_shape.cpp linux/gtk_popup_menu.cpp
    linux/ui_process_gl.cpp
  PUBLIC_DEPS dovize_shell
  DEPS pkg::GTK3 pkg::WEBKITGTK dovize_json)
# Window-manager hints of the GTK windows.
target_sources(dovize_shell_gtk PRIVATE linux/gtk_window_hints.cpp)
# Every program that runs WebKit in its own process exports no symbols:
# shared libraries (WebKit among them) keep their own copies of inline library
# code instead of binding to our sanitizer-instrumented ones.
target_link_options(dovize_shell_gtk INTERFACE
  "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/linux/export_none.map")
# Revealing a file in the desktop's file manager over D-Bus.
dovize_pkg(GIO_FM gio-2.0)
dovize_library(dovize_file_manager
  SOURCES linux/file_manager.cpp
  PUBLIC_DEPS dovize_core
  DEPS pkg::GIO_FM)
target_link_libraries(dovize_shell_gtk PRIVATE dovize_file_manager)
# The desktop's default handlers of addresses and folders.
dovize_library(dovize_default_handlers
  SOURCES linux/default_handlers.cpp
  PUBLIC_DEPS dovize_core
  DEPS pkg::GIO_FM)
