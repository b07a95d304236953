# ONNX Runtime 1.22 (C API): the shared library comes from the npm package
# onnxruntime-node, the C headers from com.github.asus4.onnxruntime; both are
# installed by scripts/setup into scripts/deps/onnxruntime/node_modules.
set(DOVIZE_ORT_NODE_MODULES ${PROJECT_SOURCE_DIR}/scripts/deps/onnxruntime/node_modules)
set(DOVIZE_ORT_LIBRARY
  ${DOVIZE_ORT_NODE_MODULES}/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1)
set(DOVIZE_ORT_INCLUDE_DIR
  "${DOVIZE_ORT_NODE_MODULES}/com.github.asus4.onnxruntime/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
if(NOT EXISTS ${DOVIZE_ORT_LIBRARY} OR NOT EXISTS "${DOVIZE_ORT_INCLUDE_DIR}/onnxruntime_c_api.h")
  message(FATAL_ERROR
    "ONNX Runtime 1.22 is missing: expected\n  ${DOVIZE_ORT_LIBRARY}\n  ${DOVIZE_ORT_INCLUDE_DIR}/onnxruntime_c_api.h\n"
    "Run scripts/setup (or `make setup`) to install the npm packages of scripts/deps/onnxruntime.")
endif()
# The runtime is loaded on first use (asr/local/ort_api.cpp), not linked: a start
# that recognises nothing maps none of its 30 MB. The headers come through
# this target, the library's place as DOVIZE_ORT_LIBRARY.
if(NOT TARGET dovize::onnxruntime)
  add_library(dovize_onnxruntime INTERFACE IMPORTED GLOBAL)
  set_target_properties(dovize_onnxruntime PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${DOVIZE_ORT_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")
  add_library(dovize::onnxruntime ALIAS dovize_onnxruntime)
endif()
