// Learning runs: the segment's events and statistics, frame choice, voice
// drafts, the learning agent's reading of a segment, the prompt and message,
// the model choice, the run itself with a scripted agent runner, and
// automatic learning on a test clock. Run with TZ=Asia/Shanghai.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "config/app_config.hpp"
#include "config/outgoing_records.hpp"
#include "core/atomic_file.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/episodes/learning_reading.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/auto_learning.hpp"
#include "veziz_avovaz/learning/run.hpp"
#include "veziz_avovaz/learning/run_commands.hpp"
#include "veziz_avovaz/learning/run_inputs.hpp"
#include "veziz_avovaz/learning/run_prompt.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using Trigger = VezizAvovazTrigger;
using nlohmann::json;

constexpr int64_t T = 1772330400000;  // 2026-03-01 10:00 in Shanghai

VezizAvovazEvent ev(std::string id, int64_t ts, Trigger trigger = Trigger::click, std::optional<uint64_t> hash = {},
                    std::string app = "Lark") {
  VezizAvovazEvent e;
  e.id = std::move(id);
  e.timestamp_ms = ts;
  e.trigger = trigger;
  e.app = std::move(app);
  e.screenshot_path = "memory/.veziz-avovaz/assets/" + e.id + ".jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/" + e.id + ".jpg";
  e.width = e.height = 8;
  e.file_size = 4;
  e.frame_hash = hash;
  e.capture_role = "anchor";
  return e;
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(write_file_atomic(p, text));
}

std::vector<size_t> positions(const std::vector<VezizAvovazEvent>& chosen) {
  std::vector<size_t> out;
  for (const auto& e : chosen) out.push_back(std::stoul(e.id.substr(1)));
  return out;
}

std::vector<VezizAvovazEvent> frames(size_t n, std::function<Trigger(size_t)> trigger) {
  std::vector<VezizAvovazEvent> out;
  for (size_t i = 0; i < n; ++i) out.push_back(ev("f" + std::to_string(i), T + int64_t(i), trigger(i), 1000 + i));
  return out;
}

// ---- inputs -------------------------------------------------------------------------

TEST(LearningInputs, FrameChoice) {
  const auto plain = [](size_t) { return Trigger::click; };
  struct Case {
    const char* name;
    std::vector<VezizAvovazEvent> events;
    std::vector<size_t> expected;
  } cases[] = {
      {"17 plain", frames(17, plain), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}},
      {"40 plain", frames(40, plain), {0, 2, 5, 7, 10, 13, 15, 18, 20, 23, 26, 28, 31, 33, 36, 39}},
      {"20 app switches",
       frames(20, [](size_t) { return Trigger::app_switch; }),
       {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 19}},
      {"30 with preferred 3 and 9",
       frames(30, [](size_t i) { return i == 3 || i == 9 ? Trigger::enter_send : Trigger::scroll_stop; }),
       {0, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29}},
      {"16 kept whole", frames(16, plain), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const auto& c : cases) EXPECT_EQ(positions(select_learning_frames(c.events)), c.expected) << c.name;

  // Repeats: one hash, or one path without a hash, is one frame.
  auto a = ev("f0", T, Trigger::click, 7), b = ev("f1", T + 1, Trigger::click, 7);
  auto c = ev("f2", T + 2), d = ev("f3", T + 3);
  d.screenshot_path = c.screenshot_path;
  EXPECT_EQ(positions(select_learning_frames({a, b, c, d})), (std::vector<size_t>{0, 2}));
  const auto stats = learning_input_stats({a, b, c, d});
  EXPECT_EQ(stats.frames_used, 3u);  // paths do not count as repeats here
}

TEST(LearningInputs, StatisticsCountRepeatedHashesOnce) {
  const auto s = learning_input_stats({ev("a", T, Trigger::click, 1), ev("b", T, Trigger::click, 2),
                                       ev("c", T, Trigger::click, 3), ev("d", T, Trigger::click, 2), ev("e", T)});
  EXPECT_EQ(s.frames_total, 5u);
  EXPECT_EQ(s.frames_used, 4u);
  EXPECT_EQ(s.events_total, 5u);
  EXPECT_EQ(learning_input_stats({}), VezizAvovazLearningInputStats{});
}

