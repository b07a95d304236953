dovize_test(keyboard_triggers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_triggers_test.cpp
  DEPS dovize_triggers dovize_triggers_fake dovize_global_input_fake)
dovize_test(mouse_triggers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mouse_triggers_test.cpp
  DEPS dovize_triggers dovize_triggers_fake dovize_global_input_fake)
