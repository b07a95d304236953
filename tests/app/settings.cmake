# The settings commands: the follow-ups through fakes, over running triggers
# on scripted input, and through dovize-headless.
dovize_test(app_settings_commands_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_commands_test.cpp
  DEPS dovize_app LABELS unit
  ENVIRONMENT "${DOVIZE_APP_TEST_NO_PULSE};DISPLAY=")
dovize_test(app_settings_live_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_live_test.cpp
  DEPS dovize_app dovize_global_input_fake
  TIMEOUT 120 ENVIRONMENT "${DOVIZE_APP_TEST_NO_PULSE};DISPLAY=")
# dovize-headless whose settings saves report their follow-ups as events.
add_executable(dovize-headless-settings ${CMAKE_CURRENT_SOURCE_DIR}/headless_settings_main.cpp)
target_link_libraries(dovize-headless-settings PRIVATE dovize_headless_kit)
target_include_directories(dovize-headless-settings PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
dovize_test(app_headless_settings_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/headless_settings_test.cpp
  DEPS dovize_core
  ENVIRONMENT "${DOVIZE_APP_TEST_NO_PULSE};DISPLAY=")
target_compile_definitions(app_headless_settings_test PRIVATE
  DOVIZE_HEADLESS_SETTINGS_PATH="$<TARGET_FILE:dovize-headless-settings>"
  DOVIZE_HEADLESS_PATH="$<TARGET_FILE:dovize-headless>")
add_dependencies(app_headless_settings_test dovize-headless-settings dovize-headless)
