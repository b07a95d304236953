# Text delivery into the focused field: paste, typing, the way a window reads
# text (terminals), key combinations, clipboard-based field access.
dovize_library(dovize_input_delivery
  SOURCES text_delivery.cpp delivery_way.cpp key_names.cpp text_field_access.cpp windows_file_drop.cpp
  PUBLIC_DEPS dovize_core dovize_platform_output)
