/*
 * Builds the wording of JSON errors and the text form of floats. The describe functions name a
 * found value, and the frame functions put such a name and an expectation into one sentence, with
 * no position in the text. Floats of both widths go through one layout template, so describe_float
 * shows a number just as format_float writes it. Nothing here keeps state between calls.
 */
#include "core/json/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace dovize::json {
namespace {

// Lays out shortest round-trip digits: plain decimal for moderate exponents,
// "d.ddde<exp>" otherwise. `limit` is the largest decimal exponent written
// in plain form.
template <class F>
std::string layout_float(F value, int limit) {
  // NaN and the infinities leave first, since the digit work below needs a finite value; the sign
  // of a NaN is dropped.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit, unlike value < 0, also catches negative zero, which comes out as "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return out;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so the plus of "1e+20" is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  // 100000.0 has digits "1" and exp10 5, so k = 5 and kk = 6: "1", five zeros, ".0". The double
  // 1e16 has kk = 17, above the limit of 16, and ends in the exponent form.
  if (k >= 0 && kk <= limit) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= limit) {
    // The point falls inside the digits: 12.5 has digits "125" and kk = 2, giving "12", ".", "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk = -4 and gets four zeros after the point; 0.000001 has kk = -5 and becomes
    // "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_float(double value) { return layout_float(value, 16); }
// Kept apart from the double overload because widening changes the shortest digits: 0.1f would
// show as 0.10000000149011612.
std::string format_float(float value) { return layout_float(value, 13); }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes of UTF-8 characters beyond ASCII are not negative and do not pass the
  // c < 0x20 test; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string describe_integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_float(double v) { return "floating point `" + format_float(v) + "`"; }

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length_text(std::size_t n, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(n) + ", expected ";
  out += expected;
  return out;
}

std::string duplicate_field_text(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string missing_field_text(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace dovize::json
