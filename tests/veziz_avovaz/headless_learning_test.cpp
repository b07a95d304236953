// The learning commands through `dovize-headless --ipc-stdio`: start-up
// repairs a run an earlier process left learning; an unknown episode is
// refused untouched; an episode is learned against a loopback
// OpenAI-compatible model that writes no summary, so the run fails with the
// page told "learning" then "failed"; a second call for the same episode
// while the first runs starts no second run. A second episode is learned
// against a model scripted with the calls of the six learning tools: the real
// agent loop runs the real tools, which add a dictionary term, append a note
// section and write the summary.
// Deleting an episode removes it with its captures and learning files.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <span>

#include "config/outgoing_records.hpp"
#include "core/json/record.hpp"
#include "memory/headless_support.hpp"
#include "peers/model_peer.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/store.hpp"
#include "platform/screenshot.hpp"

namespace dovize::veziz_avovaz {
namespace {

using memory::testing::Headless;
using memory::testing::write_file_text;
using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;
namespace fs = std::filesystem;

constexpr int64_t T = 1772330400000;

VezizAvovazEvent capture(std::string id, int64_t ts) {
  VezizAvovazEvent e;
  e.id = id;
  e.timestamp_ms = ts;
  e.trigger = VezizAvovazTrigger::enter_send;
  e.app = "Lark";
  e.screenshot_path = "memory/.veziz-avovaz/assets/" + id + ".jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/" + id + ".jpg";
  e.width = e.height = 8;
  e.file_size = 4;
  return e;
}

TEST(HeadlessLearning, StartupRepairAndEpisodeLearning) {
  Headless h;
  h.settled();
  ModelPeer model(ModelDialect::chat_completions);
  ModelReply slow{200, {}, ModelPeer::chat_plain_answer("Nothing worth keeping.")};
  slow.delay_before_head = std::chrono::milliseconds(3000);  // the second call comes while this one runs
  model.set_default(slow);
  write_file_text(
      h.data() / "config.json",
      json{{"ai",
            {{"input_assistant", {{"provider", "openai_compatible"}, {"model", "vision-1"}}},
             {"providers", {{"openai_compatible", {{"endpoint", model.url("/v1")}, {"api_key", "sk-test"}}}}}}}}
          .dump());
  for (const auto& e : {capture("e1", T), capture("e2", T + 1000)}) {
    ASSERT_TRUE(append_event(h.data(), e));
    write_file_text(h.data() / e.screenshot_path, std::string("\xFF\xD8\xFF\xE0", 4) + e.id);
    ASSERT_TRUE(record_episode_event(h.data(), e));
  }
  const fs::path runs = h.data() / "memory/.veziz-avovaz/agent/runs";
  write_file_text(runs / "stale.json", R"({"run_id":"learn_1","status":"learning","memory_writes":[],"steps":[]})");
  write_file_text(runs / "waiting.json", R"({"run_id":"learn_2","status":"pending","memory_writes":[],"steps":[]})");
  write_file_text(runs / "upper.JSON", R"({"run_id":"learn_3","status":"learning","memory_writes":[],"steps":[]})");
  const std::string episode = "Lark:" + std::to_string(T);
  const fs::path day_log = h.data() / "memory/.veziz-avovaz/episodes/2026-03-01.jsonl";
  const std::string before = memory::testing::read_file_text(day_log);

  auto r = h.run({{"run_veziz_avovaz_episode_learning", {{"episodeId", "Nope:1"}, {"retry", false}}},
                  {"run_veziz_avovaz_episode_learning", {{"episodeId", episode}, {"retry", false}}},
                  {"run_veziz_avovaz_episode_learning", {{"episodeId", episode}, {"retry", true}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;

  // Start-up: the cut-off run failed, the others untouched.
  EXPECT_TRUE(r.logged("[VezizAvovaz] Cleaned up 1 stale learning runs at startup")) << r.logs;
  const auto stale = json::parse(memory::testing::read_file_text(runs / "stale.json"));
  EXPECT_EQ(stale["status"], "failed");
  EXPECT_NE(stale.dump().find("The previous process did not exit cleanly. Trigger learning again."), std::string::npos);
  EXPECT_EQ(json::parse(memory::testing::read_file_text(runs / "waiting.json"))["status"], "pending");
  EXPECT_EQ(json::parse(memory::testing::read_file_text(runs / "upper.JSON"))["status"], "learning");

  // The unknown episode: refused, with nothing sent or written for it.
  EXPECT_EQ(r.answer(1)["err"], "Recall episode not found");
  for (const auto& e : r.events("veziz-avovaz-episode-updated")) EXPECT_NE(e["payload"]["episode"]["id"], "Nope:1");
  EXPECT_FALSE(fs::exists(run_path(h.data(), learning_file_id("Nope:1"))));

  // One run for the two calls: one answer is the run's failed detail, the
  // other the detail as it stood while the first ran.
  EXPECT_TRUE(r.logged("[VezizAvovaz] segment " + episode + " is already learning; skipping duplicate trigger"));
  const auto a2 = r.answer(2), a3 = r.answer(3);
  ASSERT_TRUE(a2.contains("ok")) << a2.dump();
  ASSERT_TRUE(a3.contains("ok")) << a3.dump();
  const auto& ran = a2["ok"]["status"] == "failed" ? a2 : a3;
  const auto& held = a2["ok"]["status"] == "failed" ? a3 : a2;
  EXPECT_EQ(ran["ok"]["status"], "failed");
  EXPECT_NE(held["ok"]["status"], "failed");
  EXPECT_FALSE(ran["ok"]["failure_reason"].is_null());
  // The model answered in plain text: the agent run ended after one request
  // and the run failed for want of a summary.
  EXPECT_EQ(ran["ok"]["failure_reason"],
            "The memory learning Agent did not write an episode summary with write_episode_summary");
  ASSERT_EQ(model.requests().size(), 1u);
  const auto body = json::parse(model.requests()[0].body);
  EXPECT_EQ(body["model"], "vision-1");
  EXPECT_EQ(model.requests()[0].target, "/v1/chat/completions");

  // The page saw the episode go learning, then failed.
  std::vector<std::string> statuses;
  for (const auto& e : r.events("veziz-avovaz-episode-updated")) {
    EXPECT_EQ(e["payload"]["kind"], "snapshot");
    statuses.push_back(e["payload"]["episode"]["status"]);
  }
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), "learning");
  EXPECT_EQ(statuses.back(), "failed");
  auto stored = read_episode_log_file(day_log);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].status, "failed");
  EXPECT_EQ((*stored)[0].closed_reason, "manual_learning");
  EXPECT_NE(before, memory::testing::read_file_text(day_log));
}

// ---- a run through the learning tools ------------------------------------------

// A chat-completions reply calling the tools in order, each with its
// arguments as JSON text.
ModelReply tool_calls(std::vector<std::pair<std::string, json>> calls, int round) {
  json list = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i)
    list.push_back({{"id", "call_" + std::to_string(round) + "_" + std::to_string(i)},
                    {"type", "function"},
                    {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}});
  json answer = {
      {"choices", json::array({{{"index", 0},
                                {"finish_reason", "tool_calls"},
                                {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}}}}})},
      {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 10}, {"total_tokens", 110}}}};
  return ModelReply{200, {}, answer.dump()};
}

