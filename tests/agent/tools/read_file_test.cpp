#include "agent/tools/read_file.hpp"

#include <gtest/gtest.h>

using namespace dovize::agent;
using nlohmann::json;

namespace {

ToolResult page(std::string_view text, json args = json::object(), std::size_t budget = 24000) {
  return page_text_lines(text, "f.txt", page_request_from(args, budget));
}

TEST(ReadPaging, WholeAndEmptyTexts) {
  auto empty = page("");
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ((*empty.extra)["total_lines"], 0);
  EXPECT_EQ((*empty.extra)["full_read"], true);
  auto two = page("a\nb");
  EXPECT_EQ(two.output, "a\nb");
  EXPECT_EQ(two.extra->dump(),
            "{\"char_offset\":0,\"chars_returned\":3,\"full_read\":true,\"limit\":null,\"max_output_chars\":24000,"
            "\"next_char_offset\":null,\"next_offset\":null,\"offset\":0,\"total_lines\":2,\"truncated\":false}");
  auto past = page("a\nb", {{"offset", 2}});
  EXPECT_EQ(past.output, "");
  EXPECT_EQ((*past.extra)["truncated"], false);
  EXPECT_EQ((*past.extra)["full_read"], false);
  EXPECT_EQ((*past.extra)["next_offset"], nullptr);
  auto none = page("a\nb", {{"limit", 0}});
  EXPECT_EQ(none.output, "");
  EXPECT_TRUE(none.truncated);
  EXPECT_EQ((*none.extra)["next_offset"], 0);
}

TEST(ReadPaging, LineWindowsAndBudget) {
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "abc\n";
  auto first = page(lines, {{"offset", 0}});
  EXPECT_EQ(first.output, lines.substr(0, 8000) + "\n[Showing lines 1-2000 of 3000. Use offset=2000 to continue.]");
  EXPECT_EQ((*first.extra)["limit"], 2000);
  auto all = page(lines);
  EXPECT_EQ(all.output, lines);
  EXPECT_FALSE(all.truncated);
  auto text_offset = page(lines, {{"offset", "10"}});
  EXPECT_EQ((*text_offset.extra)["offset"], 0);
  EXPECT_EQ((*text_offset.extra)["limit"], 2000);

  std::string long_line(30000, 'x');
  auto head = page(long_line);
  EXPECT_EQ(head.output, std::string(24000, 'x') +
                             "\n\n[Output truncated at 24000 chars. Use offset=0, char_offset=24000 to continue.]");
  auto rest = page(long_line, {{"offset", 0}, {"char_offset", 24000}});
  EXPECT_EQ(rest.output, std::string(6000, 'x'));
  EXPECT_FALSE(rest.truncated);
  // The budget runs out exactly at a line end.
  auto exact = page("abcd\nefgh\n", {}, 5);
  EXPECT_EQ(exact.output, "abcd\n\n[Output truncated at 5 chars. Use offset=1 to continue.]");
  // CR LF line ends stay and count.
  auto crlf = page("ab\r\ncd\r\n", {}, 4);
  EXPECT_EQ(crlf.output, "ab\r\n\n[Output truncated at 4 chars. Use offset=1 to continue.]");
  // Characters, not bytes.
  auto wide = page("你好世界", {}, 2);
  EXPECT_EQ(wide.output, "你好\n\n[Output truncated at 2 chars. Use offset=0, char_offset=2 to continue.]");
  EXPECT_EQ(page("ok\xff\n", {}).output, "ok\xff\n");
}

TEST(ReadPaging, Preview) {
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += "l" + std::to_string(i) + "\n";
  auto r = page(lines);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "l" + std::to_string(i) + "\n";
  EXPECT_EQ(r.preview, expected);
  EXPECT_EQ(page(std::string(3000, 'p')).preview, std::string(2000, 'p') + "\u2026");
}

}  // namespace

#include "agent/tools/web_text.hpp"

