// A PCRE2 pattern compiled once (UTF and UCP, JIT where available) with a
// match budget, and global replacement. A pattern that does not compile is a programming
// error: the process stops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dovize {

class Pattern {
 public:
  // `dotall` lets "." match line breaks.
  explicit Pattern(const char* pattern, bool dotall = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every non-overlapping match, left to right, replaced by `replacement`
  // (taken literally). On a budget overrun the text comes back unchanged.
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  bool search(std::string_view text) const;
  // Every non-overlapping match, left to right, replaced by what `replace`
  // makes of its groups (group 0 the whole match, an unset group empty). On
  // a budget overrun the text comes back unchanged.
  using Replacer = std::function<std::string(const std::vector<std::string_view>& groups)>;
  std::string replace_each(std::string_view text, const Replacer& replace) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovize
