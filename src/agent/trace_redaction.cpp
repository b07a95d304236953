/*
 * Turns model requests, responses, tool results and conversations into trace records with secrets,
 * binary payloads and absolute paths masked. Single texts go through redact_trace_text, and whole
 * JSON values through redacted_as, which decides by key which fields are replaced whole and sends
 * the remaining strings to the text masking. Request bodies take the same path but keep each list
 * element's serialised and masked form in a RequestBodyMemo, which dump_request_body shares.
 * Masked forms are reused only while the generation number of the known secrets is unchanged. The
 * trace builders at the end combine these pieces into one record per tool call or message.
 */
#include "agent/trace_redaction.hpp"

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include <unicode/utf8.h>

#include "core/json/codec.hpp"
#include "core/json/record.hpp"
#include "core/known_secrets.hpp"
#include "core/sensitive_key.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {

using nlohmann::json;

namespace {

// "Bearer " first, then the vendors' secret-key prefixes.
constexpr std::array<std::string_view, 5> kSecretPatterns = {"Bearer ", "sk-", "xai-", "gsk_", "key-"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_sep(char c) { return c == '/' || c == '\\'; }

// Byte index where a token starting at `start` ends.
std::size_t token_end(std::string_view s, std::size_t start) {
  // U8_NEXT moves `i` past the whole character, so the offset of its first byte is kept in `at`:
  // the end returned never falls inside a multi-byte character. Malformed bytes give a negative
  // `c` and count as part of the token.
  std::int32_t i = static_cast<std::int32_t>(start);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c == '"' || c == '&' || c == '\'' || (c >= 0 && unicode::is_white_space(static_cast<char32_t>(c))))
      return static_cast<std::size_t>(at);
  }
  return s.size();
}

// Trimmed, ASCII lower-cased, "-" read as "_".
std::string normalized_key(std::string_view key) {
  // " Image-Base64 " becomes "image_base64", so one spelling per key is enough in the lists below.
  std::string out = unicode::ascii_lower(unicode::trim(key));
  for (auto& c : out)
    if (c == '-') c = '_';
  return out;
}

// The value under such a key is dropped whatever its type or length; compare is_path_key, where
// the value must also look like an absolute path.
bool is_binary_key(std::string_view key) {
  const std::string k = normalized_key(key);
  return k == "base64" || k == "image_data" || k == "data_base64" || k == "binary_data" || k == "image_base64";
}

bool is_path_key(std::string_view key) {
  const std::string k = normalized_key(key);
  return k == "real_path" || k == "source_path" || k == "absolute_path" || k == "resolved_path";
}

bool windows_absolute(std::string_view s) {
  // Drive with root, or the looser "<letter>:<sep>" of three characters or more.
  if (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && is_sep(s[2])) return true;
  // Verbatim and device paths: \\?\... and \\.\...
  if (s.size() >= 4 && s[0] == '\\' && s[1] == '\\' && (s[2] == '?' || s[2] == '.') && s[3] == '\\') return true;
  // UNC: two separators, a server, a separator and a share.
  if (s.size() >= 5 && is_sep(s[0]) && is_sep(s[1])) {
    // For "\\srv\share" the rest is "srv\share", the separator is at 3 and the share is "share",
    // so it counts. "\\srv\" has an empty share and does not, nor does a text with no server name
    // (separator at 0).
    std::string_view rest = s.substr(2);
    auto sep = rest.find_first_of("/\\");
    if (sep == 0 || sep == std::string_view::npos) return false;
    std::string_view share = rest.substr(sep + 1);
    auto share_end = share.find_first_of("/\\");
    return !share.substr(0, share_end).empty();
  }
  return false;
}

// Null both for a missing key and for a value that is no object, so callers can probe untrusted
// shapes without checking first. The pointer is into `object` and lives no longer than it.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The fields each tool trace begins with. The arguments are masked here, so the callers need not
// do it; status, title and output are left to them.
ToolExecutionTrace trace_base(std::optional<std::uint32_t> iteration, const ToolCall& call) {
  ToolExecutionTrace t;
  t.iteration = iteration;
  t.call_id = call.id;
  t.tool_name = call.name;
  t.arguments = redact_trace_free_value(call.arguments);
  return t;
}

}  // namespace

