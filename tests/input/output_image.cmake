dovize_pkg(ZLIB zlib)
dovize_test(input_output_image_test SOURCES output_image_test.cpp
  DEPS dovize_output_image pkg::OUTPUT_IMAGE pkg::ZLIB)