TEST(LearningInputs, SegmentEventsByIdsOrRange) {
  testing::TempDir dir;
  for (const auto& e : {ev("x", T + 86400000), ev("y", T + 5), ev("z", T - 86400000), ev("w", T + 6)})
    ASSERT_TRUE(append_event(dir.path(), e));
  auto by_ids = learning_input_events(dir.path(), LearningSegment{"s", {"x", "z", "y", "gone"}, 0, 0}, kUnlimitedRead);
  ASSERT_TRUE(by_ids);
  EXPECT_EQ(positions({}), std::vector<size_t>{});
  std::vector<std::string> ids;
  for (const auto& e : *by_ids) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "y", "x"}));
  auto range = learning_input_events(dir.path(), LearningSegment{"s", {}, T, T + 5}, kUnlimitedRead);
  ASSERT_TRUE(range);
  ASSERT_EQ(range->size(), 1u);
  EXPECT_EQ((*range)[0].id, "y");
  auto backwards = learning_input_events(dir.path(), LearningSegment{"s", {}, T + 10, T}, kUnlimitedRead);
  ASSERT_TRUE(backwards);
  EXPECT_TRUE(backwards->empty());
}

// The learning detail read with a budget, as the window's thread asks for
// it, over more events than a budget's few pieces: a launch's first call
// refuses rather than read whole logs or open the index, on a folder never
// indexed (older data) as on one with its index; the same call without a
// budget answers, and from then on the detail is at hand and the unlimited
// reading's, byte for byte, a line added since included.
TEST(LearningInputs, TheDetailIsAtHandOnceALaunchReadItsLogs) {
  testing::TempDir dir;
  constexpr int64_t kDay = 86'400'000;
  constexpr int kPerDay = 150;
  static_assert(3 * kPerDay > ReadBudget::kFewPieces);
  for (int d = 0; d < 3; ++d)
    for (int k = 0; k < kPerDay; ++k) {
      const int n = d * kPerDay + k;
      ASSERT_TRUE(append_event(dir.path(), ev("e" + std::to_string(n), T + d * kDay + k, Trigger::click, n % 97)));
    }
  struct Case {
    const char* what;
    LearningSegment segment;
    uint64_t events;  // before the line added
  };
  const std::vector<Case> cases = {
      {"by ids", {"s-ids", {"e0", "e151", "e449", "e-new", "gone"}, 0, 0}, 3},
      {"a range in one day", {"s-day", {}, T + kDay, T + kDay + 9}, 10},
      {"a range over every day", {"s-all", {}, T, T + 3 * kDay}, 3 * kPerDay},
  };
  const auto detail = [&](const LearningSegment& segment, ReadBudget* budget) {
    auto d = segment_learning_detail(dir.path(), segment, budget);
    return d ? learning_detail_json(*d) : "error: " + d.error();
  };
  for (const bool indexed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (indexed ? ", index in place" : ", no index"));
      if (indexed) {
        ASSERT_TRUE(refresh_event_index(dir.path()));
      }
      forget_kept_event_logs();
      {
        ReadBudget budget;
        (void)detail(c.segment, &budget);
        EXPECT_TRUE(budget.refused()) << "a launch's first call";
      }
      const std::string whole = detail(c.segment, nullptr);
      auto stats = json::parse(whole, nullptr, false);
      ASSERT_TRUE(stats.is_object()) << whole;
      EXPECT_EQ(stats["input_stats"]["events_total"], c.events) << whole;
      ReadBudget budget;
      EXPECT_EQ(detail(c.segment, &budget), whole);
      EXPECT_FALSE(budget.refused());
    }
  }
  // A line added to a kept log: the next call at hand counts it.
  ASSERT_TRUE(append_event(dir.path(), ev("e-new", T + kDay + 5, Trigger::click, 1)));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", a line added");
    ReadBudget budget;
    const std::string at_hand = detail(c.segment, &budget);
    EXPECT_FALSE(budget.refused());
    EXPECT_EQ(at_hand, detail(c.segment, nullptr));
    EXPECT_EQ(json::parse(at_hand)["input_stats"]["events_total"], c.events + 1) << at_hand;
  }
}

