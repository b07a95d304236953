# Unicode (ICU) and the runtime (Boost.Asio, 1.81 only).
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
list(APPEND DOVIZE_CORE_PUBLIC_DEPS ICU::uc ICU::i18n Boost::headers)
# Random UUIDs for temporary file names.
list(APPEND DOVIZE_CORE_PUBLIC_DEPS uuid)
