dovize_bench(text_rules_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_rules_bench.cpp
  DEPS dovize_text_rules)
