find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
dovize_test(input_transcription_output_test
  SOURCES transcription_output_store_test.cpp transcription_output_retention_test.cpp
  DEPS dovize_transcription_output)
dovize_pkg(ZLIB zlib)
dovize_test(input_output_image_test SOURCES output_image_test.cpp
  DEPS dovize_output_image pkg::OUTPUT_IMAGE pkg::ZLIB)
dovize_test(input_transcription_output_preview_test SOURCES transcription_output_preview_test.cpp
  DEPS dovize_transcription_output_commands dovize_output_image pkg::OUTPUT_IMAGE pkg::ZLIB OpenSSL::Crypto)
# dovize-headless whose previews report their start and end and whose shell's
# reveal can be read and broken.
add_executable(dovize-headless-output ${CMAKE_CURRENT_SOURCE_DIR}/headless_output_main.cpp)
target_link_libraries(dovize-headless-output PRIVATE dovize_headless_kit dovize_transcription_output_commands)
dovize_test(input_transcription_output_headless_test SOURCES transcription_output_headless_test.cpp
  DEPS dovize_transcription_output pkg::OUTPUT_IMAGE pkg::ZLIB nlohmann_json::nlohmann_json
  ENVIRONMENT "PULSE_SERVER=unix:/nonexistent/dovize-test-no-pulse;DISPLAY=")
target_compile_definitions(input_transcription_output_headless_test PRIVATE
  DOVIZE_HEADLESS_OUTPUT_PATH="$<TARGET_FILE:dovize-headless-output>")
add_dependencies(input_transcription_output_headless_test dovize-headless-output)
