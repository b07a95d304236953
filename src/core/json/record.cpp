/*
 * Reads and writes records through a list of type-erased fields, and matches enumeration names. A
 * record is built with add, then seal, which prepares the key index and error texts the readers
 * and writers use. Reading starts from a token stream or a value tree, takes an object or, where
 * allowed, an array, and finishes by filling or refusing absent fields. Keys belonging to
 * flattened blocks are collected during the object pass and handed to the block's own RecordCore
 * afterwards. Writing walks the fields in declared order, with blocks adding their members to the
 * surrounding object.
 */
#include "core/json/record.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace dovize::json {
namespace {

using Seen = std::array<std::uint64_t, 4>;
// Field i lives in word i / 64, bit i % 64: field 70 is bit 6 of word 1. Nothing checks the range,
// so i must stay below 256.
bool test(const Seen& s, std::size_t i) { return (s[i >> 6] >> (i & 63)) & 1u; }
void set(Seen& s, std::size_t i) { s[i >> 6] |= std::uint64_t{1} << (i & 63); }

}  // namespace

// A buffered entry of a flattened block. In text mode the value was read
// over during the pass (its syntax and nesting checked) and is read again
// from the text after it, so that the block's codecs see it as it stands,
// repeated keys included; `key_end`/`value_end` place its errors.
struct RecordCore::Entry {
  std::size_t block;  // index of the flattened field in fields_
  // A view, not a copy: the characters behind it must last until read_entries has used the entry.
  std::string_view key;
  // Set for the value tree alone; it stays null in text mode, where the marks and depth are used
  // instead.
  const Value* value = nullptr;  // value tree
  Mark key_end;
  Mark value_start;
  Mark value_end;
  int depth = 0;  // levels open around the value
};

void RecordCore::add(FieldPart part) {
  // The size before the push is the index the new field will get. The flat test has to come before
  // the move, which empties part.field.
  if (part.field->flat != nullptr) blocks_.push_back(fields_.size());
  fields_.push_back(std::move(part.field));
}

void RecordCore::seal(std::string_view name) {
  // Seen has 4 x 64 = 256 bits, one for each field.
  assert(fields_.size() <= 256);
  name_ = std::string(name);
  expected_ = "struct " + name_;
  array_expected_ =
      expected_ + " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
  // A record with flattened blocks is read from an object alone, never from an array.
  if (!blocks_.empty()) array_form_ = false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    FieldBase& f = *fields_[i];
    // Blocks and position-only fields stay out of the key index, so their own keys count as
    // unknown in an object.
    if (f.flat != nullptr || f.position_only) continue;
    sorted_keys_.emplace_back(f.key, static_cast<int>(i));
    // The escaped key is prepared once here, and write_members passes it on as it stands.
    f.key_text.clear();
    append_escaped(f.key_text, f.key);
    f.key_text += ": ";
  }
  std::sort(sorted_keys_.begin(), sorted_keys_.end());
  // A key names one field (the reader's look-ahead relies on it).
  assert(std::adjacent_find(sorted_keys_.begin(), sorted_keys_.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }) == sorted_keys_.end());
}

int RecordCore::find_after(std::string_view key, int previous) const {
  // Documents are mostly written in declared order, some fields left out:
  // the few fields declared after the one met last are tried first.
  constexpr std::size_t kLookAhead = 4;
  // previous is -1 before the first match, so the search starts at field 0. After field 2 of ten,
  // fields 3 to 6 are tried before the full search.
  const std::size_t from = static_cast<std::size_t>(previous + 1);
  const std::size_t to = std::min(fields_.size(), from + kLookAhead);
  for (std::size_t i = from; i < to; ++i) {
    const FieldBase& f = *fields_[i];
    if (f.key.size() == key.size() && f.flat == nullptr && !f.position_only &&
        std::memcmp(f.key.data(), key.data(), key.size()) == 0)
      return static_cast<int>(i);
  }
  return find(key);
}

int RecordCore::find(std::string_view key) const {
  // Short lists are scanned, longer ones searched by halves, which needs the order made by seal.
  // Either way the result is the index in fields_, not the place in sorted_keys_.
  if (sorted_keys_.size() <= 12) {
    for (const auto& [k, i] : sorted_keys_)
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0) return i;
    return -1;
  }
  auto it = std::lower_bound(sorted_keys_.begin(), sorted_keys_.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  if (it != sorted_keys_.end() && it->first == key) return it->second;
  return -1;
}

