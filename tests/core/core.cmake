# Core kit tests owned by the core subsystem.
dovize_test(core_os_error_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/os_error_test.cpp DEPS dovize_core)
dovize_test(core_channel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp DEPS dovize_core)
dovize_test(core_unicode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unicode_test.cpp DEPS dovize_core)
dovize_test(core_atomic_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/atomic_file_test.cpp DEPS dovize_core)
dovize_test(core_paths_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp DEPS dovize_core)
dovize_test(core_cancel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cancel_test.cpp DEPS dovize_core)
dovize_test(core_runtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp DEPS dovize_core)
dovize_test(core_async_mutex_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_mutex_test.cpp DEPS dovize_core)
