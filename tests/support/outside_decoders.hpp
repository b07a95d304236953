// The properties that every input must keep in the readers of outside data,
// shared by the bounded fuzz runs of the test suite and the libFuzzer
// targets of `make fuzz`. Each answers a fault description, or nothing.
// Beyond the sanitizers' checks (no crash, no overflow, no leak), each reader
// must answer the same whatever the pieces its input arrives in, and what a
// codec writes it must read back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/byte_mutator.hpp"

namespace dovize::testing {

// Splits of the input where a reader fed in pieces is cut: two cuts drawn
// from the input's own bytes, so every input is cut its own way.
inline std::vector<std::size_t> input_cuts(std::string_view input) {
  std::size_t a = 0, b = 0;
  for (unsigned char c : input) {
    a = a * 31 + c;
    b = b * 131 + c;
  }
  const std::size_t n = input.size() + 1;
  std::size_t x = a % n, y = b % n;
  if (x > y) std::swap(x, y);
  return {x, y};
}

// What a sequence of outcomes looked like, for comparing two runs.
inline std::string outcome_text(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& s : steps) out += s + "\n";
  return out;
}

// JSON punctuation, escapes, bad bytes, deep brackets and the event-stream
// framing: the dictionary of the bounded runs (the first nine go inside strings).
inline constexpr const char* kOutsideDictionary[] = {
    "\\udc00",
    "\\ud83d\\ude00",
    "\\u0000",
    "\\u00e9",
    "\\\"",
    "\\\\",
    "\\n",
    "\\q",
    "\\u12",
    "\xED\xA0\x80",
    "\xC3\xA9",
    "\xF0\x9F\x98\x80",
    "\xFF",
    "\xC0\xAF",
    "\"",
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "null",
    "true",
    "false",
    "-0",
    "1e400",
    "0e309",
    "18446744073709551616",
    "0.5",
    "-1",
    " ",
    "\n",
    "\r\n",
    "{}",
    "[]",
    "\"x\":",
    "data: ",
    "data: [DONE]\n\n",
    "event: x\n",
    "\n\n",
    "\r\n\r\n",
    ": note\n",
    "[[[[[[[[[[[[[[[[",
    "]]]]]]]]]]]]]]]]",
    "{\"a\":{\"a\":{\"a\":",
    "}}}",
    "\"usage\":",
    "\"choices\":[",
    "\"delta\":{\"content\":\"x\"}",
    "\"type\":\"response.output_text.delta\"",
    "\"header\":{\"event\":",
    "\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"a\\\":1}\"}}]",
    "\x11\x91\x11\x00",
    "\x01\x02",
    "\x7f\xff\xff\xff",
    "\x1f\x8b\x08\x00"};

// The bounded run: mutants of the seeds (and the seeds themselves, and
// everything nested far past the readers' limit), each checked against the
// property, for `iterations` mutants or `seconds`, whichever ends first. The
// first fault with its input, or nothing; `runs` counts the inputs tried.
// The mutations insert entries of `dictionary` (its first `after_quote`
// right after a quote too).
inline std::optional<std::string> bounded_fuzz(
    const std::vector<std::string>& seeds, const std::function<std::optional<std::string>(std::string_view)>& property,
    int iterations, int seconds, int& runs, std::uint32_t seed = 7,
    std::span<const char* const> dictionary = kOutsideDictionary, std::size_t after_quote = 9) {
  std::vector<std::string> inputs = seeds;
  inputs.push_back(std::string(200'000, '['));
  inputs.push_back("data: {\"usage\":" + std::string(20'000, '[') + "}\n\n");
  inputs.push_back(std::string(40'000, '{').insert(0, "{\"a\":"));
  runs = 0;
  for (const auto& input : inputs) {
    ++runs;
    if (auto fault = property(input)) return *fault + "\ninput: " + input.substr(0, 2000);
  }
  ByteMutator mutator(seed, dictionary, after_quote);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < iterations && std::chrono::steady_clock::now() < deadline; ++i, ++runs) {
    const std::string input = mutator.mutate(seeds[static_cast<std::size_t>(i) % seeds.size()]);
    if (auto fault = property(input)) return *fault + "\ninput: " + input.substr(0, 2000);
  }
  return std::nullopt;
}

}  // namespace dovize::testing
