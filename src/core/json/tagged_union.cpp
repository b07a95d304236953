/*
 * Reads and writes a variant of records through untyped pointers, with an index into the tag list
 * as the link between tag, record table and variant alternative. Each reading path first settles
 * that index, then emplaces the alternative and hands its address to the matching record. An
 * object in text takes two passes, since its tag may follow the fields it decides on; an array in
 * text becomes a tree and shares the tree's positional reading. Writing starts from the variant's
 * active index and joins the tag to the members the record gives.
 */
#include "core/json/tagged_union.hpp"

#include <optional>

namespace dovize::json {

namespace {

constexpr std::string_view kTagKey = "type";

// The alternative's members in declared order, after the tag.
nlohmann::ordered_json tagged_members(const RecordCore& alt, const void* obj, std::string_view tag) {
  // The record's own text writer decides omissions and order; its output is read back into an
  // ordered tree so that the tag can be put in front without losing that order.
  TextWriter plain;
  alt.write_text(obj, plain);
  const std::string text = plain.take();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[std::string(kTagKey)] = std::string(tag);
  TextReader r(text);
  const Token* t = nullptr;
  nlohmann::ordered_json members;
  if (r.next(t).ok() && r.read_tree(*t, members).ok())
    for (auto it = members.begin(); it != members.end(); ++it) out[it.key()] = std::move(it.value());
  return out;
}

}  // namespace

// Tag i names alternative i, so the list needs one tag per alternative, in the variant's order.
// The tags are kept as views: their characters must outlive the union, whereas the name is copied.
UnionCore::UnionCore(std::string_view name, std::initializer_list<std::string_view> tags, bool numeric)
    : name_(name), expected_("internally tagged enum " + std::string(name)), tags_(tags), numeric_(numeric) {}

Result<std::size_t> UnionCore::tag_of_text(TextReader& r, const Token& t) const {
  if (t.kind == TokenKind::kString) {
    for (std::size_t i = 0; i < tags_.size(); ++i)
      if (tags_[i] == r.text(t)) return i;
    return r.after(t, unknown_variant_text(r.text(t), tags_));
  }
  if (numeric_ && t.kind == TokenKind::kNumber) {
    NumberValue n;
    if (!parse_number(r.text(t), n)) return r.after(t, "number out of range");
    const std::string range = "variant index 0 <= i < " + std::to_string(tags_.size());
    // With two tags, 1 picks the second alternative, 2 and -1 are invalid values, and 1.0 is an
    // invalid type because any fraction or exponent makes a float. -0 parses as unsigned 0 and
    // picks the first.
    if (n.kind == NumberValue::kUnsigned && n.u < tags_.size()) return static_cast<std::size_t>(n.u);
    if (n.kind == NumberValue::kFloat) return r.after(t, invalid_type_text(describe_float(n.f), range));
    return r.after(t, invalid_value_text(
                          n.kind == NumberValue::kUnsigned ? describe_unsigned(n.u) : describe_integer(n.i), range));
  }
  return r.invalid_type(t, "variant identifier");
}

Result<std::size_t> UnionCore::tag_of_value(const Value& v) const {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < tags_.size(); ++i)
      if (tags_[i] == s) return i;
    return Error{unknown_variant_text(s, tags_)};
  }
  if (numeric_ && v.is_number()) {
    const std::string range = "variant index 0 <= i < " + std::to_string(tags_.size());
    if (v.is_number_unsigned() && v.get<std::uint64_t>() < tags_.size()) return v.get<std::size_t>();
    if (v.is_number_float()) return Error{invalid_type_text(describe_value(v), range)};
    return Error{invalid_value_text(describe_value(v), range)};
  }
  return Error{invalid_type_text(describe_value(v), "variant identifier")};
}

