// Value codecs: how one C++ type is read from JSON text, read from a value
// tree, written as text and converted to a value tree. The record engine
// (record.hpp) picks the codec of every field from the field's type:
//
//   std::string                 "a string"
//   bool                        "a boolean"
//   integer types               "u8" "u16" "u32" "u64" "i8" ... ; a whole
//                               number out of range is "invalid value"
//   double, float               "f64", "f32"; integers are converted
//   std::optional<X>            null or X; may be left out when writing
//   std::vector<X>              "a sequence"
//   std::map<std::string, X>    "a map"; a repeated key keeps its last value
//   nlohmann::ordered_json      any value, kept as it stands (key order too)
//   records and enumerations    declared with describe_json (record.hpp)
//
// A type of its own gets a codec by specialising `Codec<T>` with the same
// static members as the ones below:
//   kNullable                    true when null is a value of the type
//   read(TextReader&, const Token& first, T& out)   `first` already pulled
//   read(const Value&, T& out)
//   write(TextWriter&, const T&)
//   to_value(const T&) -> Value
//   present(const T&)            nullable types only: false when "null"
// Readers assign the whole of `out` (they never merge into it).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/errors.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/text_writer.hpp"
#include "core/result.hpp"

namespace dovize::json {

template <class T, class Enable = void>
struct Codec;

// ---- text -------------------------------------------------------------------
template <>
struct Codec<std::string> {
  static constexpr bool kNullable = false;
  static constexpr std::string_view kExpected = "a string";
  static Status read(TextReader& r, const Token& t, std::string& out) {
    if (t.kind != TokenKind::kString) return r.invalid_type(t, kExpected);
    out.assign(r.text(t));
    return {};
  }
  static Status read(const Value& v, std::string& out) {
    if (!v.is_string()) return Error{invalid_type_text(describe_value(v), kExpected)};
    out = v.get_ref<const std::string&>();
    return {};
  }
  static void write(TextWriter& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

// ---- boolean ----------------------------------------------------------------
template <>
struct Codec<bool> {
  static constexpr bool kNullable = false;
  static constexpr std::string_view kExpected = "a boolean";
  static Status read(TextReader& r, const Token& t, bool& out) {
    if (t.kind == TokenKind::kTrue) return out = true, Status{};
    if (t.kind == TokenKind::kFalse) return out = false, Status{};
    return r.invalid_type(t, kExpected);
  }
  static Status read(const Value& v, bool& out) {
    if (!v.is_boolean()) return Error{invalid_type_text(describe_value(v), kExpected)};
    out = v.get<bool>();
    return {};
  }
  static void write(TextWriter& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

// ---- integers ---------------------------------------------------------------
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// Checks a number against the range of I; `found` names it for messages.
template <class I>
Result<I> integer_from(const NumberValue& n) {
  constexpr std::string_view name = integer_name<I>();
  if (n.kind == NumberValue::kFloat) return Error{invalid_type_text(describe_float(n.f), name)};
  if (n.kind == NumberValue::kUnsigned) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return Error{invalid_value_text(describe_unsigned(n.u), name)};
    return static_cast<I>(n.u);
  }
  if constexpr (std::is_unsigned_v<I>) {
    return Error{invalid_value_text(describe_integer(n.i), name)};
  } else {
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        n.i > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
      return Error{invalid_value_text(describe_integer(n.i), name)};
    return static_cast<I>(n.i);
  }
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static constexpr bool kNullable = false;
  static Status read(TextReader& r, const Token& t, I& out) {
    if (t.kind != TokenKind::kNumber) return r.invalid_type(t, integer_name<I>());
    NumberValue n;
    if (!parse_number(r.text(t), n)) return r.after(t, "number out of range");
    auto v = integer_from<I>(n);
    if (!v.ok()) return r.after(t, std::move(v).error());
    out = *v;
    return {};
  }
  static Status read(const Value& v, I& out) {
    NumberValue n;
    if (v.is_number_unsigned()) {
      n.kind = NumberValue::kUnsigned;
      n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      n.kind = NumberValue::kSigned;
      n.i = v.get<std::int64_t>();
      if (n.i >= 0) {
        n.kind = NumberValue::kUnsigned;
        n.u = static_cast<std::uint64_t>(n.i);
      }
    } else if (v.is_number_float()) {
      n.kind = NumberValue::kFloat;
      n.f = v.get<double>();
    } else {
      return Error{invalid_type_text(describe_value(v), integer_name<I>())};
    }
    DOVIZE_TRY_ASSIGN(out, integer_from<I>(n));
    return {};
  }
  static void write(TextWriter& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.integer(v);
    else
      w.unsigned_integer(v);
  }
  static Value to_value(I v) { return Value(v); }
};

// ---- floating point ---------------------------------------------------------
template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr bool kNullable = false;
  static constexpr std::string_view kExpected = sizeof(F) == 4 ? "f32" : "f64";
  static F from(const NumberValue& n) {
    if (n.kind == NumberValue::kUnsigned) return static_cast<F>(n.u);
    if (n.kind == NumberValue::kSigned) return static_cast<F>(n.i);
    return static_cast<F>(n.f);
  }
  static Status read(TextReader& r, const Token& t, F& out) {
    if (t.kind != TokenKind::kNumber) return r.invalid_type(t, kExpected);
    NumberValue n;
    if (!parse_number(r.text(t), n)) return r.after(t, "number out of range");
    out = from(n);
    return {};
  }
  static Status read(const Value& v, F& out) {
    if (!v.is_number()) return Error{invalid_type_text(describe_value(v), kExpected)};
    out = v.get<F>();
    return {};
  }
  static void write(TextWriter& w, F v) { w.number(v); }
  static Value to_value(F v) { return Value(v); }
};

// ---- nullable ---------------------------------------------------------------
template <class X>
struct Codec<std::optional<X>> {
  static constexpr bool kNullable = true;
  static Status read(TextReader& r, const Token& t, std::optional<X>& out) {
    if (t.kind == TokenKind::kNull) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<X>::read(r, t, *out);
  }
  static Status read(const Value& v, std::optional<X>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<X>::read(v, *out);
  }
  static void write(TextWriter& w, const std::optional<X>& v) {
    if (v)
      Codec<X>::write(w, *v);
    else
      w.null();
  }
  static Value to_value(const std::optional<X>& v) { return v ? Codec<X>::to_value(*v) : Value(nullptr); }
  static bool present(const std::optional<X>& v) { return v.has_value(); }
};

// ---- lists ------------------------------------------------------------------
template <class X, class A>
struct Codec<std::vector<X, A>> {
  static constexpr bool kNullable = false;
  static constexpr std::string_view kExpected = "a sequence";
  static constexpr std::size_t kFirstRoom = 4;
  static Status read(TextReader& r, const Token& t, std::vector<X, A>& out) {
    if (t.kind != TokenKind::kBeginArray) return r.invalid_type(t, kExpected);
    DOVIZE_TRY(r.enter(t));
    out.clear();
    for (;;) {
      const Token* e;
      DOVIZE_TRY(r.next(e));
      if (e->kind == TokenKind::kEndArray) break;
      // Room for a few at once: most lists are short.
      if (out.empty() && out.capacity() < kFirstRoom) out.reserve(kFirstRoom);
      out.emplace_back();
      DOVIZE_TRY(Codec<X>::read(r, *e, out.back()));
    }
    r.leave();
    return {};
  }
  static Status read(const Value& v, std::vector<X, A>& out) {
    if (!v.is_array()) return Error{invalid_type_text(describe_value(v), kExpected)};
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      out.emplace_back();
      DOVIZE_TRY(Codec<X>::read(e, out.back()));
    }
    return {};
  }
  static void write(TextWriter& w, const std::vector<X, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
  static Value to_value(const std::vector<X, A>& v) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(Codec<X>::to_value(e));
    return out;
  }
};

// ---- maps with text keys ----------------------------------------------------
template <class X, class C, class A>
struct Codec<std::map<std::string, X, C, A>> {
  using Map = std::map<std::string, X, C, A>;
  static constexpr bool kNullable = false;
  static constexpr std::string_view kExpected = "a map";
  static Status read(TextReader& r, const Token& t, Map& out) {
    if (t.kind != TokenKind::kBeginObject) return r.invalid_type(t, kExpected);
    DOVIZE_TRY(r.enter(t));
    out.clear();
    for (;;) {
      const Token* k;
      DOVIZE_TRY(r.next(k));
      if (k->kind == TokenKind::kEndObject) break;
      const Token* v;
      DOVIZE_TRY(r.next(v));
      X value{};
      DOVIZE_TRY(Codec<X>::read(r, *v, value));
      out.insert_or_assign(std::string(r.text(*k)), std::move(value));
    }
    r.leave();
    return {};
  }
  static Status read(const Value& v, Map& out) {
    if (!v.is_object()) return Error{invalid_type_text(describe_value(v), kExpected)};
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      X value{};
      DOVIZE_TRY(Codec<X>::read(it.value(), value));
      out.insert_or_assign(it.key(), std::move(value));
    }
    return {};
  }
  static void write(TextWriter& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<X>::write(w, e);
    }
    w.end_object();
  }
  static Value to_value(const Map& v) {
    Value out = Value::object();
    for (const auto& [k, e] : v) out[k] = Codec<X>::to_value(e);
    return out;
  }
};

// ---- raw values -------------------------------------------------------------
template <>
struct Codec<nlohmann::ordered_json> {
  static constexpr bool kNullable = false;
  static Status read(TextReader& r, const Token& t, nlohmann::ordered_json& out) { return r.read_tree(t, out); }
  static Status read(const Value& v, nlohmann::ordered_json& out) {
    out = nlohmann::ordered_json(v);
    return {};
  }
  static void write(TextWriter& w, const nlohmann::ordered_json& v) { w.value(v); }
  static Value to_value(const nlohmann::ordered_json& v) { return Value(v); }
};

}  // namespace dovize::json
