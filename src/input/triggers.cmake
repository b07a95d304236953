# Keyboard and mouse triggers: hook decisions, polling monitor, monitors' lifecycle.
dovize_library(dovize_triggers
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/hotkey_types.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/key_codes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/recording_gateway.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/timers.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_triggers.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_hook_decisions.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_poll_decisions.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mouse_triggers.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/triggers.cpp
  PUBLIC_DEPS dovize_core dovize_global_input dovize_focus_info dovize_config)
dovize_library(dovize_triggers_fake
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fake/fake_trigger_app.cpp
  PUBLIC_DEPS dovize_triggers)
dovize_library(dovize_triggers_config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_bridge.cpp
  PUBLIC_DEPS dovize_triggers dovize_config)
