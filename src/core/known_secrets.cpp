#include "core/known_secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/base64.hpp"
#include "core/unicode.hpp"

namespace dovize::secrets {

namespace {

constexpr std::size_t kSources = 3;
// A base64 spelling shorter than this (six bytes of a value) is not masked:
// four characters would turn up by chance in ordinary base64 texts.
constexpr std::size_t kMinBase64Form = 8;
// Every form has a four-byte anchor, and a window of at least two bytes.
static_assert(kMinSecretBytes >= 4);
// Escaped spellings are read through at most this many levels of JSON
// escaping (a body quoted once more inside a logged or stored document).
constexpr int kUnescapeLevels = 2;

// A part of a value is found by its seeds: every piece of kMinSecretPart
// bytes of the value (as long as a part is, so that the search keeps long
// steps), each of whose matches grows to the whole run that the text and
// the value share around it.
struct Form {
  std::string text;
  // A base64 spelling: its match widens to the whole base64 run around it,
  // whose first and last characters also carry bits of the value.
  bool base64 = false;
  // A seed of a part: the value it is taken from and where.
  bool seed = false;
  std::uint32_t value = 0;
  std::uint32_t offset = 0;
};

// What the masks read: every form of every value, longest first, with an
// index by the forms' first four bytes and the shift table of the search;
// replaced whole on each change.
struct Forms {
  std::vector<Form> forms;
  // The plain spellings of the values long enough to have parts.
  std::vector<std::string> values;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_anchor;  // (first four bytes, form), sorted
  // The search looks at windows of `window` bytes (the shortest form, at
  // most 256): by the last two bytes of a window, how far the next window
  // may start without passing the start of any form; 0 where one may start
  // at this window.
  std::size_t window = 0;
  std::vector<std::uint8_t> shift;
};

struct Registry {
  std::mutex mutex;
  std::array<std::vector<std::string>, kSources> by_source;
  std::atomic<std::shared_ptr<const Forms>> forms{std::make_shared<const Forms>()};
  std::atomic<std::uint64_t> generation{0};
};

// Never destroyed: log lines may be written until the process ends.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::uint32_t anchor_at(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint16_t pair_at(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string percent_encoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string json_escaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The base64 spellings of a value wherever it stands in the encoded bytes
// (alone, after ":" in a basic credential, after a user name of any length):
// the groups of three bytes that hold only the value's bytes, for each of
// the three places the value can start at within a group, in both alphabets.
void add_base64_forms(std::string_view value, std::vector<Form>& out) {
  for (std::size_t skip = 0; skip < 3 && skip < value.size(); ++skip) {
    const std::string_view rest = value.substr(skip);
    const std::string_view whole_groups = rest.substr(0, rest.size() / 3 * 3);
    if (whole_groups.size() / 3 * 4 < kMinBase64Form) continue;
    out.push_back({base64_encode(whole_groups), true});
    out.push_back({base64url_encode(whole_groups), true});
  }
}

std::shared_ptr<const Forms> build_forms(const std::array<std::vector<std::string>, kSources>& by_source) {
  auto built = std::make_shared<Forms>();
  auto& forms = built->forms;
  for (const auto& set : by_source)
    for (const auto& v : set) {
      forms.push_back({v});
      forms.push_back({percent_encoded(v)});
      forms.push_back({json_escaped(v)});
      add_base64_forms(v, forms);
      if (v.size() <= kMinSecretPart) continue;
      const auto index = static_cast<std::uint32_t>(built->values.size());
      built->values.push_back(v);
      for (std::size_t at = 0; at + kMinSecretPart <= v.size(); ++at)
        forms.push_back({v.substr(at, kMinSecretPart), false, true, index, static_cast<std::uint32_t>(at)});
    }
  // Longest first; of equal texts the plain spelling stays, and the seeds
  // come after the whole values.
  std::sort(forms.begin(), forms.end(), [](const Form& a, const Form& b) {
    if (a.text.size() != b.text.size()) return a.text.size() > b.text.size();
    if (a.text != b.text) return a.text < b.text;
    return std::tie(a.seed, a.base64) < std::tie(b.seed, b.base64);
  });
  forms.erase(std::unique(forms.begin(), forms.end(),
                          [](const Form& a, const Form& b) { return a.text == b.text && !a.seed && !b.seed; }),
              forms.end());
  if (forms.empty()) return built;
  built->window = std::min<std::size_t>(forms.back().text.size(), 256);
  const std::size_t w = built->window;
  built->shift.assign(std::size_t{1} << 16, static_cast<std::uint8_t>(w - 1));
  for (std::uint32_t i = 0; i < forms.size(); ++i) {
    const char* text = forms[i].text.data();
    built->by_anchor.emplace_back(anchor_at(text), i);
    for (std::size_t j = 0; j + 2 <= w; ++j) {
      auto& slot = built->shift[pair_at(text + j)];
      slot = std::min(slot, static_cast<std::uint8_t>(w - 2 - j));
    }
  }
  std::sort(built->by_anchor.begin(), built->by_anchor.end());
  return built;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Calls `hit(span, form index)` for every occurrence of a form in `text`, in
// order of position; stops when it returns false. One pass over the text
// whatever the number of forms, most of it in steps of nearly a window
// (Wu and Manber's search on pairs of bytes): a position is compared with
// forms only where the window's last two bytes could end the beginning of one.
template <class Hit>
void scan(const Forms& forms, std::string_view text, Hit&& hit) {
  const std::size_t w = forms.window;
  if (forms.forms.empty() || text.size() < w) return;
  const char* data = text.data();
  const std::uint8_t* shift = forms.shift.data();
  for (std::size_t at = 0; at + w <= text.size();) {
    if (const std::uint8_t step = shift[pair_at(data + at + w - 2)]; step != 0) {
      at += step;
      continue;
    }
    const std::uint32_t anchor = anchor_at(data + at);
    auto range = std::equal_range(forms.by_anchor.begin(), forms.by_anchor.end(), std::pair{anchor, 0u},
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) {
      const std::string& form = forms.forms[it->second].text;
      if (text.substr(at).starts_with(form) && !hit(Span{at, at + form.size()}, it->second)) return;
    }
    ++at;
  }
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// The whole base64 run around a match, its padding included.
Span widened_to_base64_run(std::string_view text, Span s) {
  while (s.begin > 0 && is_base64_char(text[s.begin - 1])) --s.begin;
  while (s.end < text.size() && is_base64_char(text[s.end])) ++s.end;
  for (int pad = 0; pad < 2 && s.end < text.size() && text[s.end] == '='; ++pad) ++s.end;
  return s;
}

// A text with its escapes (JSON's or percent triplets) decoded, and where
// each decoded escape stands in it and in its source.
struct Unescaped {
  struct Escape {
    std::size_t at;      // in the decoded text
    std::size_t length;  // of what it decoded to
    std::size_t from;    // in the source
    std::size_t source_length;
  };
  std::string text;
  std::vector<Escape> escapes;  // in order

  // The bytes of the source that `s` (of the decoded text) came from; a
  // decoded escape counts whole.
  Span source_of(Span s) const { return Span{source_at(s.begin, false), source_at(s.end - 1, true)}; }

 private:
  // The source offset of decoded byte `p`, or of the end of its source when `end`.
  std::size_t source_at(std::size_t p, bool end) const {
    auto it =
        std::upper_bound(escapes.begin(), escapes.end(), p, [](std::size_t at, const Escape& e) { return at < e.at; });
    if (it == escapes.begin()) return p + (end ? 1 : 0);
    --it;
    if (p < it->at + it->length) return end ? it->from + it->source_length : it->from;
    return it->from + it->source_length + (p - it->at - it->length) + (end ? 1 : 0);
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(text[at + k]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes `\uXXXX` (surrogate pairs joined) and the one-letter escapes; a
// backslash that starts no valid escape stays as it is. Nothing when the
// text holds no `\u` or `\/`: the other escapes stand for bytes that are
// never part of a key (and a value that holds them is known in its escaped
// form), so a text of ordinary escapes is read once.
std::optional<Unescaped> unescape_json(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos && text.find("\\/") == std::string_view::npos) return std::nullopt;
  Unescaped out;
  out.text.reserve(text.size());
  auto put = [&](std::string_view bytes, std::size_t from, std::size_t source_length) {
    out.escapes.push_back({out.text.size(), bytes.size(), from, source_length});
    out.text.append(bytes);
  };
  std::size_t plain_from = 0;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i)) {
    const char e = text[i + 1];
    static constexpr std::string_view kLetters = "\"\\/bfnrt";
    static constexpr std::string_view kBytes = "\"\\/\b\f\n\r\t";
    std::string bytes;
    std::size_t length = 2;
    if (const auto k = kLetters.find(e); k != std::string_view::npos) {
      bytes.assign(1, kBytes[k]);
    } else {
      std::optional<std::uint32_t> cp = e == 'u' ? hex4(text, i + 2) : std::nullopt;
      length = 6;
      if (cp && *cp >= 0xD800 && *cp <= 0xDBFF) {
        const auto low =
            i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' ? hex4(text, i + 8) : std::nullopt;
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          length = 12;
        } else {
          cp.reset();
        }
      } else if (cp && *cp >= 0xDC00 && *cp <= 0xDFFF) {
        cp.reset();
      }
      if (!cp) {  // not an escape: the backslash stays
        ++i;
        continue;
      }
      append_utf8(bytes, *cp);
    }
    out.text.append(text, plain_from, i - plain_from);
    put(bytes, i, length);
    i += length;
    plain_from = i;
  }
  out.text.append(text, plain_from, std::string_view::npos);
  return out;
}

// Decodes every `%XX` (either case of hex digits); a `%` that starts no
// such triplet stays as it is. Nothing when the text holds none: a text
// without a `%` is read once. A value is written percent-encoded in many
// ways (only some of its bytes, or every one, in upper or lower case), so
// the decoded text is searched rather than each spelling known.
std::optional<Unescaped> percent_decoded(std::string_view text) {
  std::size_t i = text.find('%');
  if (i == std::string_view::npos) return std::nullopt;
  Unescaped out;
  std::size_t plain_from = 0;
  for (; i != std::string_view::npos && i + 2 < text.size(); i = text.find('%', i)) {
    const int hi = hex_digit(text[i + 1]);
    const int lo = hi < 0 ? -1 : hex_digit(text[i + 2]);
    if (lo < 0) {
      ++i;
      continue;
    }
    out.text.append(text, plain_from, i - plain_from);
    out.escapes.push_back({out.text.size(), 1, i, 3});
    out.text.push_back(static_cast<char>(hi << 4 | lo));
    i += 3;
    plain_from = i;
  }
  if (out.escapes.empty()) return std::nullopt;
  out.text.append(text, plain_from, std::string_view::npos);
  return out;
}

// One occurrence found, in the coordinates of the text being masked.
struct Candidate {
  Span span;
  Span core;  // a base64 match before it was widened to its run
  std::uint32_t form;
  int depth;  // how many decodings were read through
};

// Every occurrence of a form in `text`, in its unescaped spellings and in
// the percent-decoded spelling of each of them. `first_only` stops at the
// first one.
std::vector<Candidate> find_all(const Forms& forms, std::string_view text, bool first_only) {
  std::vector<Candidate> found;
  if (forms.forms.empty()) return found;
  // The decodings read so far: each one's text and the way back to the one
  // below. Room for all of them is made at the first (views of their texts
  // must not move), and none in the common case of a text with neither
  // escapes nor triplets.
  std::vector<Unescaped> levels;
  auto push = [&](Unescaped decoded) {
    if (levels.capacity() == 0) levels.reserve(kUnescapeLevels + 1);
    levels.push_back(std::move(decoded));
  };
  auto scan_top = [&](std::string_view level_text) {
    const int depth = static_cast<int>(levels.size());
    // The run of a part found last: its other seeds in it add nothing.
    struct Run {
      std::uint32_t value = UINT32_MAX;
      std::size_t start = 0, end = 0;  // where the value's first byte would stand, and the run's end
    } run;
    scan(forms, level_text, [&](Span core, std::uint32_t form) {
      const Form& f = forms.forms[form];
      if (f.seed) {
        if (f.value == run.value && core.begin >= f.offset && core.begin - f.offset == run.start && core.end <= run.end)
          return true;
        // The run the text shares with the value around the seed.
        const std::string& value = forms.values[f.value];
        std::size_t from = f.offset, to = f.offset + f.text.size();
        while (core.begin > 0 && from > 0 && level_text[core.begin - 1] == value[from - 1]) --core.begin, --from;
        while (core.end < level_text.size() && to < value.size() && level_text[core.end] == value[to]) ++core.end, ++to;
        run = Run{f.value, core.begin - from, core.end};
      }
      Span s = f.base64 ? widened_to_base64_run(level_text, core) : core;
      for (auto l = levels.rbegin(); l != levels.rend(); ++l) {
        s = l->source_of(s);
        core = l->source_of(core);
      }
      found.push_back({s, core, form, depth});
      return !first_only;
    });
    return !(first_only && !found.empty());
  };
  for (int level = 0;; ++level) {
    const std::string_view level_text = levels.empty() ? text : std::string_view(levels.back().text);
    if (!scan_top(level_text)) break;
    if (auto decoded = percent_decoded(level_text)) {
      push(std::move(*decoded));
      const bool go_on = scan_top(levels.back().text);
      levels.pop_back();
      if (!go_on) break;
    }
    if (level == kUnescapeLevels) break;
    auto next = unescape_json(level_text);
    if (!next) break;
    push(std::move(*next));
  }
  return found;
}

}  // namespace

void set_known_secrets(SecretSource source, const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    std::string_view t = unicode::trim(v);
    if (t.size() >= kMinSecretBytes) kept.emplace_back(t);
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_source[static_cast<std::size_t>(source)] = std::move(kept);
  r.forms.store(build_forms(r.by_source));
  // After the new forms: whoever reads the new generation masks with them.
  r.generation.fetch_add(1);
}

std::uint64_t known_secrets_generation() { return registry().generation.load(); }

bool contains_known_secret(std::string_view text) {
  const auto forms = registry().forms.load();
  return !find_all(*forms, text, true).empty();
}

std::size_t known_secret_start_at_end(std::string_view text) {
  const auto forms = registry().forms.load();
  const std::size_t n = text.size();
  std::size_t longest = 0;
  for (const auto& form : forms->forms) {
    if (form.seed) continue;
    const std::string_view f = form.text;
    // A proper beginning only: a whole value at the end is masked as it is.
    for (std::size_t at = n >= f.size() ? n - f.size() + 1 : 0; at + longest < n; ++at) {
      if (text[at] == f[0] && f.starts_with(text.substr(at))) {
        longest = n - at;
        break;
      }
    }
  }
  return longest;
}

namespace {

// Masks the occurrences that lie wholly inside one of `spans` (ascending,
// disjoint) and neither start nor end inside an escape sequence (`interior`
// marks the bytes of an escape after its backslash; empty for plain text);
// longer values win where occurrences overlap.
std::string mask_within(std::string_view text, const std::vector<Span>& spans, const std::vector<bool>& interior,
                        std::string_view mask) {
  const auto forms = registry().forms.load();
  std::vector<Candidate> candidates = find_all(*forms, text, false);
  if (candidates.empty()) return std::string(text);
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.form != b.form ? a.form < b.form : a.depth < b.depth;
  });
  std::vector<Span> hits;
  auto overlaps = [&](Span h) {
    for (const auto& o : hits)
      if (h.begin < o.end && o.begin < h.end) return true;
    return false;
  };
  auto inside = [&](Span h) {
    auto it = std::upper_bound(spans.begin(), spans.end(), h.begin,
                               [](std::size_t at, const Span& s) { return at < s.begin; });
    if (it == spans.begin()) return false;
    --it;
    return h.begin >= it->begin && h.end <= it->end;
  };
  auto fits = [&](Span h) {
    const bool cuts_escape = !interior.empty() && (interior[h.begin] || interior[h.end]);
    return !cuts_escape && inside(h) && !overlaps(h);
  };
  // A widened match keeps to the match itself on a side where it would run
  // into an escape ("\nc2st..."), and wholly where it would leave its string.
  // The runs of a part overlap where seeds of one run were found apart:
  // they are masked as one.
  auto merge = [&](Span h) {
    for (auto it = hits.begin(); it != hits.end();) {
      if (h.begin < it->end && it->begin < h.end) {
        h = Span{std::min(h.begin, it->begin), std::max(h.end, it->end)};
        it = hits.erase(it);
      } else {
        ++it;
      }
    }
    hits.push_back(h);
  };
  for (const auto& c : candidates) {
    Span h = c.span;
    if (forms->forms[c.form].seed) {
      if ((interior.empty() || (!interior[h.begin] && !interior[h.end])) && inside(h)) merge(h);
      continue;
    }
    if (!interior.empty() && interior[h.begin]) h.begin = c.core.begin;
    if (!interior.empty() && interior[h.end]) h.end = c.core.end;
    if (fits(h))
      hits.push_back(h);
    else if (fits(c.core))
      hits.push_back(c.core);
  }
  if (hits.empty()) return std::string(text);
  std::sort(hits.begin(), hits.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const auto& h : hits) {
    out.append(text, from, h.begin - from);
    out.append(mask);
    from = h.end;
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

}  // namespace

std::string mask_known_secrets(std::string_view text, std::string_view mask) {
  return mask_within(text, {Span{0, text.size()}}, {}, mask);
}

std::string mask_known_secrets_in_json(std::string_view json_text, std::string_view mask) {
  if (!contains_known_secret(json_text)) return std::string(json_text);
  std::vector<Span> spans;
  std::vector<bool> interior(json_text.size() + 1, false);
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        start = i + 1;
      }
    } else if (c == '\\') {
      const std::size_t length = i + 1 < json_text.size() && json_text[i + 1] == 'u' ? 5 : 1;
      for (std::size_t k = 1; k <= length && i + k < json_text.size(); ++k) interior[i + k] = true;
      i += length;
    } else if (c == '"') {
      in_string = false;
      spans.push_back(Span{start, i});
    }
  }
  return mask_within(json_text, spans, interior, mask);
}

std::optional<std::string_view> SecretTailHold::shown(std::string_view text) {
  const std::size_t held = known_secret_start_at_end(text);
  const std::size_t showable = text.size() - held;
  // Only the held end grew (or nothing can be shown yet): nothing new.
  if (held > 0 && showable == shown_size_.value_or(0)) return std::nullopt;
  shown_size_ = showable;
  return text.substr(0, showable);
}

std::optional<std::string_view> SecretTailHold::rest(std::string_view text) {
  if (text.empty() || shown_size_ == text.size()) return std::nullopt;
  shown_size_ = text.size();
  return text;
}

}  // namespace dovize::secrets
