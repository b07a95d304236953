# Random UUIDs (libuuid).
list(APPEND DOVIZE_CORE_PUBLIC_DEPS uuid)
