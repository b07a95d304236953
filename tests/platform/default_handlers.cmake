# The programs the desktop starts for the addresses and folders the app opens.
dovize_test(platform_default_handlers_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/default_handlers_test.cpp
  DEPS dovize_default_handlers)
