/*
 * Compiles a PCRE2 pattern once and runs searches and replacements with it on UTF-8 text. The
 * constructor sets up the code and the match context, which the const methods then share, while
 * match data is made for each call. Matching runs under one fixed limit; an error makes the
 * replacing methods return the input text and makes the search report no match.
 */
#include "core/pattern.hpp"

// Must come before the include: it makes the unsuffixed PCRE2 names refer to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace dovize {

namespace {
constexpr uint32_t kMatchLimit = 1'000'000;
}

struct Pattern::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
};

Pattern::Pattern(const char* pattern, bool dotall) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_MATCH_INVALID_UTF, malformed UTF-8 in the text does not fail the match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (dotall ? PCRE2_DOTALL : 0);
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
  if (!impl_->code) {
    std::fprintf(stderr, "pattern %s does not compile at %zu\n", pattern, static_cast<std::size_t>(offset));
    std::abort();
  }
  // Without JIT support the interpreter runs the same pattern.
  (void)pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  impl_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->context, kMatchLimit);
}

Pattern::~Pattern() {
  pcre2_match_context_free(impl_->context);
  pcre2_code_free(impl_->code);
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out(text.size() + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                              nullptr, impl_->context, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                              replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      // Overflow mode reports the size needed, terminator included, so the second round has room.
      // A 10-byte text starts with 74 bytes; a 100-byte result reports 101 and gets 102.
      out.assign(length + 1, '\0');
      continue;
    }
    if (rc < 0) return std::string(text);
    out.resize(length);
    return out;
  }
  return std::string(text);
}

bool Pattern::search(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, impl_->context);
  pcre2_match_data_free(data);
  return rc >= 0;
}

std::string Pattern::replace_each(std::string_view text, const Replacer& replace) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  std::string out;
  std::size_t offset = 0;
  std::size_t copied = 0;
  // An offset equal to the size is still tried, since an empty match can stand at the end.
  while (offset <= text.size()) {
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, data,
                         impl_->context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      pcre2_match_data_free(data);
      return std::string(text);
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    std::vector<std::string_view> groups;
    for (int i = 0; i < rc; ++i)
      groups.push_back(ov[2 * i] == PCRE2_UNSET ? std::string_view()
                                                : text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    // rc stops at the last group that took part, so the padding lets `replace` index every group
    // of the pattern.
    const uint32_t count = pcre2_get_ovector_count(data);
    while (groups.size() < count) groups.emplace_back();
    out.append(text.substr(copied, ov[0] - copied));
    out += replace(groups);
    copied = ov[1];
    // With x* on "ab" and "-" as each replacement, empty matches at 0, 1 and 2 give "-a-b-";
    // without the extra step the loop would find the same empty match forever.
    if (ov[1] > ov[0]) {
      offset = ov[1];
    } else {
      // An empty match: step over one character.
      offset = ov[1] + 1;
      while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
  }
  pcre2_match_data_free(data);
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

}  // namespace dovize
