# The edition's answer is a JSON object; a flavor given to the build is fixed
# in it.
find_package(nlohmann_json 3 REQUIRED)
list(APPEND DOVIZE_CORE_PUBLIC_DEPS nlohmann_json::nlohmann_json)
if(DOVIZE_BUILD_FLAVOR)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/edition.cpp PROPERTIES
    COMPILE_DEFINITIONS "DOVIZE_BUILD_FLAVOR=\"${DOVIZE_BUILD_FLAVOR}\"")
endif()
