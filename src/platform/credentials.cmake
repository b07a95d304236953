dovize_pkg(libsecret libsecret-1)
dovize_library(dovize_platform_credentials
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/secret_service_store.cpp
  PUBLIC_DEPS dovize_core
  DEPS pkg::libsecret)
