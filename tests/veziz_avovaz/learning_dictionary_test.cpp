// The dictionary body rules and dictionary learning over a data folder with
// stored activity events.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "core/local_date.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/learning/dictionary.hpp"
#include "veziz_avovaz/learning/dictionary_rules.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_text(const fs::path& p) { return dovize::testing::read_file_text(p); }
void put(const fs::path& p, std::string_view text) { dovize::testing::write_file_text(p, text); }

TEST(DictionaryRules, CorrectionRules) {
  const struct {
    const char* text;
    const char* from;  // nullptr: no rule
    const char* to;
  } cases[] = {
      {"把张山改成张三", "张山", "张三"},
      {"用户把用户把A识别成B", "A", "B"},
      {"A → B -> C", "A", "B -> C"},
      {"x->y", "x", "y"},
      {"（张山）=> 《张三》", "张山", "张三"},
      {"A -> ", nullptr, nullptr},
      {"张三", nullptr, nullptr},
      {"a -> password", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto rule = parse_correction_rule(c.text);
    ASSERT_EQ(rule.has_value(), c.from != nullptr) << c.text;
    if (!rule) continue;
    EXPECT_EQ(rule->from, c.from) << c.text;
    EXPECT_EQ(rule->to, c.to) << c.text;
  }
}

TEST(DictionaryRules, TermsAndTargets) {
  EXPECT_EQ(clean_dictionary_term("（张三）"), std::optional<std::string>("张三"));
  EXPECT_FALSE(clean_dictionary_term("张三，李四"));
  EXPECT_TRUE(is_dictionary_term(std::string(40, 'a')));
  EXPECT_FALSE(is_dictionary_term(std::string(41, 'a')));
  for (const char* bad : {"my password", "密码本", "http://x", "a\nb", "", "  "})
    EXPECT_FALSE(is_dictionary_term(bad)) << bad;

  const struct {
    const char* term;
    const char* claim;
    std::optional<std::string> reason;
    bool accepted;
  } cases[] = {
      {"张三", "人名：张三", std::nullopt, true},
      {"张三", "同事", std::nullopt, false},
      {"Zhang3", "", std::nullopt, true},
      {"我觉得不错", "人名：我觉得不错", std::nullopt, false},
      {"张三", "同事", std::string("这是人名"), false},  // the reason holds no 张三
      {"张三", "同事", std::string("人名张三"), true},
      {"请你帮我总结一下", "术语", std::nullopt, false},
      {"项目名称", "", std::nullopt, true},  // holds 项目名
      {"今天天气", "", std::nullopt, false},
      {"内部代号", "", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_dictionary_term(c.term, c.claim, c.reason), c.accepted) << c.term;

  EXPECT_TRUE(is_short_han("张三"));
  EXPECT_FALSE(is_short_han("张三丰丰"));
  EXPECT_FALSE(is_short_han("张3"));
  EXPECT_TRUE(looks_like_sentence("a b c d e"));
  EXPECT_FALSE(looks_like_sentence("a b c d"));
  EXPECT_TRUE(looks_like_sentence("this sentence is long enough"));
  EXPECT_TRUE(looks_like_correction_text("容易识别错成张山"));
  EXPECT_EQ(normalize_alnum_lower("AbC-1 张三！"), "abc1张三");
}

TEST(DictionaryRules, ParseKeysAndRender) {
  auto lenient = parse_dictionary_body("ABC\n# 2025-01-02\n- XYZ\n# Undated\nabc\n", false);
  ASSERT_EQ(lenient.items.size(), 2u);
  EXPECT_EQ(lenient.items[0], (DatedDictionaryItem{DictionaryItem::term("ABC"), std::nullopt}));
  EXPECT_EQ(lenient.items[1], (DatedDictionaryItem{DictionaryItem::term("XYZ"), std::string("2025-01-02")}));

  auto headings = parse_dictionary_body("## 2025-01-02\nA1\n# Notes\n* • B2\r\n- - C3\n# 2025-02-30\nD4", false);
  ASSERT_EQ(headings.items.size(), 4u);
  for (const auto& i : headings.items) EXPECT_EQ(i.date, std::optional<std::string>("2025-01-02"));
  EXPECT_EQ(headings.items[1].item.text, "• B2");  // "*" then a space: only "*" goes
  EXPECT_EQ(headings.items[2].item.text, "- C3");
  EXPECT_EQ(headings.unread.size(), 2u);  // "# Notes" and the impossible date

  EXPECT_EQ(parse_dictionary_body("- 张三 -> 张三", true).rejection,
            std::optional<std::string>("rejected_not_correction_rule"));
  EXPECT_TRUE(parse_dictionary_body("- 张三 -> 张三", false).items.empty());
  EXPECT_EQ(parse_dictionary_body("请你帮我总结一下", true).rejection,
            std::optional<std::string>("rejected_invalid_dictionary_body"));

  EXPECT_EQ(dictionary_item_key(DictionaryItem::term("ABC")), dictionary_item_key(DictionaryItem::term("a b c")));
  EXPECT_EQ(dictionary_item_key(DictionaryItem::term("abc。")), "abc");
  EXPECT_EQ(dictionary_item_key(parse_dictionary_body("X → Y", true).items.at(0).item),
            dictionary_item_key(parse_dictionary_body("x->y", true).items.at(0).item));

  const std::vector<DatedDictionaryItem> existing = {
      {DictionaryItem::replacement("AC", "ABC"), std::string("2025-01-02")}};
  EXPECT_EQ(render_dictionary_document({DictionaryItem::term("ABC"), DictionaryItem::replacement("AC", "ABC")},
                                       existing, "2025-03-04"),
            "# 2025-03-04\n\nABC\n\n# 2025-01-02\n\nAC → ABC\n");
  EXPECT_EQ(render_dictionary_document({}, {}, "2025-03-04"), "");
  EXPECT_EQ(render_dictionary_document({DictionaryItem::term("U")}, {{DictionaryItem::term("U"), std::nullopt}},
                                       "2025-03-04", {{"张三，李四", std::string("2024-01-01")}}),
            "# 2024-01-01\n\n张三，李四\n\n# Undated\n\nU\n");
  EXPECT_EQ(summarize_dictionary_items({DictionaryItem::term("A"), DictionaryItem::replacement("b", "c")}),
            std::optional<std::string>("A、b → c"));
}

// A data folder with stored events and a fixed clock under Asia/Shanghai.
class DictionaryLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    ::tzset();
    const struct {
      const char* id;
      int64_t at;
      VezizAvovazTrigger trigger;
      const char* conversation;
    } events[] = {
        {"draft", 1'000, VezizAvovazTrigger::voice_input_paste, "chat-a"},
        {"final", 2'000, VezizAvovazTrigger::enter_send, "chat-a"},
        {"other_final", 3'000, VezizAvovazTrigger::enter_send, "chat-b"},
        {"early_final", 500, VezizAvovazTrigger::typing_pause, "chat-a"},
        {"click", 4'000, VezizAvovazTrigger::click, nullptr},
    };
    for (const auto& e : events) {
      VezizAvovazEvent ev;
      ev.id = e.id;
      ev.timestamp_ms = 1'766'000'000'000 + e.at;
      ev.trigger = e.trigger;
      ev.app = "WeChat";
      if (e.conversation) ev.conversation_key = e.conversation;
      ASSERT_TRUE(append_event(dir.path(), ev).ok());
    }
  }

  VezizAvovazLearningCandidate term(std::string content, std::vector<std::string> evidence = {"draft", "final"},
                                    std::string claim = "人名：张三") {
    VezizAvovazLearningCandidate c;
    c.type = "dictionary";
    c.claim = claim;
    c.reason = claim;
    c.evidence_ids = std::move(evidence);
    c.new_content = std::move(content);
    c.episode_id = "seg";
    return c;
  }

  fs::path dictionary() const { return dir / "memory/dictionary.md"; }
  std::string today() const { return local_date_text(clock.unix_millis(), clock); }

  testing::ScopedEnv tz{"TZ", std::string("Asia/Shanghai")};
  TempDir dir;
  FakeClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{1'766'100'000'000}}};
};

TEST_F(DictionaryLearning, FirstTermThenDuplicate) {
  std::vector<VezizAvovazLearningCandidate> list = {term("张三\n")};
  auto writes = learn_dictionary_apply(dir.path(), list, clock);
  ASSERT_TRUE(writes.ok()) << writes.error();
  ASSERT_EQ(writes->size(), 1u);
  EXPECT_EQ((*writes)[0], (VezizAvovazLearningMemoryWrite{"memory://dictionary.md", 1}));
  EXPECT_EQ(today(), "2025-12-19");
  EXPECT_EQ(read_text(dictionary()), "# " + today() + "\n\n张三\n");
  EXPECT_EQ(list[0].status, "applied");
  EXPECT_FALSE(list[0].backup_path.has_value());
  EXPECT_EQ(list[0].normalized_value, std::optional<std::string>("张三"));
  EXPECT_EQ(list[0].target_document, std::optional<std::string>("memory://dictionary.md"));
  EXPECT_EQ(list[0].new_content, std::optional<std::string>(read_text(dictionary())));

  // Again, without evidence: duplicate, no evidence check, nothing written.
  std::vector<VezizAvovazLearningCandidate> again = {term("张三", {})};
  const auto before = fs::last_write_time(dictionary());
  auto none = learn_dictionary_apply(dir.path(), again, clock);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(again[0].status, "duplicate");
  EXPECT_EQ(fs::last_write_time(dictionary()), before);
}

TEST_F(DictionaryLearning, Rejections) {
  const struct {
    VezizAvovazLearningCandidate candidate;
    const char* status;
  } cases[] = {
      {term("张三", {}), "rejected_missing_evidence"},
      {term("张山 -> 张三", {}), "rejected_no_voice_draft"},
      {term("张三", {"final"}), "rejected_no_voice_draft"},
      {term("张三", {"draft", "click"}), "rejected_no_final_evidence"},
      {term("张三", {"draft", "other_final"}), "rejected_unrelated_edit"},
      {term("张三", {"draft", "early_final"}), "rejected_unrelated_edit"},
      {term("张山 -> 张三", {"draft", "final"}, "同事"), "rejected_not_dictionary_target"},
      {term("# 2025-01-02"), "rejected_missing_new_content"},
      {term("   "), "rejected_missing_new_content"},
      {term("张三 -> 张三"), "rejected_not_correction_rule"},
      {term("请你帮我总结一下"), "rejected_invalid_dictionary_body"},
      {term("张三", {"draft", "final"}, "my password"), "rejected"},
      {term("张三", {"draft", "final"}, "同事"), "rejected_not_dictionary_target"},
  };
  for (const auto& c : cases) {
    std::vector<VezizAvovazLearningCandidate> list = {c.candidate};
    auto writes = learn_dictionary_apply(dir.path(), list, clock);
    ASSERT_TRUE(writes.ok()) << writes.error();
    EXPECT_TRUE(writes->empty());
    EXPECT_EQ(list[0].status, c.status) << *c.candidate.new_content;
    EXPECT_FALSE(list[0].backup_path || list[0].normalized_value);
  }
  std::vector<VezizAvovazLearningCandidate> note = {term("张三")};
  note[0].type = "knowledge_note";
  ASSERT_TRUE(learn_dictionary_apply(dir.path(), note, clock).ok());
  EXPECT_EQ(note[0].status, "rejected");
  EXPECT_FALSE(fs::exists(dictionary()));

  std::vector<VezizAvovazLearningCandidate> rule = {
      term("张山 -> 张三", {"draft", "final"}, "人名：张三，容易识别错成张山")};
  ASSERT_TRUE(learn_dictionary_apply(dir.path(), rule, clock).ok());
  EXPECT_EQ(rule[0].status, "applied");
  EXPECT_EQ(read_text(dictionary()), "# " + today() + "\n\n张山 → 张三\n");
}

TEST_F(DictionaryLearning, OrderBackupsAndKeptLines) {
  put(dictionary(), "# " + today() + "\n\nC3\n张三，李四\n\n# 2024-05-06\n\nOld1\n# My notes\n\n- 王五 -> 王五\n");
  std::vector<VezizAvovazLearningCandidate> list = {term("A1"), term("B2")};
  auto writes = learn_dictionary_apply(dir.path(), list, clock);
  ASSERT_TRUE(writes.ok()) << writes.error();
  EXPECT_EQ((*writes)[0].count, 2u);
  EXPECT_EQ(read_text(dictionary()),
            "# " + today() + "\n\nA1\nB2\nC3\n张三，李四\n\n# 2024-05-06\n\nOld1\n# My notes\n- 王五 -> 王五\n");
  ASSERT_TRUE(list[0].backup_path && list[1].backup_path);
  EXPECT_NE(*list[0].backup_path, *list[1].backup_path);
  const std::string prefix = "memory://.veziz-avovaz/agent/backups/core/";
  ASSERT_TRUE(list[1].backup_path->starts_with(prefix));
  const std::string second = read_text(core_backup_dir(dir.path()) / list[1].backup_path->substr(prefix.size()));
  EXPECT_NE(second.find("A1\nC3"), std::string::npos) << second;
}

TEST_F(DictionaryLearning, PruningKeepsTheFiveNewest) {
  const fs::path folder = core_backup_dir(dir.path());
  for (int n : {1, 2, 3, 4, 5, 6}) put(folder / ("dictionary." + std::to_string(n) + ".backup.md"), "x");
  put(folder / "dictionary.old.backup.md", "keep");
  put(folder / "dictionary.+7.backup.md", "x");
  prune_dictionary_backups(folder);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"dictionary.+7.backup.md", "dictionary.3.backup.md", "dictionary.4.backup.md",
                                   "dictionary.5.backup.md", "dictionary.6.backup.md", "dictionary.old.backup.md"}));
}

TEST_F(DictionaryLearning, ConcurrentCallsKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::vector<VezizAvovazLearningCandidate> list = {term("T" + std::to_string(t) + "x" + std::to_string(i))};
        ASSERT_TRUE(learn_dictionary_apply(dir.path(), list, clock).ok());
      }
    });
  for (auto& t : threads) t.join();
  const auto parsed = parse_dictionary_body(read_text(dictionary()), false);
  EXPECT_EQ(parsed.items.size(), 20u);
}

}  // namespace
}  // namespace dovize::veziz_avovaz
