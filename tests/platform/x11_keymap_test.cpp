/*
 * Checks the translation of X11 keysyms to Windows virtual-key codes one pair at a time, from a
 * single table run through one lookup call. The call under test is a plain function of its
 * argument, so no X server is needed and the rows may stand in any order.
 */
#include <gtest/gtest.h>

#include "platform/linux/x11_keymap.hpp"

#include <X11/keysym.h>

namespace dovize::platform::x11 {
namespace {

// Lowercase letter keysyms must give the uppercase code: XK_a, itself 0x61, becomes 0x41, while
// 0x61 is the answer for XK_KP_1. Passing a keysym through unchanged would mix up the two.
TEST(X11Keymap, KeysymsToVirtualKeys) {
  struct Case {
    unsigned long ks;
    uint32_t vk;
  };
  // Two keysyms may share a code, as Alt_R and ISO_Level3_Shift do; the last two rows expect 0.
  for (auto c : std::vector<Case>{{XK_Control_L, 0xA2},
                                  {XK_Control_R, 0xA3},
                                  {XK_Shift_L, 0xA0},
                                  {XK_Shift_R, 0xA1},
                                  {XK_Alt_L, 0xA4},
                                  {XK_Alt_R, 0xA5},
                                  {XK_ISO_Level3_Shift, 0xA5},
                                  {XK_Super_L, 0x5B},
                                  {XK_Super_R, 0x5C},
                                  {XK_Caps_Lock, 0x14},
                                  {XK_a, 0x41},
                                  {XK_z, 0x5A},
                                  {XK_0, 0x30},
                                  {XK_9, 0x39},
                                  {XK_F1, 0x70},
                                  {XK_F24, 0x87},
                                  {XK_space, 0x20},
                                  {XK_Return, 0x0D},
                                  {XK_Escape, 0x1B},
                                  {XK_Prior, 0x21},
                                  {XK_Next, 0x22},
                                  {XK_grave, 0xC0},
                                  {XK_backslash, 0xDC},
                                  {XK_KP_1, 0x61},
                                  {0x1008FF13ul, 0},
                                  {0ul, 0}})
    EXPECT_EQ(vk_from_keysym(c.ks), c.vk) << c.ks;
}

}  // namespace
}  // namespace dovize::platform::x11
