dovize_test(platform_focus_info_test SOURCES focus_info_json_test.cpp DEPS dovize_focus_info)
dovize_pkg(x11_output x11 xtst xfixes)
add_executable(x11_field_client x11/field_client.cpp)
target_link_libraries(x11_field_client PRIVATE pkg::x11_output dovize_core)
# A program that reads its terminal's keys raw, as editors in a terminal do.
add_executable(x11_raw_key_reader x11/raw_key_reader.cpp)
# A real GTK entry and text view whose text the field tests read back.
dovize_pkg(GTK3 gtk+-3.0)
add_executable(x11_gtk_field_window x11/gtk_field_window.cpp)
target_link_libraries(x11_gtk_field_window PRIVATE pkg::GTK3 pkg::x11_output)
dovize_test(platform_spare_key_pool_test SOURCES spare_key_pool_test.cpp DEPS dovize_platform_x11_output)
dovize_test(platform_x11_keyboard_test SOURCES x11/x11_keyboard_test.cpp x11/x11_terminal.cpp
  DEPS dovize_platform_x11_output dovize_input_delivery pkg::x11_output LABELS x11 TIMEOUT 600)
dovize_test(platform_x11_focus_test SOURCES x11/x11_focus_test.cpp
  DEPS dovize_platform_x11_output pkg::x11_output LABELS x11)
dovize_test(platform_x11_clipboard_test SOURCES x11/x11_clipboard_test.cpp
  DEPS dovize_platform_x11_output LABELS x11)
dovize_test(platform_x11_delivery_test SOURCES x11/x11_delivery_test.cpp x11/x11_field_access_test.cpp
  DEPS dovize_platform_x11_output dovize_input_delivery LABELS x11)
# Real terminals (xterm, xfce4-terminal, mlterm from scripts/deps/delivery.apt), each on a server of its own.
dovize_test(platform_x11_terminal_delivery_test SOURCES x11/x11_terminal_delivery_test.cpp x11/x11_terminal.cpp
  DEPS dovize_platform_x11_output dovize_input_delivery pkg::x11_output LABELS x11 TIMEOUT 600)
target_compile_definitions(platform_x11_terminal_delivery_test PRIVATE
  DOVIZE_RAW_KEY_READER="$<TARGET_FILE:x11_raw_key_reader>")
add_dependencies(platform_x11_terminal_delivery_test x11_raw_key_reader)
target_compile_definitions(platform_x11_delivery_test PRIVATE
  DOVIZE_GTK_FIELD_WINDOW="$<TARGET_FILE:x11_gtk_field_window>")
add_dependencies(platform_x11_delivery_test x11_gtk_field_window)
foreach(_t platform_x11_keyboard_test platform_x11_focus_test platform_x11_clipboard_test
    platform_x11_delivery_test)
  target_compile_definitions(${_t} PRIVATE DOVIZE_FIELD_CLIENT="$<TARGET_FILE:x11_field_client>")
  add_dependencies(${_t} x11_field_client)
endforeach()
