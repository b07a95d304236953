# Screenshots (capture and encoding), used by the capture step, the agents'
# tools, the assistant and the chat. The resize goes through the image codec
# (libswscale, loaded on use).
dovize_pkg(SCREENSHOT libjpeg libsodium)
dovize_library(dovize_screenshot
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/screenshot_capture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/screenshot_encode.cpp
  PUBLIC_DEPS dovize_core dovize_platform_screen_capture dovize_focus_info
  DEPS pkg::SCREENSHOT dovize_output_image)
