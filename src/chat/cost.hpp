// The estimated cost of one model call from the fixed price table (per
// million tokens), by provider family and model name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovize::chat {

std::optional<double> estimate_chat_cost(std::string_view provider_id, std::string_view model, std::uint64_t input,
                                         std::uint64_t output, std::optional<std::uint64_t> cache_read,
                                         std::optional<std::uint64_t> cache_write);

}  // namespace dovize::chat
