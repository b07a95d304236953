#include "memory/front_matter.hpp"

#include "core/unicode.hpp"
#include "memory/text_util.hpp"

#include <yaml.h>

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace dovize::memory {

namespace {

constexpr auto npos = std::string_view::npos;
using Kind = FrontMatterValue::Kind;

// ---- Reading ----

std::string at_mark(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string_view text_of(const yaml_char_t* bytes, std::size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

std::string_view text_of(const yaml_char_t* bytes) {
  return bytes == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(bytes));
}

// A plain, untagged scalar that YAML reads as null.
bool is_null_scalar(const yaml_event_t& e) {
  if (e.data.scalar.tag != nullptr || e.data.scalar.plain_implicit == 0) return false;
  const std::string_view t = text_of(e.data.scalar.value, e.data.scalar.length);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// libyaml's events of one text, counted and with their nesting tracked, so
// that parsing stops as soon as a bound is passed. Each event is released
// when the next is asked for.
class Events {
 public:
  explicit Events(std::string_view text) : ready_(yaml_parser_initialize(&parser_) != 0) {
    if (!ready_) return;
    static constexpr unsigned char kEmpty[1] = {0};
    const auto* bytes = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser_, bytes, text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Events() {
    release();
    if (ready_) yaml_parser_delete(&parser_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  Result<const yaml_event_t*> next() {
    release();
    if (!ready_) return err("the YAML reader could not start");
    if (++count_ > kMaxFrontMatterEvents)
      return err("more than " + std::to_string(kMaxFrontMatterEvents) + " YAML events");
    if (yaml_parser_parse(&parser_, &event_) == 0) return err(problem());
    held_ = true;
    if (event_.type == YAML_SEQUENCE_START_EVENT || event_.type == YAML_MAPPING_START_EVENT) {
      if (++depth_ > kMaxFrontMatterDepth)
        return err("collections nested deeper than " + std::to_string(kMaxFrontMatterDepth) + " levels" +
                   at_mark(event_.start_mark));
    } else if (event_.type == YAML_SEQUENCE_END_EVENT || event_.type == YAML_MAPPING_END_EVENT) {
      --depth_;
    }
    return &event_;
  }

 private:
  void release() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }

  std::string problem() const {
    if (parser_.error == YAML_MEMORY_ERROR) return "out of memory";
    std::string out = parser_.problem != nullptr ? parser_.problem : "unknown error";
    if (parser_.error == YAML_READER_ERROR) return out + " at byte " + std::to_string(parser_.problem_offset + 1);
    return out + at_mark(parser_.problem_mark);
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ready_ = false;
  bool held_ = false;
  std::size_t count_ = 0;
  std::size_t depth_ = 0;
};

// Whether a value's text is kept or only its kind.
enum class Keep { text, kind };

// One document read from its events: the top-level mapping's values of the
// keys asked for, everything else passed over. Anchored values are kept so
// that aliases read as them; an anchored text is copied once, and an alias
// only where its value is kept, so memory stays within the block's length
// times the number of keys asked for.
class DocumentReader {
 public:
  DocumentReader(std::string_view block, std::span<const std::string_view> keys) : events_(block), keys_(keys) {}

  Result<FrontMatter> read(FrontMatterDocuments documents) {
    FrontMatter out;
    out.values.resize(keys_.size());
    DOVIZE_TRY(expect(YAML_STREAM_START_EVENT));
    DOVIZE_TRY_ASSIGN(const yaml_event_t* e, events_.next());
    if (e->type == YAML_STREAM_END_EVENT) return out;  // no document at all
    DOVIZE_TRY_ASSIGN(e, events_.next());
    if (e->type == YAML_MAPPING_START_EVENT) {
      out.kind = Kind::mapping;
      remember(e->data.mapping_start.anchor, FrontMatterValue{Kind::mapping, {}});
      DOVIZE_TRY(read_entries(out.values));
    } else {
      DOVIZE_TRY_ASSIGN(auto root, node(*e, Keep::kind));
      out.kind = root.kind;
    }
    DOVIZE_TRY(expect(YAML_DOCUMENT_END_EVENT));
    if (documents == FrontMatterDocuments::first) return out;
    DOVIZE_TRY_ASSIGN(e, events_.next());
    if (e->type != YAML_STREAM_END_EVENT) return err("more than one YAML document" + at_mark(e->start_mark));
    return out;
  }

 private:
  Status expect(yaml_event_type_t type) {
    DOVIZE_TRY_ASSIGN(const yaml_event_t* e, events_.next());
    if (e->type != type) return err("an unexpected YAML event" + at_mark(e->start_mark));
    return {};
  }

  // The entries of the top-level mapping, up to its end.
  Status read_entries(std::vector<std::optional<FrontMatterValue>>& values) {
    while (true) {
      DOVIZE_TRY_ASSIGN(const yaml_event_t* e, events_.next());
      if (e->type == YAML_MAPPING_END_EVENT) return {};
      const std::optional<std::size_t> at = key_index(*e);
      DOVIZE_TRY(node(*e, Keep::kind));  // records the key's anchor, passes over a complex key
      DOVIZE_TRY_ASSIGN(e, events_.next());
      // The first of equal keys holds its value.
      if (at && !values[*at]) {
        DOVIZE_TRY_ASSIGN(values[*at], node(*e, Keep::text));
      } else {
        DOVIZE_TRY(node(*e, Keep::kind));
      }
    }
  }

  // Which key asked for a key event names: a scalar, or an alias of one.
  std::optional<std::size_t> key_index(const yaml_event_t& e) const {
    std::string_view text;
    if (e.type == YAML_SCALAR_EVENT) {
      if (is_null_scalar(e)) return std::nullopt;
      text = text_of(e.data.scalar.value, e.data.scalar.length);
    } else if (e.type == YAML_ALIAS_EVENT) {
      const auto it = anchors_.find(text_of(e.data.alias.anchor));
      if (it == anchors_.end() || it->second.kind != Kind::text) return std::nullopt;
      text = it->second.text;
    } else {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == text) return i;
    return std::nullopt;
  }

  void remember(const yaml_char_t* anchor, FrontMatterValue value) {
    if (anchor != nullptr) anchors_.insert_or_assign(std::string(text_of(anchor)), std::move(value));
  }

  // The value of the node that starts with `e`; a collection is read to its
  // end, with the anchors in it recorded and its aliases checked.
  Result<FrontMatterValue> node(const yaml_event_t& e, Keep keep) {
    if (e.type == YAML_SCALAR_EVENT || e.type == YAML_ALIAS_EVENT) return leaf(e, keep);
    if (e.type != YAML_SEQUENCE_START_EVENT && e.type != YAML_MAPPING_START_EVENT)
      return err("an unexpected YAML event" + at_mark(e.start_mark));
    const FrontMatterValue value{e.type == YAML_SEQUENCE_START_EVENT ? Kind::sequence : Kind::mapping, {}};
    remember(e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, value);
    for (std::size_t open = 1; open > 0;) {
      DOVIZE_TRY_ASSIGN(const yaml_event_t* inner, events_.next());
      switch (inner->type) {
        case YAML_SEQUENCE_START_EVENT:
          remember(inner->data.sequence_start.anchor, FrontMatterValue{Kind::sequence, {}});
          ++open;
          break;
        case YAML_MAPPING_START_EVENT:
          remember(inner->data.mapping_start.anchor, FrontMatterValue{Kind::mapping, {}});
          ++open;
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          --open;
          break;
        default:
          DOVIZE_TRY(leaf(*inner, Keep::kind));
          break;
      }
    }
    return value;
  }

  // A scalar or an alias.
  Result<FrontMatterValue> leaf(const yaml_event_t& e, Keep keep) {
    if (e.type == YAML_ALIAS_EVENT) {
      const auto it = anchors_.find(text_of(e.data.alias.anchor));
      if (it == anchors_.end()) return err("found undefined alias" + at_mark(e.start_mark));
      return keep == Keep::text ? it->second : FrontMatterValue{it->second.kind, {}};
    }
    if (e.type != YAML_SCALAR_EVENT) return err("an unexpected YAML event" + at_mark(e.start_mark));
    FrontMatterValue value;
    value.kind = is_null_scalar(e) ? Kind::null : Kind::text;
    const bool anchored = e.data.scalar.anchor != nullptr;
    if (value.kind == Kind::text && (keep == Keep::text || anchored))
      value.text = text_of(e.data.scalar.value, e.data.scalar.length);
    if (anchored) remember(e.data.scalar.anchor, value);
    if (keep == Keep::kind) value.text.clear();
    return value;
  }

  Events events_;
  std::span<const std::string_view> keys_;
  std::map<std::string, FrontMatterValue, std::less<>> anchors_;
};

// ---- Writing ----

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// Where a comment starts in a line's tail: "#" after a blank (or at its
// start, when the tail follows a blank).
std::size_t comment_start(std::string_view s, bool after_blank) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '#' && (i == 0 ? after_blank : is_blank_char(s[i - 1]))) return i;
  return npos;
}

// A colon that makes plain text a mapping: one followed by a blank, or last.
bool has_mapping_colon(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == ':' && (i + 1 == s.size() || is_blank_char(s[i + 1]))) return true;
  return false;
}

// The characters that cannot begin plain text; "-", "?" and ":" can when
// something other than a blank follows.
bool starts_with_indicator(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kAlways = ",[]{}#&*!|>'\"%@`";
  if (kAlways.find(s.front()) != npos) return true;
  if (s.front() == '-' || s.front() == '?' || s.front() == ':') return s.size() == 1 || is_blank_char(s[1]);
  return false;
}

// Whether the code point cannot stand in plain text, or must be escaped in
// quoted text: controls, line and paragraph separators, the byte-order mark
// and the two non-characters that YAML does not take unescaped.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

bool reads_back_plain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return false;
  if (!unicode::is_valid_utf8(text) || starts_with_indicator(text)) return false;
  if (has_mapping_colon(text) || comment_start(text, false) != npos) return false;
  if (unicode::trim(text).size() != text.size()) return false;
  bool plain = true;
  // (A no-break space inside plain text is text; the trim above keeps it off the ends.)
  for_each_code_point(text, [&](char32_t cp, std::string_view) { plain = plain && (!needs_escape(cp) || cp == 0xA0); });
  return plain;
}

// ---- Characters earlier versions left raw ----

// DEL, NEL and the line and paragraph separators, as earlier versions wrote
// them into a value unescaped. Their reader (YAML 1.2) took each as a
// character of the text; libyaml (YAML 1.1) refuses DEL and breaks lines at
// the other three. So each is read as a private-use stand-in the block does
// not hold, and given back in the values.
constexpr std::string_view kRawInValues[] = {"\x7F", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

std::string four_byte_utf8(char32_t cp) {
  return {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct StandIns {
  std::string block;
  // Each raw character the block held, with its stand-in.
  std::vector<std::pair<std::string_view, std::string>> used;

  explicit StandIns(std::string_view original) : block(original) {
    char32_t next = 0x10FFFD;
    for (std::string_view raw : kRawInValues) {
      if (original.find(raw) == npos) continue;
      std::string stand_in = four_byte_utf8(next--);
      while (original.find(stand_in) != npos) stand_in = four_byte_utf8(next--);
      replace_all(block, raw, stand_in);
      used.emplace_back(raw, std::move(stand_in));
    }
  }

  void give_back(FrontMatter& read) const {
    for (auto& value : read.values)
      if (value && value->kind == Kind::text)
        for (const auto& [raw, stand_in] : used) replace_all(value->text, stand_in, raw);
  }
};

}  // namespace

Result<FrontMatter> read_front_matter(std::string_view block, std::span<const std::string_view> keys,
                                      FrontMatterDocuments documents) {
  if (block.size() > kMaxFrontMatterBytes)
    return err("a front matter longer than " + std::to_string(kMaxFrontMatterBytes) + " bytes");
  const StandIns stand_ins(block);
  if (stand_ins.used.empty()) return DocumentReader(block, keys).read(documents);
  DOVIZE_TRY_ASSIGN(auto read, DocumentReader(stand_ins.block, keys).read(documents));
  stand_ins.give_back(read);
  return read;
}

std::string front_matter_text(std::string_view text) {
  if (reads_back_plain(text)) return std::string(text);
  std::string out = "\"";
  for_each_code_point(text, [&](char32_t cp, std::string_view bytes) {
    switch (cp) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\b':
        out += "\\b";
        return;
      default:
        break;
    }
    // An ill-formed byte stays as it is (a text holding one is not UTF-8,
    // which neither a note file nor YAML is).
    if (cp == 0xFFFD || !needs_escape(cp)) {
      out.append(bytes);
      return;
    }
    char escaped[12];
    if (cp <= 0xFF)
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(cp));
    else
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
    out += escaped;
  });
  return out + "\"";
}

}  // namespace dovize::memory
