#include "input/windows_file_drop.hpp"

#include <gtest/gtest.h>

namespace dovize::input {
namespace {

TEST(WindowsFileDrop, VerbatimPrefixesAreRewritten) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\\\\?\\C:\\dir\\a.txt", u"C:\\dir\\a.txt"},
      {"\\\\?\\UNC\\server\\share\\x", u"\\\\server\\share\\x"},
      {"\\\\?\\unc\\server\\x", u"\\\\server\\x"},
      {"\\\\?\\1:\\x", u"\\\\?\\1:\\x"},  // not a drive letter: kept
      {"\\\\?\\C:", u"C:"},
      {"\\\\?\\C", u"\\\\?\\C"},  // too short to have a drive
      {"C:\\caf\xC3\xA9", u"C:\\caf\u00E9"},
  };
  for (const auto& c : cases) {
    auto r = path_to_clipboard_wide(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out + u'\0') << c.in;
  }
  EXPECT_EQ(path_to_clipboard_wide(std::string("C:\\a\0b", 6)).error(),
            "Windows attachment path contains an embedded null character");
}

TEST(WindowsFileDrop, BlockLayout) {
  auto block = build_file_drop_block({"C:\\a", "C:\\ab"});
  ASSERT_TRUE(block.ok()) << block.error();
  ASSERT_EQ(block->size(), 44u);
  const std::vector<uint8_t> header = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(block->begin(), block->begin() + 20), header);
  EXPECT_EQ((*block)[20], 'C');
  EXPECT_EQ((*block)[26], 'a');
  EXPECT_EQ((*block)[28], 0);  // end of the first path
  EXPECT_EQ((*block)[30], 'C');
  EXPECT_EQ((*block)[42], 0);
  EXPECT_EQ((*block)[43], 0);
  EXPECT_EQ(build_file_drop_block({}).error(), "Windows attachment list is empty");
  EXPECT_EQ(build_file_drop_block({"ok", std::string("\0", 1)}).error(),
            "Windows attachment path contains an embedded null character");
}

}  // namespace
}  // namespace dovize::input