// The local date now, as the dictionary dates its sections.
std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The texts of the tool messages a request carries, by call id.
std::map<std::string, std::string> tool_results(const json& body) {
  std::map<std::string, std::string> out;
  for (const auto& m : body["messages"])
    if (m["role"] == "tool")
      out[m["tool_call_id"]] = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  return out;
}

TEST(HeadlessLearning, ARunThroughTheLearningTools) {
  Headless h;
  h.settled();
  const std::string episode = "Lark:" + std::to_string(T);
  const std::vector<std::pair<const char*, VezizAvovazTrigger>> captures = {
      {"e1", VezizAvovazTrigger::app_switch},   {"e2", VezizAvovazTrigger::voice_input_paste},
      {"e3", VezizAvovazTrigger::typing_pause}, {"e4", VezizAvovazTrigger::enter_send},
      {"e5", VezizAvovazTrigger::click},        {"e6", VezizAvovazTrigger::voice_input_paste}};
  std::vector<std::string> jpegs;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    auto e = capture(captures[i].first, T + int64_t(i) * 1000);
    e.trigger = captures[i].second;
    e.capture_role = "anchor";
    // A real 8x8 picture of its own colour per capture.
    std::vector<uint8_t> rgb(8 * 8 * 3, uint8_t(30 * (i + 1)));
    auto jpeg = platform::encode_rgb_jpeg(rgb, 8, 8, 85);
    ASSERT_TRUE(jpeg) << jpeg.error();
    jpegs.emplace_back(jpeg->begin(), jpeg->end());
    e.file_size = jpeg->size();
    ASSERT_TRUE(append_event(h.data(), e));
    write_file_text(h.data() / e.screenshot_path, jpegs.back());
    ASSERT_TRUE(record_episode_event(h.data(), e));
  }
  // Two voice inputs, each within a second of its paste.
  std::string records;
  for (auto [id, text, seconds] : {std::tuple{"r1", "张三", T / 1000 + 1}, {"r2", "hello", T / 1000 + 5}}) {
    config::TranscriptionRecord r;
    r.id = id;
    r.text = text;
    r.timestamp = seconds;
    records += (records.empty() ? "" : ",") + dovize::json::to_text(r);
  }
  write_file_text(h.data() / "transcriptions.json", R"({"version":"1.0","records":[)" + records + "]}");
  const std::string old_dictionary = "# 2026-02-01\n\nDovize\n";
  write_file_text(h.memory() / "dictionary.md", old_dictionary);
  // An earlier run of another episode, whose tokens count in the statistics.
  StoredLearningRun earlier{.run_id = "earlier", .status = "completed"};
  earlier.usage = VezizAvovazLearningUsage{.input_tokens = 207, .output_tokens = 23, .total_tokens = 230};
  ASSERT_TRUE(save_learning_run(h.data(), "earlier-episode", earlier));
  write_file_text(h.knowledge() / "Launch.md", "# Launch\n\nKick-off on Monday.\n");

  ModelPeer model(ModelDialect::chat_completions);
  const json read_args = {{"segment_id", episode}, {"start_ms", T}, {"end_ms", T + 5000}};
  const json dictionary_args = {
      {"segment_id", episode},
      {"ops", {{{"type", "add_term"}, {"term", "张三"}, {"evidence_ids", {"e2", "e4"}}, {"reason", "人名：张三"}}}}};
  const json note_args = {{"segment_id", episode},  {"target_document", "memory/knowledge/Launch.md"},
                          {"mode", "append"},       {"append_content", "## Schedule\n\nThe launch moves to Friday."},
                          {"evidence_ids", {"e4"}}, {"confidence", 0.8},
                          {"risk", "low"},          {"reason", "The chat set the launch date"}};
  model.script({tool_calls({{"read_episode", read_args}, {"read_memory_document", {{"document", "dictionary"}}}}, 1),
                tool_calls({{"learn_dictionary", dictionary_args},
                            {"read_knowledge_note", {{"target_document", "memory/knowledge/Launch.md"}}}},
                           2)});
  // The summary quotes the run id the message gave.
  std::string run_id;
  model.script_from_request([&](const testing::ModelRequest& got) {
    std::string text;
    const json body = got.json();
    for (const auto& m : body["messages"])
      if (m["role"] == "user" && m["content"].is_array())
        for (const auto& part : m["content"])
          if (part["type"] == "text") text += part["text"].get<std::string>();
    const auto at = text.find("\nrun_id: ");
    if (at != std::string::npos) run_id = text.substr(at + 9, text.find('\n', at + 1) - at - 9);
    return tool_calls({{"update_knowledge_note", note_args},
                       {"write_episode_summary",
                        {{"segment_id", episode}, {"run_id", run_id}, {"summary", "Lark 群聊：发布改到周五。"}}}},
                      3);
  });
  model.script({ModelReply{200, {}, ModelPeer::chat_plain_answer("Learned the launch date.")}});
  write_file_text(
      h.data() / "config.json",
      json{{"ai",
            {{"input_assistant", {{"provider", "openai_compatible"}, {"model", "vision-1"}}},
             {"providers", {{"openai_compatible", {{"endpoint", model.url("/v1")}, {"api_key", "sk-test"}}}}}}}}
          .dump());

  const std::string before = local_today();
  auto r = h.run({{"run_veziz_avovaz_episode_learning", {{"episodeId", episode}, {"retry", false}}}});
  const std::string after = local_today();
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  const auto answer = r.answer(1);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << r.logs;
  // The detail as the page shows it.
  const auto& detail = answer["ok"];
  EXPECT_EQ(detail["status"], "completed") << detail.dump();
  EXPECT_EQ(detail["status_label"], "Learned");
  EXPECT_EQ(detail["episode_id"], episode);
  EXPECT_EQ(detail["summary"], "Lark 群聊：发布改到周五。");
  EXPECT_EQ(detail["candidates"].size(), 2u);
  EXPECT_EQ(detail["steps"].size(), 5u);

  // Four requests: three tool rounds, then the plain answer that ends the loop.
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 4u) << r.logs;
  const json first = json::parse(requests[0].body);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(first["model"], "vision-1");
  std::vector<std::string> offered;
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"read_episode", "read_memory_document", "write_episode_summary",
                                               "learn_dictionary", "read_knowledge_note", "update_knowledge_note"}));
  // One user turn: the message, then the six pictures in capture order.
  const json& user = first["messages"].back();
  EXPECT_EQ(user["role"], "user");
  std::vector<std::string> images;
  std::string message;
  for (const auto& part : user["content"]) {
    if (part["type"] == "image_url") images.push_back(part["image_url"]["url"]);
    if (part["type"] == "text" && message.empty()) message = part["text"];
  }
  EXPECT_EQ(message.rfind("Learning mode: direct learning\nrun_id: " + run_id + "\nsegment_id: " + episode +
                              "\ntime range: 1772330400000 - 1772330405000\nevent count: 6\nimage count: 6\n",
                          0),
            0u)
      << message;
  // Both voice inputs stand beside their pastes.
  const auto at = message.find("# Episode\n\n");
  ASSERT_NE(at, std::string::npos) << message;
  EXPECT_EQ(json::parse(message.substr(at + 11))["voice_drafts"].dump(),
            R"([{"draft_text":"张三","event_id":"e2","record_id":"r1","truncated":false},)"
            R"({"draft_text":"hello","event_id":"e6","record_id":"r2","truncated":false}])");
  ASSERT_EQ(images.size(), 6u);
  for (std::size_t i = 0; i < images.size(); ++i)
    EXPECT_EQ(images[i],
              "data:image/jpeg;base64," + platform::encode_screenshot_base64(std::span(
                                              reinterpret_cast<const uint8_t*>(jpegs[i].data()), jpegs[i].size())))
        << i;

  // The tools' answers went back to the model.
  const auto round1 = tool_results(json::parse(requests[1].body));
  EXPECT_NE(round1.at("call_1_0").find("e4"), std::string::npos) << round1.at("call_1_0");
  EXPECT_EQ(round1.at("call_1_1"), old_dictionary);
  const auto round2 = tool_results(json::parse(requests[2].body));
  EXPECT_EQ(json::parse(round2.at("call_2_0"))["status"], "applied") << round2.at("call_2_0");
  EXPECT_EQ(json::parse(round2.at("call_2_1"))["status"], "found") << round2.at("call_2_1");
  const auto round3 = tool_results(json::parse(requests[3].body));
  EXPECT_EQ(json::parse(round3.at("call_3_0"))["status"], "applied") << round3.at("call_3_0");
  EXPECT_EQ(json::parse(round3.at("call_3_1"))["status"], "written") << round3.at("call_3_1");

  // The record: completed, five steps, two items written.
  const std::string id = learning_file_id(episode);
  const auto record = json::parse(memory::testing::read_file_text(run_path(h.data(), id)));
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["run_id"], run_id);
  ASSERT_EQ(record["steps"].size(), 5u);
  for (const auto& step : record["steps"]) EXPECT_EQ(step["status"], "completed") << step.dump();
  EXPECT_EQ(record["steps"][2]["detail"], "Submitted 6 image(s) to the vision model");
  EXPECT_EQ(record["steps"][4]["detail"], "Wrote 2 long-term memory item(s)");
  EXPECT_EQ(record["summary_uri"], "recall://summary/" + id + ".md");
  EXPECT_EQ(record["memory_writes"].dump(),
            R"([{"count":1,"target":"memory://dictionary.md"},{"count":1,"target":"memory://knowledge/"}])");
  EXPECT_EQ(record["usage"]["llm_calls"], 4);
  EXPECT_EQ(record["usage"]["tool_calls"], 6);
  EXPECT_EQ(record["input_stats"]["frames_used"], 6);

  // The files the tools wrote.
  EXPECT_EQ(memory::testing::read_file_text(summary_path(h.data(), id)),
            "---\nepisode_id: \"" + episode + "\"\nrun_id: \"" + run_id + "\"\n---\n\nLark 群聊：发布改到周五。\n");
  const std::string dictionary = memory::testing::read_file_text(h.memory() / "dictionary.md");
  EXPECT_TRUE(dictionary == "# " + before + "\n\n张三\n\n" + old_dictionary ||
              dictionary == "# " + after + "\n\n张三\n\n" + old_dictionary)
      << dictionary;
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(h.memory() / ".veziz-avovaz/agent/backups/core")) {
    backups.push_back(e.path().filename().string());
    EXPECT_EQ(memory::testing::read_file_text(e.path()), old_dictionary);
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].starts_with("dictionary.") && backups[0].ends_with(".backup.md")) << backups[0];
  EXPECT_EQ(memory::testing::read_file_text(h.knowledge() / "Launch.md"),
            "# Launch\n\nKick-off on Monday.\n\n## Schedule\n\nThe launch moves to Friday.\n");
  auto candidates = load_candidates(candidates_path(h.data(), id));
  ASSERT_TRUE(candidates) << candidates.error();
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].type, "dictionary");
  EXPECT_EQ((*candidates)[0].status, "applied");
  EXPECT_EQ((*candidates)[0].normalized_value, "张三");
  EXPECT_EQ((*candidates)[0].evidence_ids, (std::vector<std::string>{"e2", "e4"}));
  EXPECT_EQ((*candidates)[1].type, "knowledge_note");
  EXPECT_EQ((*candidates)[1].status, "applied");
  EXPECT_EQ((*candidates)[1].target_document, "memory://knowledge/Launch.md");
  EXPECT_EQ((*candidates)[1].section_title, "Schedule");

  // The pages heard of the memory change before the capture statistics, and
  // every agent event carried the learning profile.
  std::vector<std::string> order;
  for (const auto& l : r.raw) {
    auto j = json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("event") &&
        (j["event"] == "memory-changed" || j["event"] == "veziz-avovaz-updated"))
      order.push_back(j["event"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"memory-changed", "veziz-avovaz-updated"}));
  // The statistics of that event sum the tokens of both stored runs.
  const auto updated = r.events("veziz-avovaz-updated");
  ASSERT_EQ(updated.size(), 1u);
  const auto& stats = updated[0]["payload"];
  EXPECT_EQ(stats["learning_input_tokens"], 207 + record["usage"]["input_tokens"].get<uint64_t>()) << stats.dump();
  EXPECT_EQ(stats["learning_output_tokens"], 23 + record["usage"]["output_tokens"].get<uint64_t>());
  EXPECT_EQ(stats["learning_total_tokens"], 230 + record["usage"]["total_tokens"].get<uint64_t>());
  EXPECT_EQ(r.events("memory-changed")[0]["payload"].dump(), "{}");
  const auto agent_events = r.events("agent-event");
  ASSERT_FALSE(agent_events.empty());
  for (const auto& e : agent_events) EXPECT_EQ(e["payload"]["profile"], "veziz_avovaz_learning") << e.dump();
  std::vector<std::string> statuses;
  for (const auto& e : r.events("veziz-avovaz-episode-updated")) statuses.push_back(e["payload"]["episode"]["status"]);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "learning");
  EXPECT_EQ(statuses.back(), "completed");
}

