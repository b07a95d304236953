# The image codec on Debian's image libraries, for the clipboard's images, the
# output-history previews, the agent's image tools and the activity icons.
# libswscale is loaded on the first resize, so only its headers are used here.
find_package(OpenSSL REQUIRED)
dovize_pkg(OUTPUT_IMAGE libpng libjpeg libwebp gdk-pixbuf-2.0)
dovize_pkg(OUTPUT_IMAGE_SWSCALE_HEADERS libswscale)
dovize_library(dovize_output_image
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/output_image.cpp
  PUBLIC_DEPS dovize_core
  DEPS pkg::OUTPUT_IMAGE OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_include_directories(dovize_output_image PRIVATE
  $<TARGET_PROPERTY:pkg::OUTPUT_IMAGE_SWSCALE_HEADERS,INTERFACE_INCLUDE_DIRECTORIES>)
# PNG bytes as RGBA for the tray icon and the pages' tray and menu images.
target_sources(dovize_output_image PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/png_rgba.cpp)
