// Descriptor-driven record codecs.
//
// A settings record is a plain struct plus one descriptor table that says,
// for every member in declared order: its JSON key, what a read gives when
// the key is missing, and when the key is written. From that table the
// engine reads the record from JSON text (with positions in its errors) and
// from a value tree, and writes it as pretty text, compact text and a value
// tree, all with the same keys, order and omissions.
//
// Declaring a record
// ------------------
//   // network_settings.hpp
//   struct NetworkSettings {
//     std::optional<std::string> proxy_mode;
//     std::optional<std::string> proxy_url;
//   };
//   const json::Record<NetworkSettings>& describe_json(json::Tag<NetworkSettings>);
//
//   // network_settings.cpp
//   const json::Record<NetworkSettings>& describe_json(json::Tag<NetworkSettings>) {
//     static const json::Record<NetworkSettings> record{
//         "NetworkSettings", json::kSectionDefault,
//         json::field("proxy_mode", &NetworkSettings::proxy_mode, json::kWriteIfPresent),
//         json::field("proxy_url", &NetworkSettings::proxy_url, json::kWriteIfPresent)};
//     return record;
//   }
//
// `describe_json` is found by argument-dependent lookup, so declare it in the
// record's own namespace, next to the struct. The name ("NetworkSettings")
// appears in errors as "struct NetworkSettings".
//
// Field options (any order, after the member pointer):
//   json::or_default(v)     a missing key reads as v (also in the array form)
//   json::kOrDefault        a missing key reads as the member type's T{}
//   json::kWriteIfPresent   leave the key out when the (nullable) value is null
//   json::kWriteNever       read the key, never write it
//   json::skip_if(fn)       leave the key out when fn(value) is true
// json::field_with<C>(key, &T::m, ...) uses codec C instead of Codec<member type>.
// Without a default a missing key is: unset for std::optional members, and
// "missing field `key`" for every other member.
//
// Record options (anywhere among the fields):
//   json::kSectionDefault        missing keys take the fields of T{}; the
//                                array form never fails for missing elements
//   json::section_default(v)     the same with an explicit default record
//   json::kNoArrayForm           a JSON array is a type error
//   json::kArrayNeedsAll         the array form needs every element, optional
//                                ones included (null for an absent value);
//                                without it the array may stop after any
//                                element from which on every field has a default
//   json::flatten(&T::block)     the members of another record stand in this
//                                object (see below); kWriteNever for blocks
//                                that are read but not written
//   json::position_only()        an array-form element that is read over
//                                (any value) and kept nowhere; it has no key,
//                                is never written and counts in "<n> elements"
//
// Reading rules (text and tree alike):
//   * object form: keys are compared byte for byte; unknown keys are
//     skipped whatever their value (in text: not counted against nesting);
//     a key met twice is "duplicate field `key`" (text only); after the
//     object, missing keys take their defaults as above;
//   * array form: element i is field i; missing trailing elements take the
//     section default or the field's default, otherwise
//     "invalid length <i>, expected struct T with <n> elements"; surplus
//     elements are "trailing characters" (text) or
//     "invalid length <len>, expected fewer elements in array" (tree);
//   * anything else: "invalid type: <found>, expected struct T".
//   * flattened blocks: keys that no own field claims are offered to the
//     blocks in declared order; a block's entries are buffered during the
//     pass and read (with value-tree rules, in document order) after it, so
//     errors of the record's own keys come first. In text, an entry's value
//     is read over in the pass (its nesting counted) and read again from the
//     text afterwards, so repeated keys inside it stay visible: "duplicate
//     field" in a record, "invalid value: map, expected map with a single
//     key" in an enumeration's one-member form. A block error carries the
//     position of the end of the entry's value (its key, for duplicates).
//
// Enumerations are declared the same way with json::Enum (see below) and
// are read from a string or a one-member object {"Name": null}.
//
// Entry points: from_text<T>, from_value<T>, to_text<T>, to_value<T> at the
// end of this header.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"