int RecordCore::fill_missing(void* obj, const Seen& seen) const {
  // With a section default, absent fields keep what reset put there and none is reported missing.
  if (section_default_) return -1;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldBase& f = *fields_[i];
    // A block's absent fields are settled by its own read_entries, not here.
    if (f.flat != nullptr || test(seen, i)) continue;
    // The first required field in declared order is the one reported; defaults already set for
    // earlier fields remain in the object.
    if (f.missing == Missing::kRequired) return static_cast<int>(i);
    f.set_default(obj);
  }
  return -1;
}

// ---- text ---------------------------------------------------------------------
Status RecordCore::read_text(void* obj, TextReader& r, const Token& first) const {
  if (first.kind == TokenKind::kBeginObject) {
    // The object is reset only once enter has succeeded. A later failure returns at once, without
    // leave, and leaves the object partly filled.
    DOVIZE_TRY(r.enter(first));
    reset(obj);
    DOVIZE_TRY(read_object_text(obj, r));
    r.leave();
    return {};
  }
  if (first.kind == TokenKind::kBeginArray && array_form_) {
    DOVIZE_TRY(r.enter(first));
    reset(obj);
    DOVIZE_TRY(read_array_text(obj, r, first));
    r.leave();
    return {};
  }
  return r.invalid_type(first, expected_);
}

Status RecordCore::read_object_text(void* obj, TextReader& r) const {
  Seen seen{};
  std::vector<Entry> pending;
  const Token* close = nullptr;
  int previous = -1;
  for (;;) {
    const Token* k;
    DOVIZE_TRY(r.next(k));
    if (k->kind == TokenKind::kEndObject) {
      close = k;
      break;
    }
    std::string_view key = r.text(*k);
    const Token* v;
    int idx = find_after(key, previous);
    if (idx >= 0) {
      previous = idx;
      // A repeated key is refused before its value is read. This covers the record's own fields;
      // repeats within a block are found in read_entries, and repeats of unknown keys are skipped.
      if (test(seen, static_cast<std::size_t>(idx))) return r.after(*k, duplicate_field_text(key));
      set(seen, static_cast<std::size_t>(idx));
      DOVIZE_TRY(r.next(v));
      DOVIZE_TRY(fields_[static_cast<std::size_t>(idx)]->read_text(obj, r, *v));
      continue;
    }
    bool claimed = false;
    // The record's own fields have been tried already, so they win over blocks; among blocks, the
    // first declared one that knows the key takes it.
    for (std::size_t b : blocks_) {
      if (fields_[b]->flat->find(key) < 0) continue;
      Entry e;
      e.block = b;
      e.key = key;
      e.key_end = k->end;
      DOVIZE_TRY(r.next(v));
      e.value_start = v->start;
      // Taken before the skip, so it counts the levels around the value, and the second reading
      // starts from the same nesting level.
      e.depth = r.depth();
      DOVIZE_TRY(r.skip_counted(*v));
      e.value_end = r.position();
      pending.push_back(std::move(e));
      claimed = true;
      break;
    }
    if (claimed) continue;
    DOVIZE_TRY(r.next(v));
    DOVIZE_TRY(r.skip_value(*v));
  }
  int missing = fill_missing(obj, seen);
  if (missing >= 0) return r.after(*close, missing_field_text(fields_[static_cast<std::size_t>(missing)]->key));
  // Blocks without a single entry are read too, since read_entries also resets the block, sets its
  // defaults and reports its required fields.
  for (std::size_t b : blocks_) {
    const FieldBase& f = *fields_[b];
    DOVIZE_TRY(f.flat->read_entries(f.block(obj), pending, b, &r, close->end));
  }
  return {};
}

Status RecordCore::read_array_text(void* obj, TextReader& r, const Token& open) const {
  std::size_t i = 0;
  for (; i < fields_.size(); ++i) {
    const Token* t;
    DOVIZE_TRY(r.next(t));
    if (t->kind == TokenKind::kEndArray) {
      if (section_default_) return {};
      for (std::size_t j = i; j < fields_.size(); ++j) {
        // Stricter than fill_missing: anything but kDefault is refused, not just kRequired. The
        // length named is the index of the field that cannot be filled: with three fields, the
        // array [1], a default for field 1 and none for field 2, it is 2.
        if (array_needs_all_ || fields_[j]->missing != Missing::kDefault)
          return r.after(*t, invalid_length_text(j, array_expected_));
        fields_[j]->set_default(obj);
      }
      return {};
    }
    DOVIZE_TRY(fields_[i]->read_text(obj, r, *t));
  }
  const Token* t;
  DOVIZE_TRY(r.next(t));
  if (t->kind == TokenKind::kEndArray) return {};
  if (!r.buffered()) return r.at_start(*t, "trailing characters");
  // Value-tree rule: the whole length is named.
  std::size_t length = fields_.size();
  // Counting goes on from the number of fields: two fields and four elements give 3, then 4, and
  // the text says "invalid length 4".
  while (t->kind != TokenKind::kEndArray) {
    ++length;
    DOVIZE_TRY(r.skip_value(*t));
    DOVIZE_TRY(r.next(t));
  }
  return Error{invalid_length_text(length, kFewerElements)};
}

