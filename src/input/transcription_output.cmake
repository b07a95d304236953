# The output history of assistant replies: manifests, retention of
# attachments, the store under history_outputs.
find_package(OpenSSL REQUIRED)
dovize_library(dovize_transcription_output
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/transcription_output_format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/transcription_output_retention.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/transcription_output_store.cpp
  PUBLIC_DEPS dovize_core dovize_json dovize_config
  DEPS OpenSSL::Crypto uuid)
# The history view's reads of the output history (detail, previews, the file
# to reveal) and their commands.
dovize_library(dovize_transcription_output_commands
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/transcription_output_preview.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/transcription_output_commands.cpp
  PUBLIC_DEPS dovize_transcription_output dovize_commands
  DEPS dovize_output_image dovize_history dovize_json)
