// Failures stated as a Chinese and an English text. The error carries the
// user text the localiser picks: the English text of the pair, or the fixed
// text of the keyword class the Chinese text (with its detail) falls in.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace dovize::asr::cloud {

// For a Chinese text composed at run time ("连接失败: " + detail).
Error bilingual_error(std::string_view chinese, std::string_view english);
// For two fixed texts.
Error bilingual_error_with_detail(std::string_view chinese, std::string_view english);

}  // namespace dovize::asr::cloud
