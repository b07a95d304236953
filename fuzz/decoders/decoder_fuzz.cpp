// libFuzzer targets for the readers of outside data: one program per reader,
// chosen at build time (DOVIZE_FUZZ_PROPERTY names the property function of
// tests/support). An input that breaks the property is reported and stops
// the run. The bounded, deterministic run of the same properties is part of
// the test suite (tests/fault/decoders_fuzz_test.cpp).
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/log.hpp"
#include DOVIZE_FUZZ_HEADER

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dovize::log::set_level(dovize::log::Level::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fault = dovize::testing::DOVIZE_FUZZ_PROPERTY(std::string_view(reinterpret_cast<const char*>(data), size));
  if (fault) {
    std::fprintf(stderr, "property fault: %s\n", fault->c_str());
    __builtin_trap();
  }
  return 0;
}
