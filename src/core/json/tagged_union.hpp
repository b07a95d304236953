// Internally tagged unions: a std::variant of described records, written as
// one object whose tag key (`type`) names the alternative, followed by the
// alternative's own fields.
//
//   using Source = std::variant<Base64Source, PathSource>;
//   const json::TaggedUnion<Source>& describe_json(json::Tag<Source>) {
//     static const json::TaggedUnion<Source> u{"ImageSource", {"base64", "path"}, json::kNumericTags};
//     return u;
//   }
//
// Reading (text and value tree alike):
//   * object form: the tag may stand anywhere. The object is read over once
//     to find the tag (a second tag key is "duplicate field `type`", none at
//     all "missing field `type`"), then read again as the chosen record, for
//     which the tag is an unknown key. Errors of that second reading carry
//     the position of the end of the object;
//   * array form: the tag first, then the alternative's fields by position,
//     read with value-tree rules (errors placed after the array); records
//     named "variant <Union>::<Alternative>" make a short array
//     "invalid length <n>, expected struct variant <Union>::<Alternative>
//     with <k> elements";
//   * an unknown tag is "unknown variant `x`, expected one of ..."; with
//     kNumericTags a whole number i stands for the i-th alternative and one
//     out of range is "invalid value: integer `i`, expected variant index
//     0 <= i < <n>".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::json {

struct NumericTagsOpt {};
inline constexpr NumericTagsOpt kNumericTags{};

class UnionCore {
 public:
  virtual ~UnionCore() = default;
  Status read_text(void* v, TextReader& r, const Token& first) const;
  Status read_value(void* v, const Value& value) const;
  void write_text(const void* v, TextWriter& w) const;
  Value to_value(const void* v) const;

 protected:
  UnionCore(std::string_view name, std::initializer_list<std::string_view> tags, bool numeric);
  virtual const RecordCore& alternative(std::size_t i) const = 0;
  virtual void* emplace(void* v, std::size_t i) const = 0;
  virtual std::size_t index(const void* v) const = 0;
  virtual const void* get(const void* v) const = 0;

 private:
  Result<std::size_t> tag_of_text(TextReader& r, const Token& t) const;
  Result<std::size_t> tag_of_value(const Value& v) const;
  Status read_array_value(void* v, const Value& value) const;

  std::string name_;
  std::string expected_;
  std::vector<std::string_view> tags_;
  bool numeric_ = false;
};

template <class V>
class TaggedUnion;

template <class... Alts>
class TaggedUnion<std::variant<Alts...>> final : public UnionCore {
  using V = std::variant<Alts...>;

 public:
  TaggedUnion(std::string_view name, std::initializer_list<std::string_view> tags) : UnionCore(name, tags, false) {}
  TaggedUnion(std::string_view name, std::initializer_list<std::string_view> tags, NumericTagsOpt)
      : UnionCore(name, tags, true) {}

 private:
  template <std::size_t I = 0>
  static const RecordCore& record_at(std::size_t i) {
    if constexpr (I + 1 < sizeof...(Alts)) {
      if (i != I) return record_at<I + 1>(i);
    }
    using A = std::variant_alternative_t<I, V>;
    return describe_json(Tag<A>{});
  }
  template <std::size_t I = 0>
  static void* emplace_at(V& v, std::size_t i) {
    if constexpr (I + 1 < sizeof...(Alts)) {
      if (i != I) return emplace_at<I + 1>(v, i);
    }
    return &v.template emplace<I>();
  }
  const RecordCore& alternative(std::size_t i) const override { return record_at(i); }
  void* emplace(void* v, std::size_t i) const override { return emplace_at(*static_cast<V*>(v), i); }
  std::size_t index(const void* v) const override { return static_cast<const V*>(v)->index(); }
  const void* get(const void* v) const override {
    return std::visit([](const auto& a) -> const void* { return &a; }, *static_cast<const V*>(v));
  }
};

template <class V>
concept DescribedUnion = requires {
  { describe_json(Tag<V>{}) } -> std::same_as<const TaggedUnion<V>&>;
};

// clang-format off
template <class V>
  requires DescribedUnion<V>
struct Codec<V> {
  // clang-format on
  static constexpr bool kNullable = false;
  static const TaggedUnion<V>& desc() { return describe_json(Tag<V>{}); }
  static Status read(TextReader& r, const Token& t, V& out) { return desc().read_text(&out, r, t); }
  static Status read(const Value& v, V& out) { return desc().read_value(&out, v); }
  static void write(TextWriter& w, const V& v) { desc().write_text(&v, w); }
  static Value to_value(const V& v) { return desc().to_value(&v); }
};

}  // namespace dovize::json
