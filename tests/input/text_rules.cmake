dovize_test(input_text_rules_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_rules_test.cpp DEPS dovize_text_rules)
