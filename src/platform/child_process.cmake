# Child processes in their own group, with pipes and an explicit environment.
dovize_library(dovize_platform_child_process
  SOURCES linux/child_process.cpp
  PUBLIC_DEPS dovize_core)
