# Base64 (libsodium).
dovize_pkg(SODIUM libsodium)
list(APPEND DOVIZE_CORE_PUBLIC_DEPS pkg::SODIUM)
