dovize_bench(trigger_decisions_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/trigger_decisions_bench.cpp
  DEPS dovize_triggers dovize_triggers_fake dovize_global_input_fake)
dovize_bench(x11_grab_latency_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/x11_grab_latency_bench.cpp
  DEPS dovize_global_input_x11 pkg::x11_global_input)
target_include_directories(x11_grab_latency_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
