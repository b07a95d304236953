# Child processes in their own group, with pipes and an explicit environment.
dovize_library(dovize_platform_child_process
  SOURCES linux/child_process.cpp
  PUBLIC_DEPS dovize_core)
# In-memory children for tests: programs that run on a thread of the test.
dovize_library(dovize_platform_fake_child_process
  SOURCES fake/fake_child_process.cpp
  PUBLIC_DEPS dovize_platform_child_process)