// Judges by the beginning alone: "/a" and "~/" count, a lone "/" or "~" does not. Callers that
// accept surrounding white space trim first.
bool is_absolute_path_text(std::string_view text) {
  if (text.size() >= 2 && text[0] == '/') return true;
  if (text.starts_with("~/")) return true;
  return windows_absolute(text);
}

std::optional<std::string> summarize_knowledge_payload(std::string_view text) {
  std::string_view t = unicode::trim(text);
  // Two cheap tests come before the parse, because this runs on each text that is masked and few
  // of them are notes.
  if (!t.starts_with('{') || t.find("\"markdown\"") == std::string_view::npos) return std::nullopt;
  auto parsed = dovize::json::from_text<nlohmann::ordered_json>(t);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("markdown") || !parsed->contains("attachments"))
    return std::nullopt;
  const auto& attachments = (*parsed)["attachments"];
  // Attachments that are not a list count as 0 and do not reject the note. Likewise an absent,
  // non-text or absolute location leaves the general wording in place, so that no local path gets
  // into the summary.
  const std::size_t count = attachments.is_array() ? attachments.size() : 0;
  std::string location = "knowledge note";
  auto loc = parsed->find("location");
  if (loc != parsed->end() && loc->is_string() && !is_absolute_path_text(loc->get_ref<const std::string&>()))
    location = loc->get<std::string>();
  return "[knowledge FAQ loaded: " + std::to_string(count) + " attachment(s); location=" + location + "]";
}

namespace {

std::string redact_text_uncached(std::string_view text);

// The redacted forms of the last few long texts. A run's trace holds every
// request body of the run, and each one repeats the conversation so far:
// its long messages are masked once, not once per call. An entry counts only
// while the known secrets are those it was masked with.
class LongTextMemo {
 public:
  static constexpr std::size_t kMinBytes = 4096;
  // Longer texts bypass the memo, which bounds the originals held by its eight slots to 8 MiB.
  static constexpr std::size_t kMaxBytes = 1 << 20;

  std::string redact(std::string_view text) {
    // Read before the masking. If the secrets change in between, the entry is stored under the old
    // number and no later look-up accepts it; read afterwards, a form masked with the old secrets
    // would pass as current.
    const std::uint64_t generation = secrets::known_secrets_generation();
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_)
        if (e.generation == generation && e.text == text) return e.redacted;
    }
    // Done without the lock, so that one long text does not hold up other threads. Two threads may
    // then mask the same text and fill two slots with equal entries, which costs a slot but
    // changes no result.
    std::string redacted = redact_text_uncached(text);
    std::lock_guard lock(mutex_);
    // The slots are overwritten in turn: the ninth text stored replaces the first, however often
    // that one was used.
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    slot = Entry{generation, std::string(text), redacted};
    return redacted;
  }

 private:
  struct Entry {
    // An unused slot cannot match, since its text is empty and the texts looked up here have at
    // least kMinBytes bytes.
    std::uint64_t generation = ~std::uint64_t{0};
    std::string text;
    std::string redacted;
  };
  std::mutex mutex_;
  std::array<Entry, 8> entries_{};
  std::size_t next_ = 0;
};

}  // namespace

std::string redact_trace_text(std::string_view text) {
  if (text.size() < LongTextMemo::kMinBytes || text.size() > LongTextMemo::kMaxBytes) return redact_text_uncached(text);
  // Allocated once and never deleted, so calls made while static objects are being destroyed at
  // exit still find it.
  static auto* memo = new LongTextMemo;
  return memo->redact(text);
}

