#include "assets/assets.hpp"

// The file's bytes are placed into read-only data by the assembler.
#define DOVIZE_STR2(x) #x
#define DOVIZE_STR(x) DOVIZE_STR2(x)
asm(".section .rodata\n"
    ".global dovize_test_clip_begin\n"
    ".global dovize_test_clip_end\n"
    ".balign 16\n"
    "dovize_test_clip_begin:\n"
    ".incbin \"" DOVIZE_STR(DOVIZE_TEST_CLIP_PATH) "\"\n"
    "dovize_test_clip_end:\n"
    ".previous\n");

extern "C" const uint8_t dovize_test_clip_begin[];
extern "C" const uint8_t dovize_test_clip_end[];

namespace dovize::assets {

std::span<const uint8_t> test_clip_wav() {
  return {dovize_test_clip_begin, static_cast<std::size_t>(dovize_test_clip_end - dovize_test_clip_begin)};
}

}  // namespace dovize::assets
