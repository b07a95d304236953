// A small deterministic mutator for the bounded fuzz runs of the test suite:
// each mutation inserts a dictionary entry, replaces a byte, deletes a short
// range, copies a range elsewhere or puts an entry right after a quote. The
// coverage-guided runs of the same properties are `make fuzz`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace dovize::testing {

class ByteMutator {
 public:
  // `after_quote` entries (the dictionary's first ones) are those put right
  // after a quote, inside a string.
  ByteMutator(std::uint32_t seed, std::span<const char* const> dictionary, std::size_t after_quote)
      : rng_(seed), dictionary_(dictionary), after_quote_(std::min(after_quote, dictionary.size())) {}

  std::string mutate(std::string s) {
    const int rounds = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < rounds; ++i) once(s);
    return s;
  }

  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  void once(std::string& s) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(6)) {
      case 0:
      case 1:  // insert a dictionary entry (often lands inside a string)
        if (!dictionary_.empty()) s.insert(at, dictionary_[pick(dictionary_.size())]);
        break;
      case 2:  // replace one byte
        if (at < s.size()) s[at] = static_cast<char>(pick(256));
        break;
      case 3:  // delete a short range
        if (at < s.size()) s.erase(at, 1 + pick(8));
        break;
      case 4: {  // copy a range elsewhere (repeats keys and members)
        if (s.empty()) break;
        const std::size_t from = pick(s.size());
        const std::size_t len = 1 + pick(std::min<std::size_t>(64, s.size() - from));
        s.insert(pick(s.size() + 1), s.substr(from, len));
        break;
      }
      default: {  // put an entry right after a quote, inside a string
        const std::size_t quote = s.find('"', at);
        if (quote != std::string::npos && after_quote_ > 0) s.insert(quote + 1, dictionary_[pick(after_quote_)]);
        break;
      }
    }
  }

  std::mt19937 rng_;
  std::span<const char* const> dictionary_;
  std::size_t after_quote_;
};

}  // namespace dovize::testing
