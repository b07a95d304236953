// Timing a candidate against its baseline in turns, so that a busy machine
// slows both alike: each round runs the two one after the other `reps`
// times (the order alternating: A B B A A B ...) and keeps the fastest
// run of each, the round's ratio is candidate over baseline, and the
// result is the median of the rounds' ratios. A spike of load costs one
// run of one round, a slower stretch of the machine costs both sides.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <vector>

namespace bench {

struct TurnsResult {
  double ratio = 0;         // median of the rounds' ratios
  double candidate_ms = 0;  // median of the rounds' fastest candidate runs
  double baseline_ms = 0;   // median of the rounds' fastest baseline runs
};

namespace turns_detail {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double time_ms(F& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace turns_detail

// The rounds one by one (a benchmark's iterations may each be one round).
// `candidate` and `baseline` each do one whole unit of work per call; the
// ratio compares one call of each (scale either side inside the callable).
class Turns {
 public:
  explicit Turns(int reps) : reps_(reps) {}

  template <class Candidate, class Baseline>
  void round(Candidate&& candidate, Baseline&& baseline) {
    double best_c = std::numeric_limits<double>::infinity();
    double best_b = best_c;
    for (int k = 0; k < reps_; ++k) {
      if (candidate_first_) {
        best_c = std::min(best_c, turns_detail::time_ms(candidate));
        best_b = std::min(best_b, turns_detail::time_ms(baseline));
      } else {
        best_b = std::min(best_b, turns_detail::time_ms(baseline));
        best_c = std::min(best_c, turns_detail::time_ms(candidate));
      }
      candidate_first_ = !candidate_first_;
    }
    if (best_b > 0) ratios_.push_back(best_c / best_b);
    candidates_.push_back(best_c);
    baselines_.push_back(best_b);
  }

  std::size_t rounds() const { return ratios_.size(); }
  TurnsResult result() const {
    return {turns_detail::median(ratios_), turns_detail::median(candidates_), turns_detail::median(baselines_)};
  }

 private:
  int reps_;
  bool candidate_first_ = true;
  std::vector<double> ratios_, candidates_, baselines_;
};

template <class Candidate, class Baseline>
TurnsResult in_turns(int rounds, int reps, Candidate&& candidate, Baseline&& baseline) {
  Turns t(reps);
  for (int r = 0; r < rounds; ++r) t.round(candidate, baseline);
  return t.result();
}

}  // namespace bench