namespace dovize::json {

template <class T>
struct Tag {};

enum class Missing : std::uint8_t { kRequired, kUnset, kDefault };
enum class Write : std::uint8_t { kAlways, kIfPresent, kNever };

// ---- options ------------------------------------------------------------------
struct WriteIfPresentOpt {};
struct WriteNeverOpt {};
struct DefaultConstructedOpt {};
inline constexpr WriteIfPresentOpt kWriteIfPresent{};
inline constexpr WriteNeverOpt kWriteNever{};
inline constexpr DefaultConstructedOpt kOrDefault{};
template <class V>
struct DefaultValueOpt {
  V value;
};
template <class V>
DefaultValueOpt<std::decay_t<V>> or_default(V&& v) {
  return {std::forward<V>(v)};
}
inline DefaultValueOpt<std::string> or_default(const char* v) { return {std::string(v)}; }
template <class M>
struct SkipIfOpt {
  bool (*pred)(const M&);
};
template <class M>
SkipIfOpt<M> skip_if(bool (*pred)(const M&)) {
  return {pred};
}
struct SectionDefaultOpt {};
inline constexpr SectionDefaultOpt kSectionDefault{};
template <class T>
struct SectionDefaultValueOpt {
  T value;
};
template <class T>
SectionDefaultValueOpt<T> section_default(T v) {
  return {std::move(v)};
}
struct NoArrayFormOpt {};
inline constexpr NoArrayFormOpt kNoArrayForm{};
struct ArrayNeedsAllOpt {};
inline constexpr ArrayNeedsAllOpt kArrayNeedsAll{};

class RecordCore;

// ---- type-erased field --------------------------------------------------------
class FieldBase {
 public:
  virtual ~FieldBase() = default;
  virtual Status read_text(void* obj, TextReader& r, const Token& first) const = 0;
  virtual Status read_value(void* obj, const Value& v) const = 0;
  virtual void set_default(void* obj) const = 0;
  virtual bool should_write(const void* obj) const = 0;
  virtual void write_text(const void* obj, TextWriter& w) const = 0;
  virtual Value to_value(const void* obj) const = 0;
  // Flattened blocks only: the block inside `obj`.
  virtual void* block(void* obj) const { return nullptr; }
  virtual const void* block(const void* obj) const { return nullptr; }

  std::string_view key;
  std::string key_text;  // own fields: the key as written, quoted and escaped, and ": "
  Missing missing = Missing::kRequired;
  Write write = Write::kAlways;
  const RecordCore* flat = nullptr;  // non-null for a flattened block
  bool position_only = false;        // array form only: no key, never written
};

struct FieldPart {
  std::unique_ptr<FieldBase> field;
};

// ---- the engine, shared by every record ---------------------------------------
class RecordCore {
 public:
  RecordCore(const RecordCore&) = delete;
  RecordCore& operator=(const RecordCore&) = delete;
  virtual ~RecordCore() = default;

  const std::string& name() const { return name_; }
  // "struct <Name>": what type errors name as expected.
  const std::string& expected() const { return expected_; }
  std::size_t field_count() const { return fields_.size(); }

  Status read_text(void* obj, TextReader& r, const Token& first) const;
  Status read_value(void* obj, const Value& v) const;
  void write_text(const void* obj, TextWriter& w) const;
  Value to_value(const void* obj) const;

  // Index of the own (not flattened) field with this key, or -1.
  int find(std::string_view key) const;
  // The same, trying the few fields declared after field `previous` first
  // (-1: from the first).
  int find_after(std::string_view key, int previous) const;

  struct Entry;  // a buffered entry of a flattened block

 protected:
  RecordCore() = default;
  void add(FieldPart part);
  void add(SectionDefaultOpt) { section_default_ = true; }
  void add(NoArrayFormOpt) { array_form_ = false; }
  void add(ArrayNeedsAllOpt) { array_needs_all_ = true; }
  void seal(std::string_view name);
  // Puts `obj` in its starting state: the section default, or T{}.
  virtual void reset(void* obj) const = 0;

  bool section_default_ = false;

 private:
  friend class FlattenHelper;
  Status read_object_text(void* obj, TextReader& r) const;
  Status read_array_text(void* obj, TextReader& r, const Token& open) const;
  Status read_object_value(void* obj, const Value& v) const;
  Status read_array_value(void* obj, const Value& v) const;
  Status read_entries(void* obj, const std::vector<Entry>& entries, std::size_t block_field, const TextReader* r,
                      const Mark& close) const;
  // Applies defaults to unseen fields; returns the first required one, or -1.
  int fill_missing(void* obj, const std::array<std::uint64_t, 4>& seen) const;
  void write_members(const void* obj, TextWriter& w) const;
  void members_to_value(const void* obj, Value& out) const;

  std::string name_;
  std::string expected_;
  std::string array_expected_;
  std::vector<std::unique_ptr<FieldBase>> fields_;
  std::vector<std::pair<std::string_view, int>> sorted_keys_;  // own fields
  std::vector<std::size_t> blocks_;                            // flattened fields
  bool array_form_ = true;
  bool array_needs_all_ = false;
};

template <class T>
class Record final : public RecordCore {
 public:
  template <class... Parts>
  explicit Record(std::string_view name, Parts&&... parts) {
    (add_part(std::forward<Parts>(parts)), ...);
    seal(name);
  }

