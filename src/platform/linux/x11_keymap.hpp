// Translation between X keysyms and the virtual-key codes that global input
// events carry.
#pragma once

#include <cstdint>

namespace dovize::platform::x11 {

// The virtual-key code of a keysym (its level-0 symbol); 0 when it has none.
uint32_t vk_from_keysym(unsigned long keysym);

}  // namespace dovize::platform::x11
