/*
 * Wraps libsodium's base64 codec in owning strings. The encoders size their buffer with the
 * library's length macro and then trim it, and the decoder accepts a text only when it was
 * consumed to its last character.
 */
#include "core/base64.hpp"

#include <sodium.h>

namespace dovize {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The macro counts a terminating NUL too: 5 bytes give 9, of which 8 characters remain.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64url_encode(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, std::size_t* bad_at) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the library stops at a foreign character and can still return 0, so the
  // end is compared as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    if (bad_at) *bad_at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace dovize
