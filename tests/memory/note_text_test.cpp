// Note text for models: one table of bodies and the text a model receives.
#include <gtest/gtest.h>

#include "memory/note_text.hpp"

namespace dovize::memory {
namespace {

// Each row is rendered on its own. A link whose target is refused keeps its label and gains a note
// that the reference is unavailable; one to a managed attachment keeps the bare label, or a
// general word for image or attachment when the label is empty or itself a path.
TEST(NoteTextForModels, GoldenTable) {
  // Bare text is checked as well as links. A hidden reference runs to the next white space, so
  // "(/etc/hosts)" loses its closing bracket too. Escaped schemes are found under several layers:
  // FILE%25253A needs three decodings to become "FILE:".
  const struct {
    // A script opened inside a link label and closed outside it takes everything from the link on,
    // even the " d" after the closing tag; only text before the link is left.
    std::string body, text;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"<div>\nhidden block\n</div>\n", ""},
      {"# Title\n\nPara", "# Title\n\nPara"},
      {"### Deep", "### Deep"},
      {"- a\n- b", "- a\n- b"},
      {"1. a\n2. b", "- a\n- b"},
      {"- a\n  - b\n- c", "- a- b\n\n- c"},
      {"- a\n\n- b", "- a\n\n- b"},
      {"> quoted *em* **strong**", "quoted *em* **strong**"},
      {"```js\nlet x = 1;\n```", "```\nlet x = 1;\n```"},
      {"a\n\n---\n\nb", "a\n\n\n---\nb"},
      {"`code` and [`x`](https://a.example)", "`code` and [x](https://a.example)"},
      {"[Site](https://example.com \"title\")", "[Site](https://example.com)"},
      {"<https://example.com>", "[附件](https://example.com)"},
      {"![](pic.png)", "图片（引用不可用）"},
      {"![cat](pic.png)", "cat（引用不可用）"},
      {"![cat](https://img.example/c.png)", "[cat](https://img.example/c.png)"},
      {"[doc](pic.png) [top](#top) [q](?a=1)", "[doc](pic.png) [top](#top) [q](?a=1)"},
      {"![](./assets/a.png)", "图片"},
      {"[Report](./.assets/r.pdf)", "Report"},
      {"[](./assets/x.pdf)", "附件"},
      {"![./assets/a.png](https://x.example)", "[图片](https://x.example)"},
      {"[x](javascript:alert(1))", "x（引用不可用）"},
      {"[x](file:///etc/passwd)", "x（引用不可用）"},
      {"[x](data:text/plain,hi)", "x（引用不可用）"},
      {"[x](ftp://host/f)", "x（引用不可用）"},
      {"[x](../secret.md)", "x（引用不可用）"},
      {"[x](C:/Users/a.txt)", "x（引用不可用）"},
      {"[x](/etc/passwd)", "x（引用不可用）"},
      {"[x](a%252e)", "x（引用不可用）"},
      {"[m](mailto:a@b.example) [t](tel:+1)", "[m](mailto:a@b.example) [t](tel:+1)"},
      {"![m](mailto:a@b.example)", "m（引用不可用）"},
      {"[C:/x](https://a.example) [file:///y](https://b.example)",
       "[附件](https://a.example) [附件](https://b.example)"},
      {"a <script>secret</script> b", "a  b"},
      {"a <SCRIPT type=\"x\">s</Script > b", "a  b"},
      {"a <script/> b", "a  b"},
      {"a <scripts>x</scripts> b", "a x b"},
      {"a <style>x</style><iframe src=\"u\">y</iframe> b", "a  b"},
      {"ftp://h/f and https://ok.example/p", "[引用已隐藏] and https://ok.example/p"},
      {"see C:\\Users\\x or ~/notes.md or ../up.md or ./assets/a.png or (/etc/hosts) end",
       "see [引用已隐藏] or [引用已隐藏] or [引用已隐藏] or [引用已隐藏] or ([引用已隐藏] end"},
      {"/home/u/x.md\nok", "[引用已隐藏]\nok"},
      {"run javascript:alert(1) now", "run [引用已隐藏] now"},
      {"x javascript%3Aalert y data%253abc z FILE%25253A/x", "x [引用已隐藏] y [引用已隐藏] z [引用已隐藏]"},
      {"[a <script>b](https://x.example) c</script> d", ""},
      {"before [a <script>b](https://x.example) c</script> d", "before"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_note_for_model(c.body), c.text) << c.body;
}

// The class depends on use as well as target: pic.png is allowed as a link but a RelativePath as
// an image, and tel: is refused for images.
TEST(NoteTextForModels, LinkTargets) {
  using C = LinkTargetClass;
  // Targets are decoded once before they are classed: "%2Fetc" becomes "/etc" and is
  // LocalAbsolute, while "%2541" becomes "%41", still an escape, and is Unsafe. A drive letter
  // such as "c:" must not be taken for a scheme. The literal with \x01 is split because the hex
  // escape would otherwise take in the "b".
  const struct {
    const char* target;
    bool image;
    C cls;
  } cases[] = {
      {"", false, C::Allowed},
      {"data:x", false, C::Inline},
      {"blob:x", true, C::Inline},
      {"/abs", false, C::LocalAbsolute},
      {"~/x", false, C::LocalAbsolute},
      {"c:\\x", false, C::LocalAbsolute},
      {"file:x", false, C::LocalAbsolute},
      {"a/../b", false, C::Traversal},
      {"a\\..\\b", true, C::Traversal},
      {"pic.png", true, C::RelativePath},
      {"pic.png", false, C::Allowed},
      {"ftp://h", false, C::UnsupportedScheme},
      {"a\x01"
       "b",
       false, C::Unsafe},
      {"%2541", false, C::Unsafe},
      {"HTTPS://x", true, C::Allowed},
      {"tel:1", true, C::UnsupportedScheme},
      {"%2Fetc", false, C::LocalAbsolute},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_link_target(c.target, c.image), c.cls) << c.target;
  // Outer spaces are trimmed and %20 is decoded, but "%zz" has no hex digits and "%4" is cut
  // short, so both stay as written.
  EXPECT_EQ(decode_link_target(" a%20b%zz%4 "), "a b%zz%4");
  // Decoding would give a lone 0xff byte, which is not UTF-8, so the target comes back undecoded.
  EXPECT_EQ(decode_link_target("%ff"), "%ff");
  EXPECT_TRUE(is_managed_attachment_ref("./assets/x"));
  EXPECT_FALSE(is_managed_attachment_ref("assets/x"));
}

TEST(NoteTextForModels, EventSpans) {
  const std::string md = "# T\n\nsee <b>x</b>";
  auto events = markdown_events(md);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, MarkdownEvent::Kind::heading);
  // Spans are byte offsets into the source with the end exclusive: 0 to 3 here, without the line
  // break after the heading.
  EXPECT_EQ(md.substr(events[0].start, events[0].end - events[0].start), "# T");
  int html = 0;
  // The opening and the closing tag are separate events, and the "x" between them is not counted,
  // hence 2.
  for (const auto& e : events) html += e.kind == MarkdownEvent::Kind::html_inline;
  EXPECT_EQ(html, 2);
}

}  // namespace
}  // namespace dovize::memory