TEST(LearningInputs, IndentLines) {
  EXPECT_EQ(indent_lines("a\n\nb\n", 2), "  a\n\n  b");
  EXPECT_EQ(indent_lines("a\r\nb", 6), "      a\n      b");
  EXPECT_EQ(indent_lines("", 2), "");
}

// ---- voice drafts -------------------------------------------------------------------

std::string record(std::string id, int64_t seconds, std::string text, std::string type = "voice_input",
                   std::string status = "success", std::optional<uint64_t> ai_ms = {}) {
  config::TranscriptionRecord r;
  r.id = std::move(id);
  r.text = std::move(text);
  r.timestamp = seconds;
  r.status = std::move(status);
  r.record_type = std::move(type);
  r.ai_duration_ms = ai_ms;
  return dovize::json::to_text(r);
}

void write_history(const fs::path& data, const std::vector<std::string>& records) {
  std::string text = R"({"version":"1.0","records":[)";
  for (size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  put(data / "transcriptions.json", text + "]}");
}

TEST(VoiceDrafts, MatchingTable) {
  const int64_t S = T / 1000;
  const auto paste = [](std::string id, int64_t ts) { return ev(std::move(id), ts, Trigger::voice_input_paste); };
  const auto assistant = [](std::string id, int64_t ts) {
    return ev(std::move(id), ts, Trigger::voice_assistant_paste);
  };
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<VezizAvovazEvent> events;
    std::vector<std::pair<std::string, std::string>> expected;  // event, record
  } cases[] = {
      {"assistant time adds its model time",
       {record("r1", S, "hello", "voice_assistant", "success", 9000)},
       {assistant("a", T + 9000)},
       {{"a", "r1"}}},
      {"31 s away is too far",
       {record("r1", S, "hello", "voice_assistant", "success", 9000)},
       {assistant("a", T + 40000)},
       {}},
      {"30 s either side is inside",
       {record("r1", S - 30, "x"), record("r2", S + 60, "y")},
       {paste("a", T), paste("b", T + 90000)},
       {{"a", "r1"}, {"b", "r2"}}},
      {"a tie gives nothing", {record("r1", S - 5, "x"), record("r2", S + 5, "y")}, {paste("a", T)}, {}},
      {"a record serves one event", {record("r1", S, "x")}, {paste("a", T), paste("b", T + 2000)}, {{"a", "r1"}}},
      {"failed and blank records are never used",
       {record("r1", S, "x", "voice_input", "failed"), record("r2", S, "  ")},
       {paste("a", T)},
       {}},
      {"the kind must match", {record("r1", S, "x", "voice_assistant")}, {paste("a", T)}, {}},
      {"other triggers want nothing", {record("r1", S, "x")}, {ev("a", T, Trigger::enter_send)}, {}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    write_history(dir.path(), c.records);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : load_voice_draft_evidence(dir.path(), c.events)) got.emplace_back(d.event_id, d.record_id);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(VoiceDrafts, TextIsTrimmedAndCutAt800Characters) {
  testing::TempDir dir;
  const int64_t S = T / 1000;
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "字";
  std::string exact;
  for (int i = 0; i < 800; ++i) exact += "a";
  write_history(dir.path(), {record("r1", S, "  " + long_text + " "), record("r2", S + 100, exact)});
  auto drafts = load_voice_draft_evidence(
      dir.path(), {ev("a", T, Trigger::voice_input_paste), ev("b", T + 100000, Trigger::voice_input_paste)});
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].draft_text.size(), 800u * 3);
  EXPECT_TRUE(drafts[0].truncated);
  EXPECT_EQ(drafts[1].draft_text, exact);
  EXPECT_FALSE(drafts[1].truncated);
}

