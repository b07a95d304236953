# The triggers subsystem's commands, and the managed slot through which they
# reach the running triggers.
dovize_library(dovize_input_commands
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/commands.cpp ${CMAKE_CURRENT_SOURCE_DIR}/trigger_slot.cpp
  PUBLIC_DEPS dovize_commands dovize_triggers dovize_shell
  DEPS dovize_text_rules dovize_triggers_config dovize_config)