Status UnionCore::read_text(void* v, TextReader& r, const Token& first) const {
  if (first.kind == TokenKind::kBeginArray) {
    // The array is read as a value tree (its nesting counted), then by position.
    Value tree;
    DOVIZE_TRY(r.read_tree(first, tree));
    Status s = read_array_value(v, tree);
    // A buffered reader is itself on a second reading, so the error goes up bare and gets its
    // position once, further out.
    if (s.ok() || r.buffered()) return s;
    const Mark end = r.position();
    return Error{std::move(s).error() + r.position_text(end, end.offset)};
  }
  if (first.kind != TokenKind::kBeginObject) return r.invalid_type(first, expected_);
  // Both are taken before enter() raises the depth: the second reader starts at this bracket
  // again, and a later depth would count the object twice.
  const Mark start = first.start;
  const int depth = r.depth();
  DOVIZE_TRY(r.enter(first));
  std::optional<std::size_t> tag;
  const Token* close = nullptr;
  for (;;) {
    const Token* k;
    DOVIZE_TRY(r.next(k));
    if (k->kind == TokenKind::kEndObject) {
      close = k;
      break;
    }
    const bool is_tag = r.text(*k) == kTagKey;
    if (is_tag && tag) return r.after(*k, duplicate_field_text(kTagKey));
    const Token* value;
    DOVIZE_TRY(r.next(value));
    if (is_tag) {
      // The tag is resolved as soon as it is met, so an unknown one is reported before any fault
      // further on in the object.
      DOVIZE_TRY_ASSIGN(tag, tag_of_text(r, *value));
    } else {
      DOVIZE_TRY(r.skip_counted(*value));
    }
  }
  if (!tag) return r.after(*close, missing_field_text(kTagKey));
  const Mark end = close->end;
  // The reader now stands past the closing brace, where the caller goes on; the second pass uses a
  // reader of its own and does not move it.
  r.leave();
  // Read the object again as the chosen alternative; the tag is an unknown key there.
  TextReader again(r.source(), start, depth);
  const Token* open;
  Status s = again.next(open);
  // The record casts the pointer to its own struct, so both calls must get the same index.
  // Emplacing discards the variant's former value even if the reading then fails.
  if (s.ok()) s = alternative(*tag).read_text(emplace(v, *tag), again, *open);
  if (s.ok() || r.buffered()) return s;
  return Error{std::move(s).error() + r.position_text(end, end.offset)};
}

Status UnionCore::read_value(void* v, const Value& value) const {
  if (value.is_array()) return read_array_value(v, value);
  if (!value.is_object()) return Error{invalid_type_text(describe_value(value), expected_)};
  // A tree holds one value per key, so there is no repeated tag to check for, unlike in text.
  auto it = value.find(kTagKey);
  if (it == value.end()) return Error{missing_field_text(kTagKey)};
  DOVIZE_TRY_ASSIGN(std::size_t i, tag_of_value(*it));
  return alternative(i).read_value(emplace(v, i), value);
}

Status UnionCore::read_array_value(void* v, const Value& value) const {
  if (value.empty()) return Error{invalid_length_text(0, expected_)};
  DOVIZE_TRY_ASSIGN(std::size_t i, tag_of_value(value[0]));
  Value fields = Value::array();
  // Dropping the tag shifts the rest down by one: ["path", "x"] leaves ["x"], whose element 0 is
  // the record's first field. A lone tag leaves an empty array, and the record's defaults decide
  // whether that is enough.
  for (std::size_t f = 1; f < value.size(); ++f) fields.push_back(value[f]);
  return alternative(i).read_value(emplace(v, i), fields);
}

void UnionCore::write_text(const void* v, TextWriter& w) const {
  const std::size_t i = index(v);
  w.value(tagged_members(alternative(i), get(v), tags_[i]));
}

Value UnionCore::to_value(const void* v) const {
  const std::size_t i = index(v);
  Value out = alternative(i).to_value(get(v));
  out[std::string(kTagKey)] = std::string(tags_[i]);
  return out;
}

}  // namespace dovize::json