// ---- value tree ---------------------------------------------------------------
Status RecordCore::read_value(void* obj, const Value& v) const {
  if (v.is_object()) {
    reset(obj);
    return read_object_value(obj, v);
  }
  if (v.is_array() && array_form_) {
    reset(obj);
    return read_array_value(obj, v);
  }
  return Error{invalid_type_text(describe_value(v), expected_)};
}

Status RecordCore::read_object_value(void* obj, const Value& v) const {
  Seen seen{};
  std::vector<Entry> pending;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    int idx = find(key);
    // An object in the tree holds a key once, so no duplicate test is needed; seen serves
    // fill_missing alone.
    if (idx >= 0) {
      set(seen, static_cast<std::size_t>(idx));
      DOVIZE_TRY(fields_[static_cast<std::size_t>(idx)]->read_value(obj, it.value()));
      continue;
    }
    for (std::size_t b : blocks_) {
      if (fields_[b]->flat->find(key) < 0) continue;
      Entry e;
      e.block = b;
      e.key = key;
      e.value = &it.value();
      pending.push_back(std::move(e));
      break;
    }
  }
  int missing = fill_missing(obj, seen);
  if (missing >= 0) return Error{missing_field_text(fields_[static_cast<std::size_t>(missing)]->key)};
  for (std::size_t b : blocks_) {
    const FieldBase& f = *fields_[b];
    // The null reader tells read_entries to take values from the tree; the empty mark is then
    // never looked at.
    DOVIZE_TRY(f.flat->read_entries(f.block(obj), pending, b, nullptr, Mark{}));
  }
  return {};
}

Status RecordCore::read_array_value(void* obj, const Value& v) const {
  const std::size_t n = std::min(v.size(), fields_.size());
  // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
  // count.
  for (std::size_t i = 0; i < n; ++i) DOVIZE_TRY(fields_[i]->read_value(obj, v[i]));
  if (n < fields_.size() && !section_default_) {
    for (std::size_t j = n; j < fields_.size(); ++j) {
      if (array_needs_all_ || fields_[j]->missing != Missing::kDefault)
        return Error{invalid_length_text(j, array_expected_)};
      fields_[j]->set_default(obj);
    }
  }
  if (v.size() > fields_.size()) return Error{invalid_length_text(v.size(), kFewerElements)};
  return {};
}

// ---- flattened blocks -----------------------------------------------------------
Status RecordCore::read_entries(void* obj, const std::vector<Entry>& entries, std::size_t block_field,
                                const TextReader* r, const Mark& close) const {
  // Adds a position only for unbuffered text; for the tree and for buffered text the message stays
  // bare.
  auto placed = [&](std::string message, const Mark& m) {
    if (r != nullptr && !r->buffered()) message += r->position_text(m, m.offset);
    return Error{std::move(message)};
  };
  reset(obj);
  Seen seen{};
  for (const Entry& e : entries) {
    // All blocks share one list of entries, so those of other blocks are passed over.
    if (e.block != block_field) continue;
    int idx = find(e.key);
    if (idx < 0) continue;
    if (test(seen, static_cast<std::size_t>(idx))) return placed(duplicate_field_text(e.key), e.key_end);
    set(seen, static_cast<std::size_t>(idx));
    const FieldBase& f = *fields_[static_cast<std::size_t>(idx)];
    Status s;
    if (r != nullptr) {
      // A separate reader goes back to the start of the value, leaving r where the main pass
      // ended.
      TextReader again(r->source(), e.value_start, e.depth);
      const Token* first;
      s = again.next(first);
      if (s.ok()) s = f.read_text(obj, again, *first);
    } else {
      s = f.read_value(obj, *e.value);
    }
    // The position added is the end of the whole value, not a place inside it.
    if (!s.ok()) return placed(std::move(s).error(), e.value_end);
  }
  int missing = fill_missing(obj, seen);
  if (missing >= 0) return placed(missing_field_text(fields_[static_cast<std::size_t>(missing)]->key), close);
  return {};
}

// ---- writing ------------------------------------------------------------------
void RecordCore::write_members(const void* obj, TextWriter& w) const {
  for (const auto& f : fields_) {
    if (!f->should_write(obj)) continue;
    if (f->flat != nullptr) {
      // The block writes its members without braces of its own, so they land in the object that
      // write_text has opened.
      f->flat->write_members(f->block(obj), w);
      continue;
    }
    w.escaped_key(f->key_text);
    f->write_text(obj, w);
  }
}