 private:
  template <class P>
  void add_part(P&& p) {
    using D = std::decay_t<P>;
    if constexpr (std::is_same_v<D, SectionDefaultValueOpt<T>>) {
      default_.emplace(std::move(p.value));
      section_default_ = true;
    } else {
      add(std::forward<P>(p));
    }
  }
  void reset(void* obj) const override {
    if (default_)
      *static_cast<T*>(obj) = *default_;
    else
      *static_cast<T*>(obj) = T{};
  }
  std::optional<T> default_;
};

template <class T>
concept DescribedRecord = requires {
  { describe_json(Tag<T>{}) } -> std::same_as<const Record<T>&>;
};

// ---- enumerations -------------------------------------------------------------
struct EnumOptions {
  // Whether {} stands for "no content" inside the one-member object form
  // ({"Name": {}} reads like {"Name": null}) when reading a value tree.
  bool empty_object_is_unit = false;
};

class EnumCore {
 public:
  const std::string& name() const { return name_; }
  std::string_view text(std::size_t index) const { return names_[index]; }
  // Exact, case-sensitive match: the index, or the unknown-variant error.
  Result<std::size_t> match(std::string_view name) const;
  Status read_text(TextReader& r, const Token& first, std::size_t& index) const;
  Status read_value(const Value& v, std::size_t& index) const;

 private:
  Status read_buffered(TextReader& r, const Token& first, std::size_t& index) const;

 protected:
  std::string name_;
  std::vector<std::string_view> names_;
  EnumOptions options_;
};

template <class E>
class Enum final : public EnumCore {
 public:
  Enum(std::string_view name, std::initializer_list<std::pair<E, std::string_view>> values, EnumOptions options = {}) {
    name_ = std::string(name);
    options_ = options;
    for (const auto& [value, text] : values) {
      values_.push_back(value);
      names_.push_back(text);
    }
  }
  // Adds one value (for tables built in a loop).
  void add(E value, std::string_view text) {
    values_.push_back(value);
    names_.push_back(text);
  }
  E value(std::size_t index) const { return values_[index]; }
  std::size_t index(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == value) return i;
    return 0;
  }
  std::string_view text_of(E value) const { return names_[index(value)]; }

 private:
  std::vector<E> values_;
};

template <class E>
concept DescribedEnum = requires {
  { describe_json(Tag<E>{}) } -> std::same_as<const Enum<E>&>;
};

// clang-format off
template <class T>
  requires DescribedRecord<T>
struct Codec<T> {
  // clang-format on
  static constexpr bool kNullable = false;
  static const Record<T>& record() { return describe_json(Tag<T>{}); }
  static Status read(TextReader& r, const Token& t, T& out) { return record().read_text(&out, r, t); }
  static Status read(const Value& v, T& out) { return record().read_value(&out, v); }
  static void write(TextWriter& w, const T& v) { record().write_text(&v, w); }
  static Value to_value(const T& v) { return record().to_value(&v); }
};

// clang-format off
template <class E>
  requires DescribedEnum<E>
struct Codec<E> {
  // clang-format on
  static constexpr bool kNullable = false;
  static const Enum<E>& desc() { return describe_json(Tag<E>{}); }
  static Status read(TextReader& r, const Token& t, E& out) {
    std::size_t i = 0;
    DOVIZE_TRY(desc().read_text(r, t, i));
    out = desc().value(i);
    return {};
  }
  static Status read(const Value& v, E& out) {
    std::size_t i = 0;
    DOVIZE_TRY(desc().read_value(v, i));
    out = desc().value(i);
    return {};
  }
  static void write(TextWriter& w, E v) { w.string(desc().text_of(v)); }
  static Value to_value(E v) { return Value(std::string(desc().text_of(v))); }
};

// ---- fields -------------------------------------------------------------------
template <class T, class M, class C>
class MemberField final : public FieldBase {
 public:
  explicit MemberField(M T::*member) : member_(member) {}
  Status read_text(void* obj, TextReader& r, const Token& first) const override {
    return C::read(r, first, static_cast<T*>(obj)->*member_);
  }
  Status read_value(void* obj, const Value& v) const override { return C::read(v, static_cast<T*>(obj)->*member_); }
  void set_default(void* obj) const override {
    if (default_)
      static_cast<T*>(obj)->*member_ = *default_;
    else
      static_cast<T*>(obj)->*member_ = M{};
  }
  bool should_write(const void* obj) const override {
    const M& v = static_cast<const T*>(obj)->*member_;
    switch (write) {
      case Write::kNever:
        return false;
      case Write::kIfPresent:
        if constexpr (C::kNullable) return C::present(v);
        return true;
      case Write::kAlways:
        break;
    }
    return skip_if_ == nullptr || !skip_if_(v);
  }
  void write_text(const void* obj, TextWriter& w) const override { C::write(w, static_cast<const T*>(obj)->*member_); }
  Value to_value(const void* obj) const override { return C::to_value(static_cast<const T*>(obj)->*member_); }

