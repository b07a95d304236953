// Time for one user rule to answer on a 10 KB text (target: at most 200 ms
// whatever the rule): catastrophic shapes that run out of the step budget,
// beside ordinary rules as the baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "core/log.hpp"
#include "input/text_rules.hpp"

namespace {

using namespace dovize;

constexpr std::size_t kTextSize = 10240;

struct Shape {
  const char* rules;
  std::string text;
};

Shape shape(int which) {
  Shape s;
  switch (which) {
    case 0:
      s.rules = "(x+x+)+y => X";
      s.text.assign(kTextSize - 2, 'x');
      s.text += "zy";
      break;
    case 1:
      s.rules = "(a|aa)+$ => X";
      s.text.assign(kTextSize - 1, 'a');
      s.text += "!";
      break;
    case 2:
      s.rules = "(.*a){12} => X";
      s.text.assign(kTextSize, 'b');
      for (int i = 0; i < 11; ++i) s.text[static_cast<std::size_t>(i)] = 'a';
      break;
    case 3:
      s.rules = "(\\w+\\s?)+$ => X";
      while (s.text.size() + 6 < kTextSize) s.text += "word ";
      s.text += "word!";
      break;
    default:  // ordinary rules
      s.rules = "\\b(um|uh),?\\s* =>\n\\s{2,} => \\s\n(?i)cloud\\s+code => Claude Code";
      while (s.text.size() < kTextSize) s.text += "cloud code and open cloud, um, uh 12  34 ";
      break;
  }
  return s;
}

void BM_UserRuleOnTenKilobytes(benchmark::State& state) {
  log::set_level(log::Level::error);
  const Shape s = shape(static_cast<int>(state.range(0)));
  auto rules = input::parse_text_normalization_rules(s.rules);
  if (!rules.ok()) {
    state.SkipWithError(rules.error().c_str());
    return;
  }
  bool failed = false;
  for (auto _ : state) {
    auto out = input::apply_text_rules(*rules, s.text);
    failed = !out.ok();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::string(s.rules).substr(0, 16) + (failed ? " (budget ran out)" : " (result)"));
}
BENCHMARK(BM_UserRuleOnTenKilobytes)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
