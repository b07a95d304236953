dovize_test(input_delivery_test SOURCES delivery_test.cpp text_field_access_test.cpp
  DEPS dovize_input_delivery)