  std::optional<M> default_;
  bool (*skip_if_)(const M&) = nullptr;

 private:
  M T::*member_;
};

template <class T, class B>
class BlockField final : public FieldBase {
 public:
  explicit BlockField(B T::*member) : member_(member) {}
  Status read_text(void*, TextReader&, const Token&) const override { return {}; }
  Status read_value(void*, const Value&) const override { return {}; }
  void set_default(void*) const override {}
  bool should_write(const void*) const override { return write != Write::kNever; }
  void write_text(const void*, TextWriter&) const override {}
  Value to_value(const void*) const override { return Value(); }
  void* block(void* obj) const override { return &(static_cast<T*>(obj)->*member_); }
  const void* block(const void* obj) const override { return &(static_cast<const T*>(obj)->*member_); }

 private:
  B T::*member_;
};

template <class C = void, class T, class M, class... Opts>
FieldPart field(std::string_view key, M T::*member, Opts&&... opts) {
  using Used = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  auto f = std::make_unique<MemberField<T, M, Used>>(member);
  f->key = key;
  f->missing = Used::kNullable ? Missing::kUnset : Missing::kRequired;
  [[maybe_unused]] auto apply = [&](auto&& opt) {
    using O = std::decay_t<decltype(opt)>;
    if constexpr (std::is_same_v<O, WriteIfPresentOpt>) {
      // Dependent on O, so that only a field given kWriteIfPresent is checked.
      static_assert(sizeof(O) != 0 && Used::kNullable, "kWriteIfPresent needs a nullable member");
      f->write = Write::kIfPresent;
    } else if constexpr (std::is_same_v<O, WriteNeverOpt>) {
      f->write = Write::kNever;
    } else if constexpr (std::is_same_v<O, DefaultConstructedOpt>) {
      f->missing = Missing::kDefault;
    } else if constexpr (std::is_same_v<O, SkipIfOpt<M>>) {
      f->skip_if_ = opt.pred;
    } else if constexpr (requires { opt.value; }) {
      f->missing = Missing::kDefault;
      f->default_.emplace(M(opt.value));
    } else {
      static_assert(sizeof(O) == 0, "unknown field option");
    }
  };
  (apply(std::forward<Opts>(opts)), ...);
  return FieldPart{std::move(f)};
}

// A field read and written with codec C: json::field_with<C>(key, &T::m, ...).
template <class C, class T, class M, class... Opts>
FieldPart field_with(std::string_view key, M T::*member, Opts&&... opts) {
  return field<C>(key, member, std::forward<Opts>(opts)...);
}

// clang-format off
template <class T, class B, class... Opts>
  requires DescribedRecord<B>
FieldPart flatten(B T::*member, Opts&&... opts) {
  // clang-format on
  auto f = std::make_unique<BlockField<T, B>>(member);
  f->flat = &describe_json(Tag<B>{});
  f->missing = Missing::kDefault;
  [[maybe_unused]] auto apply = [&](auto&& opt) {
    using O = std::decay_t<decltype(opt)>;
    static_assert(std::is_same_v<O, WriteNeverOpt>, "a flattened block takes only kWriteNever");
    f->write = Write::kNever;
  };
  (apply(std::forward<Opts>(opts)), ...);
  return FieldPart{std::move(f)};
}

// An array-form element that is skipped whatever it holds.
class PositionOnlyField final : public FieldBase {
 public:
  PositionOnlyField() {
    missing = Missing::kDefault;
    write = Write::kNever;
    position_only = true;
  }
  Status read_text(void*, TextReader& r, const Token& first) const override { return r.skip_value(first); }
  Status read_value(void*, const Value&) const override { return {}; }
  void set_default(void*) const override {}
  bool should_write(const void*) const override { return false; }
  void write_text(const void*, TextWriter&) const override {}
  Value to_value(const void*) const override { return Value(); }
};

inline FieldPart position_only() { return FieldPart{std::make_unique<PositionOnlyField>()}; }

// ---- entry points -------------------------------------------------------------
// Reads a whole document: the value, then nothing but white space.
template <class T>
Result<T> from_text(std::string_view text) {
  TextReader r(text);
  const Token* t;
  DOVIZE_TRY(r.next(t));
  T out{};
  DOVIZE_TRY(Codec<T>::read(r, *t, out));
  DOVIZE_TRY(r.finish());
  return out;
}

template <class T>
Result<T> from_value(const Value& v) {
  T out{};
  DOVIZE_TRY(Codec<T>::read(v, out));
  return out;
}

template <class T>
std::string to_text(const T& v, Style style = Style::kCompact) {
  TextWriter w(style);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace dovize::json
