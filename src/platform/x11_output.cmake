# Focused-window record, clipboard and synthetic keys: interfaces, fakes and
# the X11 implementations.
find_package(nlohmann_json REQUIRED)
dovize_library(dovize_focus_info SOURCES focus_info_json.cpp
  PUBLIC_DEPS dovize_core dovize_json nlohmann_json::nlohmann_json)
# Interfaces and in-memory fakes (headers only).
dovize_library(dovize_platform_output PUBLIC_DEPS dovize_core dovize_focus_info)
dovize_pkg(x11_output x11 xtst xfixes)
# The XCB connection under an Xlib display: the server's resource-id mask.
dovize_pkg(x11_xcb x11-xcb xcb)
# The X resource extension: the process behind a client connection.
dovize_pkg(x11_res xres)
# Connections whose protocol errors never end the process, per-thread error
# traps, properties, the clients behind resource ids: shared by every X11
# implementation.
dovize_library(dovize_x11_support SOURCES linux/x11_support.cpp linux/x11_client_ids.cpp
  PUBLIC_DEPS dovize_core pkg::x11_output DEPS pkg::x11_xcb pkg::x11_res)
dovize_library(dovize_platform_x11_output
  SOURCES linux/x11_focused_window.cpp linux/spare_key_pool.cpp linux/x11_keyboard.cpp
    linux/x11_clipboard.cpp
  PUBLIC_DEPS dovize_platform_output dovize_x11_support DEPS pkg::x11_output dovize_output_image)