namespace {

TEST(WebText, HtmlToText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<h2>Title</h2><p>Body &amp; more</p>", "\n## Title\nBody & more\n"},
      {"<ul><li>a</li><li>b</li></ul>", "\n- a\n- b\n"},
      {"<h1>A</h1><h4>B</h4><h6>C</h6>", "\n# A\n#### B\n#### C\n"},
      {"<p>x &amp;lt; y</p>", "\nx &lt; y\n"},
      {"<body><script>s()</script><style>p{}</style><nav>n</nav><footer>f</footer><header>h</header><aside>a</aside>"
       "<iframe>i</iframe><noscript>ns</noscript><svg><text>t</text></svg><form>fo</form><p>kept</p></body>",
       "\nkept\n"},
      {"<p></p><p></p><p></p><p></p><p></p><p></p><p></p><p></p><p></p><p></p><p>end</p>", "\n\nend\n"},
      {"  {\"a\": 1}  \n\n\n\n  second  ", "{\"a\": 1}\n\n\nsecond\n"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
  // Nothing left after the reduction: the plain stripper's answer.
  EXPECT_EQ(html_to_text("<script>x</script>"), "");
  EXPECT_EQ(strip_html_tags("a<b c<d"), "a");
  EXPECT_EQ(strip_html_tags("<p>1 &amp;lt; 2 &#39;q&#39;</p><script>no</script>ok"), "1 &lt; 2 'q'ok");
}

TEST(WebText, BodyDecoding) {
  const std::string gbk_ni_hao = "\xC4\xE3\xBA\xC3";  // 你好 in GBK
  EXPECT_EQ(decode_web_body(gbk_ni_hao, "text/html; charset=gbk"), "你好");
  EXPECT_EQ(decode_web_body(gbk_ni_hao, "text/html; charset=\"GB2312\""), "你好");
  EXPECT_EQ(decode_web_body("\x82\xA0", "text/html;charset=shift_jis"), "あ");
  EXPECT_EQ(decode_web_body("caf\xE9", "text/plain; charset=iso-8859-1"), "café");
  EXPECT_EQ(decode_web_body("ok\xff", "text/html"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_web_body("ok", "text/html; charset=klingon"), "ok");
  EXPECT_EQ(decode_web_body("\xEF\xBB\xBFhi", "text/html; charset=gbk"), "hi");
  EXPECT_EQ(decode_web_body(std::string("\xFF\xFEh\0i\0", 6), ""), "hi");
  EXPECT_EQ(decode_web_body(std::string("\xFE\xFF\0h\0i", 6), ""), "hi");
}

}  // namespace

#include "memory/skills/builtin.hpp"

namespace {

TEST(ReadVirtual, ConfigMasking) {
  json tree = {{"ai",
                {{"api_key", "sk-1234567890"},
                 {"short_token", "abc"},
                 {"empty_secret", ""},
                 {"max_output_tokens", 4096},
                 {"credentials", {{"user", "me"}, {"list", {"a", ""}}}},
                 {"endpoint", "https://user:pa55@proxy.example:8080/v1"},
                 {"plain", "https://example.com/a@b"}}},
               {"providers", {{{"name", "x"}, {"apiKey", "k"}}}}};
  redact_config_json(tree);
  EXPECT_EQ(tree.dump(), json({{"ai",
                                {{"api_key", "****"},
                                 {"short_token", "****"},
                                 {"empty_secret", ""},
                                 {"max_output_tokens", 4096},
                                 {"credentials", {{"user", "****"}, {"list", {"****", ""}}}},
                                 {"endpoint", "https://user:****@proxy.example:8080/v1"},
                                 {"plain", "https://example.com/a@b"}}},
                               {"providers", {{{"name", "x"}, {"apiKey", "****"}}}}})
                             .dump());
}

TEST(ReadVirtual, BuiltinSkills) {
  const dovize::config::SkillEntry* assistant = nullptr;
  const dovize::config::SkillEntry* input = nullptr;
  for (const auto& s : dovize::memory::builtin_skill_list()) {
    if (s.scope == dovize::config::SkillScope::voice_assistant && !assistant) assistant = &s;
    if (s.scope == dovize::config::SkillScope::voice_input && !input) input = &s;
  }
  ASSERT_TRUE(assistant && input);
  EXPECT_EQ(builtin_skill_text(input->name), std::nullopt);
  auto text = builtin_skill_text(assistant->name);
  ASSERT_TRUE(text);
  auto page =
      page_text_lines(*text, "builtin://" + assistant->name, page_request_from({{"offset", 0}, {"limit", 3}}, 24000));
  EXPECT_TRUE(page.output.starts_with("---\nname: " + assistant->name + "\ndescription: "));
  EXPECT_NE(page.output.find("\n\n[Showing lines 1-3 of "), std::string::npos);
}

}  // namespace