TEST(VoiceDrafts, AMissingOrBrokenHistoryGivesNone) {
  testing::TempDir dir;
  EXPECT_TRUE(load_voice_draft_evidence(dir.path(), {ev("a", T, Trigger::voice_input_paste)}).empty());
  put(dir / "transcriptions.json", "{broken");
  log::ScopedCapture logs;
  EXPECT_TRUE(load_voice_draft_evidence(dir.path(), {ev("a", T, Trigger::voice_input_paste)}).empty());
  EXPECT_TRUE(logs.contains("[VezizAvovaz] Failed to parse transcription store for voice draft evidence: "));
}

// ---- reading for the learning agent ---------------------------------------------------

TEST(LearningReading, SegmentJson) {
  testing::TempDir dir;
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(append_event(dir.path(), ev("e" + std::to_string(i), T + i, Trigger::click, i)));
  auto text = read_episode_for_learning(dir.path(), LearningSegment{"Lark:1", {}, T, T + 39});
  ASSERT_TRUE(text) << text.error();
  auto v = json::parse(*text);
  EXPECT_EQ(v["events"].size(), 40u);
  EXPECT_EQ(v["events_total"], 40);
  ASSERT_EQ(v["image_evidence"].size(), 16u);
  EXPECT_EQ(v["image_evidence"][0].dump(), R"({"event_id":"e0","image_index":1,"trigger":"Click"})");
  EXPECT_EQ(v["image_evidence"][15]["image_index"], 16);
  EXPECT_EQ(v["events"][0].dump(),
            R"({"app":"Lark","capture_role":"anchor","conversation_key":null,"draft_related":false,"id":"e0",)"
            R"("timestamp_ms":1772330400000,"trigger":"Click","window":null})");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "events_total", "image_evidence", "segment_id", "time_range",
                                            "voice_drafts"}));

  // Ids given: the range only repeats the arguments.
  auto by_ids = read_episode_for_learning(dir.path(), LearningSegment{"s", {"e3"}, 5, 6});
  ASSERT_TRUE(by_ids);
  EXPECT_EQ(json::parse(*by_ids)["time_range"].dump(), R"({"end_ms":6,"start_ms":5})");
  EXPECT_EQ(json::parse(*by_ids)["events_total"], 1);

  auto none = read_episode_for_learning(dir.path(), LearningSegment{"s", {}, 0, 1});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, R"({"events":[],"events_total":0,"image_evidence":[],"segment_id":"s",)"
                   R"("time_range":{"end_ms":1,"start_ms":0},"voice_drafts":[]})");
}

TEST(LearningReading, OneScreenshotRepeatedIsOneImage) {
  testing::TempDir dir;
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(append_event(dir.path(), ev("e" + std::to_string(i), T + i, Trigger::click, 99)));
  auto text = read_episode_for_learning(dir.path(), LearningSegment{"s", {}, T, T + 40});
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["image_evidence"].size(), 1u);
}

// ---- prompt and message -------------------------------------------------------------

TEST(LearningPrompt, BlocksAndTargets) {
  const std::string empty = build_learning_system_prompt(std::nullopt);
  EXPECT_EQ(empty.rfind("# Identity\nYou are the memory assistant for Dovize continuous learning.", 0), 0u);
  EXPECT_NE(empty.find("<targets>\n  <knowledge_targets>\n  </knowledge_targets>\n</targets>"), std::string::npos);
  EXPECT_EQ(build_learning_system_prompt(std::string("  \n ")), empty);
  const std::string with = build_learning_system_prompt(std::string("\n- Work: notes\n\n- Home\n"));
  EXPECT_NE(with.find("<targets>\n  - Work: notes\n\n  - Home\n</targets>"), std::string::npos);
  for (const char* heading :
       {"# Global Learning Principles", "# Voice Input Evidence Rules", "<learning_skills>",
        "<learning_skill id=\"episode_summary\" required=\"true\">", "</learning_skills>", "# Tool Contract",
        "# Execution Rules", "0 learning candidates is valid and common.", "# Knowledge Base Targets For This Run"})
    EXPECT_NE(empty.find(heading), std::string::npos) << heading;
  // The summary skill's lines are indented by six spaces.
  EXPECT_NE(empty.find("\n      ## Length\n"), std::string::npos);
}

// ---- model choice -------------------------------------------------------------------

config::AppConfig settings_from(const std::string& text) {
  auto c = dovize::json::from_text<config::AppConfig>(text);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? *c : config::AppConfig{};
}

