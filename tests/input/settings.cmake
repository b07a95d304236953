dovize_test(input_settings_restart_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_restart_test.cpp
  DEPS dovize_triggers dovize_triggers_fake dovize_global_input_fake
  TIMEOUT 120)