void RecordCore::write_text(const void* obj, TextWriter& w) const {
  w.begin_object();
  write_members(obj, w);
  w.end_object();
}

void RecordCore::members_to_value(const void* obj, Value& out) const {
  for (const auto& f : fields_) {
    if (!f->should_write(obj)) continue;
    if (f->flat != nullptr) {
      f->flat->members_to_value(f->block(obj), out);
      continue;
    }
    // Blocks store into the same object, so a key that occurs twice is kept once, with the later
    // value.
    out[std::string(f->key)] = f->to_value(obj);
  }
}

Value RecordCore::to_value(const void* obj) const {
  Value out = Value::object();
  members_to_value(obj, out);
  return out;
}

// ---- enumerations -------------------------------------------------------------
Result<std::size_t> EnumCore::match(std::string_view name) const {
  // The comparison is exact, case included, and the result is the index in names_. The error
  // carries no position; read_text adds one.
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  return Error{unknown_variant_text(name, names_)};
}

// A buffered value follows the value-tree rules (read_value), counting the
// members of the one-member form as they stand in the text.
Status EnumCore::read_buffered(TextReader& r, const Token& first, std::size_t& index) const {
  if (first.kind == TokenKind::kString) {
    DOVIZE_TRY_ASSIGN(index, match(r.text(first)));
    return {};
  }
  if (first.kind != TokenKind::kBeginObject) return Error{invalid_type_text(r.describe(first), "string or map")};
  const Error not_single{invalid_value_text("map", "map with a single key")};
  const Token* k;
  DOVIZE_TRY(r.next(k));
  if (k->kind == TokenKind::kEndObject) return not_single;
  // Copied because the name is matched only after the value and the closing token have been read.
  const std::string name(r.text(*k));
  const Token* v;
  DOVIZE_TRY(r.next(v));
  Value inner;
  DOVIZE_TRY(r.read_tree(*v, inner));
  const Token* c;
  DOVIZE_TRY(r.next(c));
  // The member count is judged before the name, so two members give the single-key error even when
  // the first name is unknown.
  if (c->kind != TokenKind::kEndObject) return not_single;
  DOVIZE_TRY_ASSIGN(index, match(name));
  if (inner.is_null()) return {};
  if (options_.empty_object_is_unit && inner.is_object() && inner.empty()) return {};
  return Error{invalid_type_text(describe_value(inner), "unit")};
}

Status EnumCore::read_text(TextReader& r, const Token& first, std::size_t& index) const {
  if (r.buffered()) return read_buffered(r, first, index);
  if (first.kind == TokenKind::kString) {
    auto m = match(r.text(first));
    // Unlike the buffered path, the name is checked as soon as it is read, so an unknown name is
    // reported before anything wrong with its value.
    if (!m.ok()) return r.after(first, std::move(m).error());
    index = *m;
    return {};
  }
  if (first.kind != TokenKind::kBeginObject) return r.at_start(first, "expected value");
  DOVIZE_TRY(r.enter(first));
  const Token* k;
  DOVIZE_TRY(r.next(k));
  if (k->kind == TokenKind::kEndObject) return r.after(*k, "expected value");
  auto m = match(r.text(*k));
  if (!m.ok()) return r.after(*k, std::move(m).error());
  const Token* v;
  DOVIZE_TRY(r.next(v));
  // Null is the one value accepted on this path; empty_object_is_unit is consulted only for
  // buffered text and the value tree.
  if (v->kind != TokenKind::kNull) return r.invalid_type(*v, "unit");
  const Token* c;
  DOVIZE_TRY(r.next(c));
  if (c->kind != TokenKind::kEndObject) return r.at_gap(*v, "expected value");
  r.leave();
  // Set last, so a failed read leaves the caller's index alone; read_buffered and read_value set
  // it before they check the value.
  index = *m;
  return {};
}

Status EnumCore::read_value(const Value& v, std::size_t& index) const {
  if (v.is_string()) {
    DOVIZE_TRY_ASSIGN(index, match(v.get_ref<const std::string&>()));
    return {};
  }
  if (v.is_object()) {
    if (v.size() != 1) return Error{invalid_value_text("map", "map with a single key")};
    auto it = v.begin();
    DOVIZE_TRY_ASSIGN(index, match(it.key()));
    const Value& inner = it.value();
    if (inner.is_null()) return {};
    if (options_.empty_object_is_unit && inner.is_object() && inner.empty()) return {};
    return Error{invalid_type_text(describe_value(inner), "unit")};
  }
  return Error{invalid_type_text(describe_value(v), "string or map")};
}

}  // namespace dovize::json
