dovize_pkg(pcre2 libpcre2-8)
dovize_library(dovize_text_rules
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_rules.cpp
  PUBLIC_DEPS dovize_core
  DEPS pkg::pcre2)
