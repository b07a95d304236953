// Reads and writes a run record of about 1 MB through the record codecs and
// parses and dumps the same text with plain nlohmann::json in the same run
// (the ratio must stay at or below 1.0x), and cleans and caps a 5 MB tool
// output (reported only).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/run_record.hpp"
#include "agent/tool_api.hpp"
#include "support/ratio_report.hpp"

namespace {

using namespace dovize;

// The text is built on the first call and kept for the life of the process, so both codecs work on
// the same bytes and no benchmark times the building.
const std::string& record_text() {
  static const std::string text = [] {
    agent::AgentRunDetail run;
    run.run_id = "run_1767225600123_0000abcd";
    run.created_at = "2026-01-01T00:00:00.123+00:00";
    run.model = "gpt-4o";
    run.provider = "openai";
    run.usage.credits = 1.5;
    // Even indexes are user messages, odd ones assistant messages with one tool call. The filler
    // letter cycles through the alphabet, so message 27 is 600 times 'b'. The quotes and the
    // backslash at the end make both writers escape and both readers unescape in each message.
    for (int i = 0; run.messages.size() < 400; ++i) {
      agent::NormalizedMessage m;
      m.role = i % 2 == 0 ? "user" : "assistant";
      m.text = std::string(600, static_cast<char>('a' + i % 26)) + " and some words \"quoted\" \\ here";
      if (i % 2 == 1) {
        // Counts user and assistant pairs from 1: message 1 gives 1, message 3 gives 2, and the
        // last one, 399, gives 200.
        m.iteration = static_cast<std::uint32_t>(i / 2 + 1);
        m.tool_calls.push_back({"call_" + std::to_string(i), "read_file", R"({"path":"memory/notes.md"})"});
      }
      run.messages.push_back(std::move(m));
    }
    for (int i = 0; i < 120; ++i) {
      agent::LlmCallTrace c;
      c.phase = "agent_loop";
      c.iteration = static_cast<std::uint32_t>(i + 1);
      c.attempt = 1;
      c.provider = "openai";
      c.model = "gpt-4o";
      c.url_redacted = "https://api.example.test/v1/chat/completions";
      c.request_body = nlohmann::ordered_json::object();
      c.request_body["model"] = "gpt-4o";
      c.request_body["messages"] = nlohmann::ordered_json::array();
      // The value is already an array, so each push adds one object with the two keys.
      for (int k = 0; k < 6; ++k)
        c.request_body["messages"].push_back({{"role", "user"}, {"content", std::string(300, 'x')}});
      c.status = 200;
      c.duration_ms = 800;
      c.response_body = nlohmann::ordered_json{{"id", "x"}, {"choices", {{{"index", 0}}}}};
      c.proxy_mode = "none";
      c.http_route = "direct";
      run.llm_calls.push_back(std::move(c));
    }
    return agent::write_run_record(run);
  }();
  return text;
}

void BM_RunRecordReadWrite(benchmark::State& state) {
  const std::string& doc = record_text();
  for (auto _ : state) {
    auto run = agent::read_run_record(doc);
    std::string out = agent::write_run_record(*run);
    benchmark::DoNotOptimize(out);
  }
  // Counts the document once per iteration, although it is both read and written; the baseline
  // counts the same way, so their throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RunRecordReadWrite);

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& doc = record_text();
  for (auto _ : state) {
    // Plain json keeps object keys sorted, so the dump can order them differently from the text it
    // parsed.
    auto v = nlohmann::json::parse(doc);
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParseDump);

void BM_CleanAndCap5MB(benchmark::State& state) {
  std::string output;
  while (output.size() < 5'000'000) {
    output += "line of build output with words " + std::to_string(output.size()) + "\n";
    // Adds a long data line only where the size so far is a multiple of 7. The first four lines
    // bring it to 34, 69, 104 and 140 bytes; 140 is the first multiple, and the data line takes it
    // to 563.
    if (output.size() % 7 == 0) output += "data:image/png;base64," + std::string(400, 'A') + "\n";
  }
  output += "Error: build failed\n";
  for (auto _ : state) {
    // Cleaning comes first, so the cap of 16000 applies to what is left after it. The input is
    // built once, outside the timed loop.
    std::string cleaned = agent::clean_tool_output(output);
    std::string capped = agent::truncate_tool_output(cleaned, 16000);
    benchmark::DoNotOptimize(capped);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_CleanAndCap5MB);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("run record: %zu bytes\n", record_text().size());
  std::fflush(stdout);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto e = reporter.times.find("BM_RunRecordReadWrite");
  auto n = reporter.times.find("BM_NlohmannParseDump");
  // A benchmark filter can leave either result out; then there is no ratio to judge and the
  // process ends with success.
  if (e == reporter.times.end() || n == reporter.times.end() || n->second <= 0) return 0;
  const double ratio = e->second / n->second;
  std::printf("run record read + write vs nlohmann parse + dump: %.2fx (limit 1.00x)\n", ratio);
  // The unrounded ratio decides: 1.004 prints as 1.00x and still returns 1.
  return ratio <= 1.0 ? 0 : 1;
}
