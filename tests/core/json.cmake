dovize_test(core_json_test
  SOURCES json/text_reader_test.cpp json/text_writer_test.cpp json/record_test.cpp json/message_test.cpp json/value_end_test.cpp
  DEPS dovize_json)
