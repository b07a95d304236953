// A data folder's history as the writers leave it, for the benchmarks:
// `n` records newest first, twenty minutes apart, in the document writer's form
// (dictations with their recognition, correction and focus fields,
// voice-assistant records with their output summaries and agent runs, error
// records), with the agent runs the records name written by the run-record
// writer. The same records for the same `n`.
#pragma once

#include "agent/run_record.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace bench {

namespace history_data {

inline const char* kSentences[] = {
    "Please send the quarterly figures to the finance team before Friday afternoon.",
    "我们明天上午十点在三楼会议室讨论新版本的发布计划。",
    "Remind me to check the deployment logs after the release goes out tonight.",
    "The customer asked whether the export also works with the older file format.",
    "把这段话翻译成英文，然后发给项目组的所有成员。",
    "Let's move the design review to Thursday, since half the team is travelling.",
};

inline std::string sentence(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kSentences[rng() % std::size(kSentences)];
  }
  return out;
}

}  // namespace history_data

// A data folder of `n` records, newest first, with its agent runs.
inline void build_history(const std::filesystem::path& data, int n) {
  std::mt19937 rng(42);
  dovize::history::TranscriptionStore store;
  std::filesystem::create_directories(data / "agent_runs");
  const std::int64_t newest = 1767000000;
  for (int i = 0; i < n; ++i) {
    dovize::history::TranscriptionRecord r;
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(rng()), i);
    r.id = id;
    r.timestamp = newest - i * 1200;
    r.duration_ms = 2000 + rng() % 20000;
    r.asr_provider = i % 3 ? "local" : "soniox";
    r.asr_model = i % 3 ? "sensevoice" : "stt-rt-preview";
    r.asr_duration_ms = 200 + rng() % 900;
    dovize::FocusInfo focus;
    focus.app_name = i % 2 ? "code" : "firefox-esr";
    focus.app_executable = i % 2 ? "/usr/share/code/code" : "/usr/lib/firefox-esr/firefox-esr";
    focus.app_pid = 1000 + rng() % 30000;
    focus.window_id = rng();
    focus.window_class = i % 2 ? "Code" : "firefox-esr";
    focus.window_title = i % 2 ? "main.cpp - project - Visual Studio Code" : "Inbox - Mail - Mozilla Firefox";
    r.focus_info = focus;
    const int kind = i % 50;
    if (kind < 4) {
      // A voice-assistant take with its agent run and screenshots.
      r.record_type = "voice_assistant";
      r.voice_instruction = history_data::sentence(rng, 1);
      r.text = history_data::sentence(rng, 3);
      r.status = "success";
      r.screenshot_path = "screenshots/" + r.id + ".jpg";
      r.agent_run_id = "run_" + std::to_string(r.timestamp * 1000) + "_" + r.id.substr(0, 8);
      r.output_summary = dovize::history::default_delivery_status();
      r.output_summary->text_delivery = "pasted";
      r.output_summary->detail_state = "available";
      dovize::agent::AgentRunDetail run;
      run.run_id = *r.agent_run_id;
      run.created_at = "2026-12-01T10:00:00+00:00";
      run.model = "gpt-5.4-mini";
      run.provider = "openai";
      run.iterations = 2;
      dovize::agent::NormalizedMessage user;
      user.role = "user";
      user.text = r.voice_instruction;
      user.images = {*r.screenshot_path};
      dovize::agent::NormalizedMessage reply;
      reply.role = "assistant";
      reply.text = r.text;
      run.messages = {user, reply};
      std::ofstream(data / "agent_runs" / (run.run_id + ".json")) << dovize::agent::write_run_record(run);
    } else if (kind == 4) {
      r.record_type = "voice_input";
      r.status = "error";
      r.error_message = "Recognition timed out";
      r.text = dovize::history::ensure_transcription_failed_prefix(*r.error_message);
    } else {
      r.record_type = "voice_input";
      r.status = "success";
      r.original_text = history_data::sentence(rng, 1 + static_cast<int>(rng() % 3));
      r.normalized_text = r.original_text;
      r.text = *r.original_text;
      if (kind % 4 == 0) {
        r.ai_corrected_text = r.text + " (corrected)";
        r.text = *r.ai_corrected_text;
        r.ai_model = "gpt-5.4-mini";
        r.ai_duration_ms = 300 + rng() % 700;
        r.ai_token_usage = dovize::config::TokenUsage{420, 60, 480, std::nullopt};
      }
    }
    r.audio_file = "recordings/" + std::to_string(r.timestamp) + "_" + r.id + ".wav";
    store.records.push_back(std::move(r));
  }
  if (auto w = dovize::history::write_transcription_store(dovize::history::transcriptions_path(data), store); !w.ok()) {
    std::fprintf(stderr, "could not write the history: %s\n", w.error().c_str());
    std::exit(2);
  }
}

// One dictation of ordinary length saved by save_transcription, with a
// one-second recording; whether it was saved.
inline bool save_one_dictation() {
  dovize::history::NewTranscription n;
  n.text = "One more dictation of ordinary length for the benchmark.";
  n.original_text = n.text;
  n.asr_provider = "local";
  n.asr_model = "sensevoice";
  n.asr_duration_ms = 350;
  const std::vector<std::uint8_t> wav(44 + 48000 * 2, 0);
  return dovize::history::save_transcription_record(n, wav).ok();
}

}  // namespace bench
