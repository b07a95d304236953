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
# Image work of the previews on Debian's image libraries. libswscale is
# loaded on the first resize, so only its headers are used here.
dovize_pkg(OUTPUT_IMAGE libpng libjpeg libwebp gdk-pixbuf-2.0)
dovize_pkg(OUTPUT_IMAGE_SWSCALE_HEADERS libswscale)
dovize_library(dovize_output_image
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/output_image.cpp
  PUBLIC_DEPS dovize_core
  DEPS pkg::OUTPUT_IMAGE OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_include_directories(dovize_output_image PRIVATE
  $<TARGET_PROPERTY:pkg::OUTPUT_IMAGE_SWSCALE_HEADERS,INTERFACE_INCLUDE_DIRECTORIES>)
# The history view's reads of the output history (detail, previews, the file
# to reveal) and their commands.
dovize_library(dovize_transcription_output_commands
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/transcription_output_preview.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/transcription_output_commands.cpp
  PUBLIC_DEPS dovize_transcription_output dovize_commands
  DEPS dovize_output_image dovize_history dovize_json)
