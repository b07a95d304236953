dovize_pkg(OUTPUT_IMAGE libpng libjpeg libwebp gdk-pixbuf-2.0 libswscale)
dovize_bench(transcription_output_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transcription_output_bench.cpp
  DEPS dovize_transcription_output dovize_output_image pkg::OUTPUT_IMAGE)
