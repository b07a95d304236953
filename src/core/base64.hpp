// Standard base64 (RFC 4648 alphabet, "=" padding) for the whole tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovize {

// 4 x ceil(n / 3) characters.
inline constexpr std::uint64_t base64_length(std::uint64_t n) { return 4 * ((n + 2) / 3); }

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The URL- and file-safe alphabet ("-" and "_" for "+" and "/"), unpadded.
std::string base64url_encode(std::string_view bytes);

// Strict decoding: padding required, no white space or other characters. On
// failure nullopt, and `*bad_at` (when given) the offset of the first character not taken.
std::optional<std::string> base64_decode(std::string_view text, std::size_t* bad_at = nullptr);

}  // namespace dovize
