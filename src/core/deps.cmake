find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
list(APPEND DOVIZE_CORE_PUBLIC_DEPS spdlog::spdlog fmt::fmt)
