# The triggers subsystem's commands: the rules test of the settings page.
dovize_library(dovize_input_commands
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/commands.cpp
  PUBLIC_DEPS dovize_commands
  DEPS dovize_text_rules)
