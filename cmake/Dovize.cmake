# Helpers shared by every folder of the tree.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
# GoogleTest only for the tests and the benchmarks (which link it too): a
# build of the program alone needs no test package.
if(DOVIZE_TESTS OR DOVIZE_BENCH)
  find_package(GTest REQUIRED)
endif()
find_package(Threads REQUIRED)

# Precompiled headers (DOVIZE_PCH): two host targets build them once, one with the libraries'
# flags (position-independent code) and one with the test programs' (position-independent
# executables and GoogleTest); every library and test program reuses its host's. GCC refuses a
# precompiled header built with other flags, so the hosts take exactly their users' settings.
if(DOVIZE_PCH AND NOT TARGET dovize_pch_lib)
  add_library(dovize_pch_lib OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/stub.cpp)
  target_precompile_headers(dovize_pch_lib PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.hpp)
  if(DOVIZE_TESTS)
    add_library(dovize_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/stub.cpp)
    if(CMAKE_POSITION_INDEPENDENT_CODE)
      set_target_properties(dovize_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(dovize_pch_test PRIVATE -fPIE)
    endif()
    target_link_libraries(dovize_pch_test PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(dovize_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.hpp)
  endif()
endif()

# dovize_library(<name> [SOURCES ...] [DEPS ...] [PUBLIC_DEPS ...])
# A static library (shared with DOVIZE_SHARED_LIBS, which keeps a test build's
# programs small: every test program would otherwise carry its own copy); the tree root `src/` is on its public include path, so
# headers are included as "core/result.hpp", "config/app_config.hpp", ...
function(dovize_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(A_SOURCES)
    if(DOVIZE_SHARED_LIBS)
      add_library(${name} SHARED ${A_SOURCES})
    else()
      add_library(${name} STATIC ${A_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
    if(DOVIZE_PCH)
      target_precompile_headers(${name} REUSE_FROM dovize_pch_lib)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS})
  endif()
endfunction()

# dovize_test(<name> SOURCES ... [DEPS ...] [LABELS unit|x11|keyring|pulse|net|web]
#             [TIMEOUT seconds] [RUN_SERIAL] [ENVIRONMENT ...])
# One CTest test per executable; label "unit" unless told otherwise.
function(dovize_test name)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(DOVIZE_PCH)
    target_precompile_headers(${name} REUSE_FROM dovize_pch_test)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "DOVIZE_SOURCE_DIR=${PROJECT_SOURCE_DIR};${A_ENVIRONMENT}")
  if(A_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# dovize_bench(<name> SOURCES ... [DEPS ...]); names end in _bench and are run by `make bench`.
function(dovize_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# dovize_pkg(<NAME> <pkg-config module>...): imported target pkg::<NAME>.
function(dovize_pkg name)
  if(NOT TARGET pkg::${name})
    pkg_check_modules(DOVIZE_PKG_${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
    add_library(pkg::${name} ALIAS PkgConfig::DOVIZE_PKG_${name})
  endif()
endfunction()

# Folders shared by several subsystems (src/platform, src/input, tests/platform,
# ...) keep one <owner>.cmake fragment per subsystem instead of one list.
macro(dovize_include_fragments)
  file(GLOB _fragments ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _fragments)
  foreach(_fragment ${_fragments})
    include(${_fragment})
  endforeach()
endmacro()