TEST(LearningModel, ChoiceAndRefusals) {
  const std::string none_text =
      "No available AI model is configured. Enable a vision-capable model on the Intelligence page first";
  struct Case {
    const char* name;
    std::string settings;
    std::optional<std::string> token;
    std::string error;  // empty: accepted
  } cases[] = {
      {"provider none with spaces", R"({"ai":{"input_assistant":{"provider":" none "}}})", {}, none_text},
      {"empty provider", R"({"ai":{"input_assistant":{"provider":""}}})", {}, none_text},
      {"no ai section", "{}", {}, none_text},
      {"ollama without a model",
       R"({"ai":{"input_assistant":{"provider":"ollama"},"providers":{"ollama":{"enabled":true}}}})",
       {},
       "Configure the Ollama model on the Intelligence page first"},
      {"member signed out",
       R"({"ai":{"input_assistant":{"provider":"dovize_member"},"providers":{}}})",
       {},
       "Configure the Dovize Member API key in Intelligence settings first"},
      {"deepseek",
       R"({"ai":{"input_assistant":{"provider":"deepseek","model":"m"},"providers":{"deepseek":{"api_key":"k"}}}})",
       {},
       "The current model does not support image learning. Switch to a vision-capable model on the Intelligence page"},
  };
  for (const auto& c : cases) {
    auto r = resolve_learning_model(settings_from(c.settings), c.token);
    ASSERT_FALSE(r) << c.name;
    // The display name is the provider layer's; the rest of the text is fixed.
    if (std::string(c.name) == "member signed out") {
      EXPECT_EQ(r.error().rfind("Configure the ", 0), 0u) << r.error();
      EXPECT_NE(r.error().find(" API key in Intelligence settings first"), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }

  auto ollama = resolve_learning_model(
      settings_from(
          R"({"ai":{"input_assistant":{"provider":"ollama","model":"llava"},"providers":{"ollama":{"enabled":true}}}})"),
      std::nullopt);
  ASSERT_TRUE(ollama) << ollama.error();
  EXPECT_EQ(ollama->model, "llava");
  EXPECT_FALSE(ollama->api_key);
  EXPECT_FALSE(ollama->service_tier);

  auto codex = resolve_learning_model(
      settings_from(
          R"({"ai":{"input_assistant":{"provider":"codex_oauth"},"providers":{"codex_oauth":{"enabled":true}}}})"),
      std::nullopt);
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(codex->model, "gpt-5.5:low");
  EXPECT_FALSE(codex->api_key);
  EXPECT_EQ(codex->codex_auth_mode, "managed");
  EXPECT_EQ(codex->reasoning_effort, "low");

  auto volc = resolve_learning_model(
      settings_from(
          R"({"ai":{"input_assistant":{"provider":"volcengine","model":"v"},"providers":{"volcengine":{"api_key":"k","service_tier":" fast "}}}})"),
      std::nullopt);
  ASSERT_TRUE(volc) << volc.error();
  EXPECT_EQ(volc->service_tier, "fast");
  EXPECT_EQ(volc->api_key, "k");
  auto openai = resolve_learning_model(
      settings_from(
          R"({"ai":{"input_assistant":{"provider":"openai","model":"g"},"providers":{"openai":{"api_key":"k","service_tier":"fast"}}}})"),
      std::nullopt);
  ASSERT_TRUE(openai) << openai.error();
  EXPECT_FALSE(openai->service_tier);

  auto member = resolve_learning_model(
      settings_from(R"({"ai":{"input_assistant":{"provider":"dovize_member"},"providers":{}}})"), std::string("tok"));
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ(member->api_key, "tok");
  EXPECT_EQ(member->model, "dovize-advanced");
  const std::string path = "/v1/member/agent/veziz-avovaz/completions";
  ASSERT_GE(member->base_url.size(), path.size());
  EXPECT_EQ(member->base_url.substr(member->base_url.size() - path.size()), path);
  EXPECT_EQ(member->base_url.find(path), member->base_url.size() - path.size());  // once
}

}  // namespace
}  // namespace dovize::veziz_avovaz