namespace {

// The order of the steps matters: the first two replace the whole text and return, the next two
// mask parts of it, and the path test at the end discards that work if the text is a path.
std::string redact_text_uncached(std::string_view text) {
  if (auto summary = summarize_knowledge_payload(text)) return *summary;
  if (text.starts_with("data:")) {
    // Only a text that begins with "data:" gets here. What stands before the marker, such as
    // "data:image/png", is kept, so the trace still shows the kind of content.
    auto marker = text.find(";base64,");
    if (marker != std::string_view::npos) return std::string(text.substr(0, marker)) + std::string(kBase64Omitted);
  }
  // Known secrets go before the patterns: a pattern stops at white space, a quote or "&", and
  // could replace part of a known secret, leaving a remainder that no longer matches it.
  std::string out = secrets::mask_known_secrets(text, kRedacted);
  for (std::string_view pattern : kSecretPatterns) {
    const bool bearer = pattern == "Bearer ";
    std::size_t from = 0;
    for (;;) {
      auto at = out.find(pattern, from);
      if (at == std::string::npos) break;
      // "Bearer " stays and only what follows is replaced, while for the other patterns the prefix
      // goes too. In "Bearer abc def" the start is 7 and the end 10, so "abc" is replaced and "
      // def" remains.
      const std::size_t start = bearer ? at + pattern.size() : at;
      const std::size_t end = token_end(out, start);
      if (end > start) {
        out.replace(start, end - start, kRedacted);
        // The search resumes behind the inserted text, so the replacement itself is not scanned
        // again for this pattern and the loop moves forward each time.
        from = start + kRedacted.size();
      } else {
        // Reached for "Bearer " with no token behind it, as at the end of the text. Stepping over
        // the pattern keeps the loop from finding the same place for ever.
        from = at + pattern.size();
      }
    }
  }
  // Tested on the original text, since the masking may have altered the beginning of `out`.
  if (is_absolute_path_text(unicode::trim(text))) return std::string(kAbsolutePathOmitted);
  return out;
}

}  // namespace

