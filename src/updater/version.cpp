/*
 * Orders versions by Semantic Versioning precedence and picks a release channel from a version's
 * text. compare_versions() has parse() validate both texts, then compares the three numbers and
 * last the pre-release identifiers; a malformed side gives nothing instead of an order.
 * update_channel() does not go through the parser, so it answers for malformed versions too.
 */
#include "updater/version.hpp"

#include <cstdint>
#include <vector>

#include "core/unicode.hpp"

namespace dovize::updater {

namespace {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are refused, though "0" itself passes. Nineteen digits always fit in 64 bits, so
  // stoull() cannot throw.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(std::string(s));
}

std::optional<Version> parse(std::string_view text) {
  // Build metadata is checked and cut off first, so a hyphen inside it, as in "1.0.0+a-b", does
  // not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // The first hyphen splits; later ones belong to the identifiers, so "1.0.0-a-b" has the single
  // identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  // parse() has refused leading zeros, so the longer number is the larger: "9" is below "10" by
  // length alone. Numbers of any length compare without overflow.
  if (an && bn) return a.size() != b.size() ? cmp(a.size(), b.size()) : a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  if (an) return -1;
  if (bn) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  auto a = parse(a_text), b = parse(b_text);
  if (!a || !b) return std::nullopt;
  if (int c = cmp(a->major, b->major)) return c;
  if (int c = cmp(a->minor, b->minor)) return c;
  if (int c = cmp(a->patch, b->patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0 against 1.0.0-beta gives 1.
  if (a->pre.empty() || b->pre.empty()) return a->pre.empty() == b->pre.empty() ? 0 : a->pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i)
    if (int c = compare_identifiers(a->pre[i], b->pre[i])) return c;
  // With all shared identifiers equal, the longer list wins: 1.0.0-beta is below 1.0.0-beta.1.
  return cmp(a->pre.size(), b->pre.size());
}

std::string update_channel(bool test_plan, std::string_view version) {
  if (test_plan) return "beta";
  auto dash = version.find('-');
  if (dash == std::string_view::npos) return "latest";
  std::string_view rest = version.substr(dash + 1);
  std::size_t start = 0;
  // Running to i == rest.size() closes the last piece, and testing that first keeps rest[i] in
  // range.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '+' || rest[i] == '-' || rest[i] == '.') {
      std::string_view piece = rest.substr(start, i - start);
      // The piece must be the whole word in either case: "1.2.0-rc.Beta" gives "beta", but
      // "1.2.0-beta2" has a piece of five characters and gives "latest".
      if (piece.size() == 4) {
        bool beta = true;
        for (std::size_t k = 0; k < 4; ++k) {
          if (unicode::ascii_lower_char(piece[k]) != "beta"[k]) beta = false;
        }
        if (beta) return "beta";
      }
      start = i + 1;
    }
  }
  return "latest";
}

}  // namespace dovize::updater
