#include "core/known_secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/unicode.hpp"

namespace dovize::secrets {

namespace {

constexpr std::size_t kSources = 2;

struct Registry {
  std::mutex mutex;
  std::array<std::vector<std::string>, kSources> by_source;
  // Every form of every value, longest first; replaced whole on each change.
  std::atomic<std::shared_ptr<const std::vector<std::string>>> forms{
      std::make_shared<const std::vector<std::string>>()};
  std::atomic<std::uint64_t> generation{0};
};

// Never destroyed: log lines may be written until the process ends.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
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
  std::vector<std::string> forms;
  for (const auto& set : r.by_source)
    for (const auto& v : set) {
      forms.push_back(v);
      forms.push_back(percent_encoded(v));
      forms.push_back(json_escaped(v));
    }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  r.forms.store(std::make_shared<const std::vector<std::string>>(std::move(forms)));
  // After the new forms: whoever reads the new generation masks with them.
  r.generation.fetch_add(1);
}

std::uint64_t known_secrets_generation() { return registry().generation.load(); }

bool contains_known_secret(std::string_view text) {
  const auto forms = registry().forms.load();
  for (const auto& form : *forms)
    if (text.find(form) != std::string_view::npos) return true;
  return false;
}

namespace {

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Masks the occurrences that lie wholly inside one of `spans` (ascending,
// disjoint) and neither start nor end inside an escape sequence (`interior`
// marks the bytes of an escape after its backslash; empty for plain text);
// longer values win where occurrences overlap.
std::string mask_within(std::string_view text, const std::vector<Span>& spans, const std::vector<bool>& interior,
                        std::string_view mask) {
  const auto forms = registry().forms.load();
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
  for (const auto& form : *forms) {
    for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) {
      const Span h{at, at + form.size()};
      const bool cuts_escape = !interior.empty() && (interior[h.begin] || interior[h.end]);
      if (!cuts_escape && inside(h) && !overlaps(h)) hits.push_back(h);
    }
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

}  // namespace dovize::secrets