// Masks a query by its keys, which the plain text masking does not look at. A URL without "?" is
// treated as any other text.
std::string redact_url(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return redact_trace_text(url);
  std::string out = secrets::mask_known_secrets(url.substr(0, q + 1), kRedacted);
  std::string_view query = url.substr(q + 1);
  bool first = true;
  for (;;) {
    // The query "a=1&b&" gives the pieces "a=1", "b" and an empty one; each is written back with
    // its "&", so the number and order of the parameters stay as they were.
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out += piece;
    } else {
      std::string_view key = piece.substr(0, eq);
      out += key;
      out += '=';
      // The value runs from the first "=" to the next "&", so further "=" signs belong to it.
      // Under a sensitive key it is replaced whole, otherwise it is masked as text.
      out += is_sensitive_key(key) ? std::string(kRedacted) : redact_trace_text(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

template <class Out>
Out redacted_as(const json& value);

// An object as redacted_as writes it, with `descend` for the fields that
// are not masked whole.
template <class Out, class Descend>
Out redacted_object(const json& value, Descend&& descend) {
  // Image parts come in two shapes: a "type" of "base64", or "data" beside a media type. Only in
  // these is the common key "data" read as binary; elsewhere it is descended into like any other
  // field.
  const std::string* type = string_member(value, "type");
  const bool inline_binary = (type != nullptr && *type == "base64") ||
                             (value.contains("data") && (value.contains("mimeType") || value.contains("media_type")));
  Out out = Out::object();
  auto& fields = out.template get_ref<typename Out::object_t&>();
  // The stored form's fields are a vector whose keys are constant: growing
  // it would copy every field's whole value, not move it.
  if constexpr (!std::is_same_v<Out, json>) fields.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    // The key tests come before `descend`, so a masked field is never walked or put into a request
    // memo, whatever it holds.
    Out field;
    if (is_sensitive_key(key) || is_binary_key(key) || (inline_binary && key == "data"))
      field = kRedacted;
    else if (is_path_key(key) && it->is_string() && is_absolute_path_text(it->get_ref<const std::string&>()))
      field = kAbsolutePathOmitted;
    else
      field = descend(key, *it);
    // The input's keys are unique and ascending: each goes at the end.
    if constexpr (std::is_same_v<Out, json>)
      fields.emplace_hint(fields.end(), key, std::move(field));
    else
      fields.emplace_back(key, std::move(field));
  }
  return out;
}

// The redaction written into either form. Keys come out in the order of the
// input object, which keeps them ascending.
template <class Out>
Out redacted_as(const json& value) {
  if (value.is_string()) return Out(redact_trace_text(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    Out out = Out::array();
    out.template get_ref<typename Out::array_t&>().reserve(value.size());
    for (const auto& e : value) out.push_back(redacted_as<Out>(e));
    return out;
  }
  // Numbers, booleans and null are copied unchanged; they are masked only when the key above them
  // is.
  if (!value.is_object()) return Out(value);
  return redacted_object<Out>(value, [](const std::string&, const json& field) { return redacted_as<Out>(field); });
}

// A value's hash and the bytes of its texts, in one walk; numbers of
// different kinds hash apart.
struct Fingerprint {
  std::size_t hash = 0;
  std::size_t bytes = 0;
};

// The result depends on the order of the calls, so lists with the same elements in another order
// hash apart, barring collisions.
void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// Equal fingerprints only suggest equal values; RequestBodyMemo::Impl::find confirms each
// candidate with same_value. What same_value calls equal must hash equally here, or kept entries
// would be missed.
void fingerprint(const json& v, Fingerprint& f) {
  mix(f.hash, static_cast<std::size_t>(v.type()));
  switch (v.type()) {
    case json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        mix(f.hash, std::hash<std::string_view>{}(it.key()));
        f.bytes += it.key().size();
        fingerprint(*it, f);
      }
      break;
    case json::value_t::array:
      mix(f.hash, v.size());
      for (const auto& e : v) fingerprint(e, f);
      break;
    case json::value_t::string: {
      const auto& t = v.get_ref<const std::string&>();
      mix(f.hash, std::hash<std::string_view>{}(t));
      f.bytes += t.size();
      break;
    }
    case json::value_t::boolean:
      mix(f.hash, v.get<bool>() ? 1 : 0);
      break;
    case json::value_t::number_integer:
      mix(f.hash, static_cast<std::size_t>(v.get<std::int64_t>()));
      break;
    case json::value_t::number_unsigned:
      mix(f.hash, static_cast<std::size_t>(v.get<std::uint64_t>()));
      break;
    case json::value_t::number_float:
      mix(f.hash, std::hash<double>{}(v.get<double>()));
      break;
    default:
      break;
  }
}

// Equal values of the same kinds all the way down (1 and 1.0 differ).
bool same_value(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects hold their keys sorted, so walking them in step compares like with like, and
      // the first differing key settles it.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same_value(*x, *y)) return false;
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // 0.0 and -0.0 compare equal but are written differently, hence the sign test. NaN equals
      // nothing, itself included, so an element holding one is never found again.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

}  // namespace

// The redacted and serialised forms of the elements of a run's request
// bodies: a run sends its conversation again with every call, and its tool
// definitions too, so each message and each definition is serialised and
// masked once, not once per call. An element is found first where it stood
// in the run's last body (the conversation only grows, mostly), then by its
// fingerprint. A masked form counts only while the known secrets are those
// it was masked with.
struct RequestBodyMemo::Impl {
  static constexpr std::size_t kMaxElementBytes = 1 << 20;
  // Counts twice the text bytes of each entry, not the real memory used. Eight elements of 1 MiB
  // reach 16 MiB exactly; a ninth empties the memo.
  static constexpr std::size_t kMaxBytes = 16 << 20;
  static constexpr std::size_t kMaxEntries = 2048;

  // Both forms are made on first demand, so an element that is only sent is never masked. The
  // generation belongs to `redacted` alone.
  struct Entry {
    json original;
    std::optional<std::string> dumped;
    std::uint64_t generation = 0;
    std::optional<FreeValue> redacted;
  };

  // Where the elements of the list of that name were last met.
  std::vector<Entry*>& places_of(std::string_view list) {
    // The reference returned stays valid while other names are added, because map nodes do not
    // move; callers hold it across a whole list.
    auto it = lists.find(list);
    if (it == lists.end()) it = lists.emplace(std::string(list), std::vector<Entry*>{}).first;
    return it->second;
  }

  // The entry of `element`, the element at `position` of a list whose
  // elements were last met at `places`; none for an element too large to
  // keep.
  Entry* find(const json& element, std::vector<Entry*>& places, std::size_t position) {
    // The usual case for a growing conversation: one comparison, with no hashing and no search.
    if (position < places.size() && places[position] != nullptr && same_value(places[position]->original, element))
      return places[position];
    Fingerprint f;
    fingerprint(element, f);
    if (f.bytes > kMaxElementBytes) return nullptr;
    Entry* found = nullptr;
    auto [at, end] = entries.equal_range(f.hash);
    for (; at != end && found == nullptr; ++at)
      if (same_value(at->second.original, element)) found = &at->second;
    if (found == nullptr) {
      if (entries.size() >= kMaxEntries || bytes + 2 * f.bytes > kMaxBytes) {
        // Everything is dropped at once. The remembered places point into `entries` and must be
        // cleared with it, or they would dangle; only the vectors are emptied, so the caller's
        // `places` remains valid. Any Entry pointer from an earlier call is dead after this, which
        // is why callers use an entry before asking for the next.
        entries.clear();
        for (auto& [name, kept] : lists) kept.clear();
        bytes = 0;
      }
      found = &entries.emplace(f.hash, Entry{element, std::nullopt, 0, std::nullopt})->second;
      // Its texts are kept twice: as they are and serialised.
      bytes += 2 * f.bytes;
    }
    // An element new at this position extends the list, with null for positions not met yet, such
    // as those of elements that are not objects or are too large.
    if (places.size() <= position) places.resize(position + 1, nullptr);
    places[position] = found;
    return found;
  }

  std::string_view dumped(Entry& e) {
    // Invalid UTF-8 is replaced, where the default handler would throw. The form is unmasked and
    // so does not depend on the known secrets. The view returned lasts as long as the entry.
    if (!e.dumped) e.dumped = e.original.dump(-1, ' ', false, json::error_handler_t::replace);
    return *e.dumped;
  }

  FreeValue redacted(Entry& e) {
    // As in LongTextMemo, the number is taken before masking, so a change meanwhile makes the next
    // call mask again.
    const std::uint64_t generation = secrets::known_secrets_generation();
    if (!e.redacted || e.generation != generation) {
      e.redacted = redacted_as<FreeValue>(e.original);
      e.generation = generation;
    }
    return *e.redacted;
  }

  // Entries keep their address when the table grows, which the pointers in `lists` rely on.
  // Elements whose hashes collide stand side by side.
  std::unordered_multimap<std::size_t, Entry> entries;
  // Where each list's elements were last met, by list name.
  std::map<std::string, std::vector<Entry*>, std::less<>> lists;
  std::size_t bytes = 0;
};

RequestBodyMemo::RequestBodyMemo() : impl_(std::make_unique<Impl>()) {}
RequestBodyMemo::~RequestBodyMemo() = default;

json redact_trace_value(const json& value) { return redacted_as<json>(value); }

FreeValue redact_trace_free_value(const json& value) { return redacted_as<FreeValue>(value); }

// The top-level fields follow the same key rules as any object; only lists under unmasked keys use
// the memo. The memo has no lock, so one memo must not be used by two threads at once.
FreeValue redact_trace_request_body(const json& body, RequestBodyMemo& memo) {
  if (!body.is_object()) return redacted_as<FreeValue>(body);
  RequestBodyMemo::Impl& elements = *memo.impl_;
  return redacted_object<FreeValue>(body, [&elements](const std::string& key, const json& field) {
    if (!field.is_array()) return redacted_as<FreeValue>(field);
    FreeValue list = FreeValue::array();
    list.get_ref<FreeValue::array_t&>().reserve(field.size());
    std::vector<RequestBodyMemo::Impl::Entry*>& places = elements.places_of(key);
    for (std::size_t i = 0; i < field.size(); ++i) {
      const json& e = field[i];
      // Elements that are not objects, and those too large to keep, are masked directly each time.
      RequestBodyMemo::Impl::Entry* entry = e.is_object() ? elements.find(e, places, i) : nullptr;
      list.push_back(entry != nullptr ? elements.redacted(*entry) : redacted_as<FreeValue>(e));
    }
    return list;
  });
}

// Writes the body as it is, unmasked, and must give the same text as a plain dump of it; the memo
// only saves work. Its entries also serve redact_trace_request_body, so an element met by both is
// stored once.
std::string dump_request_body(const json& body, RequestBodyMemo& memo) {
  const auto dump = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  if (!body.is_object()) return dump(body);
  RequestBodyMemo::Impl& elements = *memo.impl_;
  // The serialiser's own form: no white space, members in the object's
  // order, list elements joined by commas.
  std::string out = "{";
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it != body.begin()) out += ',';
    // Passing the key through the serialiser adds its quotes and escapes.
    out += dump(json(it.key()));
    out += ':';
    if (!it->is_array()) {
      out += dump(*it);
      continue;
    }
    out += '[';
    std::vector<RequestBodyMemo::Impl::Entry*>& places = elements.places_of(it.key());
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& e = (*it)[i];
      if (i > 0) out += ',';
      RequestBodyMemo::Impl::Entry* entry = e.is_object() ? elements.find(e, places, i) : nullptr;
      if (entry != nullptr)
        out += elements.dumped(*entry);
      else
        out += dump(e);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// A blank body gives nothing. One that is not JSON is kept as masked text under "raw", so an error
// page still shows in the trace.
std::optional<FreeValue> trace_response_body(std::string_view body) {
  std::string_view t = unicode::trim(body);
  if (t.empty()) return std::nullopt;
  auto parsed = dovize::json::from_text<nlohmann::ordered_json>(t);
  // The conversion to json sorts the members, as redacted_as expects its input in ascending key
  // order; the order in which the response listed them is lost.
  if (parsed.ok()) return redact_trace_free_value(json(*parsed));
  FreeValue raw = FreeValue::object();
  raw["raw"] = redact_trace_text(t);
  return raw;
}

// Changes the form only; nothing is masked.
FreeValue to_free_value(const json& value) { return FreeValue(value); }

ToolExecutionTrace trace_tool_error(std::optional<std::uint32_t> iteration, const ToolCall& call,
                                    std::string_view error) {
  ToolExecutionTrace t = trace_base(iteration, call);
  t.status = "error";
  t.title = call.name;
  t.error = redact_trace_text(error);
  return t;
}

ToolExecutionTrace trace_respond_call(std::optional<std::uint32_t> iteration, const ToolCall& call,
                                      AgentOutputMode mode, std::string_view text) {
  ToolExecutionTrace t = trace_base(iteration, call);
  t.title = "respond";
  t.output = redact_trace_text(text);
  t.preview = t.output;
  t.output_mode = mode;
  // A reply bundle is recorded as checked but not yet delivered; in the other modes the call is
  // finished at this point.
  if (mode == AgentOutputMode::reply_bundle) {
    t.status = "validated";
    t.extra = FreeValue::object();
    (*t.extra)["delivery_status"] = "preparing";
  } else {
    t.status = "ok";
  }
  return t;
}

// Two knowledge tools get summaries in place of their extra data: image contents become a count,
// and a note's text its one-line summary. Other tools keep their output and extra, masked.
ToolExecutionTrace summarize_tool_for_trace(std::optional<std::uint32_t> iteration, const ToolCall& call,
                                            const ToolResult& result) {
  ToolExecutionTrace t = trace_base(iteration, call);
  t.status = "ok";
  t.title = result.title;
  t.duration_ms = result.duration_ms;
  t.truncated = result.truncated;
  if (call.name == "inspect_knowledge_asset") {
    t.output = redact_trace_text(result.output);
    t.preview = redact_trace_text(result.preview);
    const json* images = result.extra ? member(*result.extra, "images") : nullptr;
    FreeValue extra = FreeValue::object();
    extra["binary_payload"] = "omitted";
    extra["image_count"] = images != nullptr && images->is_array() ? images->size() : 0;
    t.extra = std::move(extra);
  } else if (call.name == "read_knowledge_note") {
    t.output = summarize_knowledge_payload(result.output).value_or(std::string(kKnowledgeLoaded));
    t.preview = t.output;
    if (result.extra) {
      // The library keeps integers as signed or unsigned depending on how they were made, so both
      // kinds are read. A missing, negative or fractional count, or one given as text, is recorded
      // as 0.
      const json* count = member(*result.extra, "attachment_count");
      FreeValue extra = FreeValue::object();
      if (count != nullptr && count->is_number_unsigned())
        extra["attachment_count"] = count->get<std::uint64_t>();
      else if (count != nullptr && count->is_number_integer() && count->get<std::int64_t>() >= 0)
        extra["attachment_count"] = count->get<std::int64_t>();
      else
        extra["attachment_count"] = 0;
      t.extra = std::move(extra);
    }
  } else {
    t.output = redact_trace_text(result.output);
    t.preview = redact_trace_text(result.preview);
    if (result.extra) t.extra = redact_trace_free_value(*result.extra);
  }
  // Read from the raw result, because t.extra holds a masked copy or only counts by now. The three
  // sources are appended in turn, so a path named in two of them appears twice.
  if (result.extra) {
    const json& extra = *result.extra;
    if (const std::string* p = string_member(extra, "screenshot_path")) t.screenshot_paths.push_back(*p);
    if (const json* list = member(extra, "screenshot_paths"); list != nullptr && list->is_array())
      for (const auto& e : *list)
        if (e.is_string()) t.screenshot_paths.push_back(e.get<std::string>());
    if (const json* images = member(extra, "images"); images != nullptr && images->is_array())
      for (const auto& image : *images)
        if (const std::string* p = string_member(image, "screenshot_path")) t.screenshot_paths.push_back(*p);
  }
  return t;
}

std::vector<NormalizedMessage> normalize_run_messages(const std::vector<json>& conversation,
                                                      const std::vector<std::string>& context_image_paths) {
  std::vector<NormalizedMessage> out;
  // Runs over the whole conversation, not one message: the n-th inline image part takes the n-th
  // context path. Skipped system messages and the two knowledge tools' results do not advance it.
  std::size_t image_counter = 0;
  std::uint32_t assistant_counter = 0;
  for (const auto& message : conversation) {
    const std::string* role_text = string_member(message, "role");
    const std::string role = role_text != nullptr ? *role_text : std::string();
    if (role == "system") continue;
    NormalizedMessage m;
    m.role = role;
    const std::string* tool_name = string_member(message, "tool_name");
    // The tool's name may stand under either key; "tool_name" wins.
    if (tool_name == nullptr) tool_name = string_member(message, "name");
    const json* content = member(message, "content");
    if (role == "tool" && tool_name != nullptr && *tool_name == "inspect_knowledge_asset") {
      m.text = std::string(kKnowledgeImageInspected);
    } else if (role == "tool" && tool_name != nullptr && *tool_name == "read_knowledge_note") {
      // The note is the content itself or its first text part. If neither is there, or it is not
      // in the expected form, a fixed text stands in for it and the raw content is not shown.
      const std::string* doc = nullptr;
      if (content != nullptr && content->is_string()) {
        doc = &content->get_ref<const std::string&>();
      } else if (content != nullptr && content->is_array()) {
        for (const auto& part : *content) {
          const std::string* type = string_member(part, "type");
          const std::string* text = string_member(part, "text");
          if (type != nullptr && *type == "text" && text != nullptr) {
            doc = text;
            break;
          }
        }
      }
      std::optional<std::string> summary = doc != nullptr ? summarize_knowledge_payload(*doc) : std::nullopt;
      m.text = summary.value_or(std::string(kKnowledgeLoaded));
    } else if (content != nullptr && content->is_array()) {
      std::string joined;
      bool any = false;
      for (const auto& part : *content) {
        const std::string* type = string_member(part, "type");
        if (type == nullptr) continue;
        if (*type == "image_url" || *type == "image") {
          // With two paths and three image parts the third gets no path, yet still counts. An
          // "image_ref" part carries its own path and leaves the counter alone.
          if (image_counter < context_image_paths.size()) m.images.push_back(context_image_paths[image_counter]);
          ++image_counter;
        } else if (*type == "image_ref") {
          if (const std::string* p = string_member(part, "screenshot_path")) m.images.push_back(*p);
        } else if (*type == "text") {
          const std::string* text = string_member(part, "text");
          if (text != nullptr && !text->empty()) {
            if (any) joined += '\n';
            joined += *text;
            any = true;
          }
        }
      }
      // Masked after joining. With no text part that has content, m.text is left unset.
      if (any) m.text = redact_trace_text(joined);
    } else if (content != nullptr && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      m.text = redact_trace_text(content->get_ref<const std::string&>());
    }
    if (role == "assistant") {
      if (const json* calls = member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const auto& call : *calls) {
          ToolCallSummary s;
          if (const std::string* id = string_member(call, "id")) s.id = *id;
          const json* function = member(call, "function");
          if (function != nullptr) {
            if (const std::string* name = string_member(*function, "name")) s.name = *name;
            if (const std::string* args = string_member(*function, "arguments"))
              s.arguments_json = redact_trace_text(*args);
            else
              s.arguments_json = redact_trace_text(function->dump(-1, ' ', false, json::error_handler_t::replace));
          }
          m.tool_calls.push_back(std::move(s));
        }
      }
      // Assistant messages are numbered from 1, and a tool result takes the number of the
      // assistant message before it: assistant, tool, tool, assistant gives 1, 1, 1, 2. A tool
      // result ahead of any assistant message gets 1; other roles get none.
      m.iteration = ++assistant_counter;
    } else if (role == "tool") {
      if (const std::string* id = string_member(message, "tool_call_id")) m.tool_call_id = *id;
      if (tool_name != nullptr) m.tool_name = *tool_name;
      m.iteration = assistant_counter == 0 ? 1 : assistant_counter;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace dovize::agent
