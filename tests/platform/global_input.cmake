dovize_test(global_input_x11_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/global_input_x11_test.cpp
  DEPS dovize_triggers dovize_triggers_fake dovize_global_input_x11 pkg::x11_global_input
  LABELS x11
  TIMEOUT 180)
dovize_test(x11_keymap_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/x11_keymap_test.cpp
  DEPS dovize_global_input_x11 pkg::x11_global_input)
