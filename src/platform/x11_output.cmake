# Focused-window record, clipboard and synthetic keys: interfaces, fakes and
# the X11 implementations.
find_package(nlohmann_json REQUIRED)
dovize_library(dovize_focus_info SOURCES focus_info_json.cpp
  PUBLIC_DEPS dovize_core nlohmann_json::nlohmann_json)
# Interfaces and in-memory fakes (headers only).
dovize_library(dovize_platform_output PUBLIC_DEPS dovize_core dovize_focus_info)
