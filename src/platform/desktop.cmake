find_package(nlohmann_json REQUIRED)
dovize_library(dovize_platform_desktop
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/desktop_files.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/single_instance.cpp
  PUBLIC_DEPS dovize_core
  DEPS dovize_json nlohmann_json::nlohmann_json)