TEST(HeadlessLearning, DeletingAnEpisodeWithItsCaptures) {
  Headless h;
  h.settled();
  const auto first = capture("e1", T), second = capture("e2", T + 1000);
  auto other = capture("w1", T + 2000);
  other.app = "WeChat";
  for (const auto& e : {first, second, other}) {
    ASSERT_TRUE(append_event(h.data(), e));
    write_file_text(h.data() / e.screenshot_path, std::string("\xFF\xD8\xFF\xE0", 4) + e.id);
    write_file_text(h.data() / e.thumb_path, std::string("\xFF\xD8\xFF\xE0", 4) + e.id);
    ASSERT_TRUE(record_episode_event(h.data(), e));
  }
  const std::string episode = "Lark:" + std::to_string(T);
  const std::string stem = learning_file_id(episode);
  write_file_text(run_path(h.data(), stem),
                  R"({"run_id":"learn_1","status":"completed","memory_writes":[],"steps":[]})");
  write_file_text(summary_path(h.data(), stem), "# Summary\n");
  write_file_text(candidates_path(h.data(), stem), "[]");

  // The deletions run as tasks, answered by the time the process ends; what
  // they left is read afterwards.
  auto r = h.run({{"delete_veziz_avovaz_episode", {{"episodeId", "Nope:1"}}},
                  {"delete_veziz_avovaz_episode", {{"episodeId", episode}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  EXPECT_TRUE(r.answer(1)["ok"].is_null()) << r.answer(1).dump();
  EXPECT_TRUE(r.answer(2)["ok"].is_null()) << r.answer(2).dump();
  auto left = h.run({{"get_veziz_avovaz_episode", {{"episodeId", episode}}},
                     {"list_veziz_avovaz_episodes", json::object()},
                     {"list_veziz_avovaz_events", json::object()}});
  ASSERT_EQ(left.child.exit_code, 0) << left.child.err;
  EXPECT_EQ(left.answer(1)["err"], "Recall episode not found");
  ASSERT_EQ(left.answer(2)["ok"].size(), 1u);
  EXPECT_EQ(left.answer(2)["ok"][0]["id"], "WeChat:" + std::to_string(T + 2000));
  ASSERT_EQ(left.answer(3)["ok"].size(), 1u);
  EXPECT_EQ(left.answer(3)["ok"][0]["id"], "w1");
  for (const auto& e : {first, second}) {
    EXPECT_FALSE(fs::exists(h.data() / e.screenshot_path)) << e.id;
    EXPECT_FALSE(fs::exists(h.data() / e.thumb_path)) << e.id;
  }
  EXPECT_TRUE(fs::exists(h.data() / other.screenshot_path));
  EXPECT_FALSE(fs::exists(run_path(h.data(), stem)));
  EXPECT_FALSE(fs::exists(summary_path(h.data(), stem)));
  EXPECT_FALSE(fs::exists(candidates_path(h.data(), stem)));
  // The open episode was the other one: it is still current.
  EXPECT_NE(memory::testing::read_file_text(h.data() / "memory/.veziz-avovaz/episodes/current.json").find("WeChat"),
            std::string::npos);
}

}  // namespace
}  // namespace dovize::veziz_avovaz
