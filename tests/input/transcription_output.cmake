dovize_test(input_transcription_output_test
  SOURCES transcription_output_store_test.cpp transcription_output_retention_test.cpp
  DEPS dovize_transcription_output)
dovize_pkg(ZLIB zlib)
dovize_test(input_output_image_test SOURCES output_image_test.cpp
  DEPS dovize_output_image pkg::OUTPUT_IMAGE pkg::ZLIB)
