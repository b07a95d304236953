// libFuzzer target: every input must satisfy the round-trip property of the
// settings reader and writers (tests/support/json_round_trip.hpp); a broken
// input is reported and stops the run. The bounded, deterministic run of the
// same property is part of the test suite.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/log.hpp"
#include "support/json_round_trip.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dovize::log::set_level(dovize::log::Level::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fault = dovize::testing::round_trip_fault(std::string_view(reinterpret_cast<const char*>(data), size));
  if (fault) {
    std::fprintf(stderr, "round-trip fault: %s\n", fault->c_str());
    __builtin_trap();
  }
  return 0;
}
