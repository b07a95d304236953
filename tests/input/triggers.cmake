dovize_test(keyboard_triggers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_triggers_test.cpp
  DEPS dovize_triggers dovize_triggers_fake dovize_global_input_fake)
dovize_test(mouse_triggers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mouse_triggers_test.cpp
  DEPS dovize_triggers dovize_triggers_fake dovize_global_input_fake)
dovize_test(trigger_monitors_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/trigger_monitors_test.cpp
  DEPS dovize_triggers dovize_triggers_fake dovize_global_input_fake
  TIMEOUT 120)
dovize_test(triggers_config_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/triggers_config_test.cpp
  DEPS dovize_triggers_config)
