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
