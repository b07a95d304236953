#include "asr/cloud/errors.hpp"

#include "core/error_text.hpp"

namespace dovize::asr::cloud {

Error bilingual_error(std::string_view chinese, std::string_view english) {
  return err(dovize::localize_error_message(chinese, english));
}

Error bilingual_error_with_detail(std::string_view chinese, std::string_view english) {
  return bilingual_error(chinese, english);
}

}  // namespace dovize::asr::cloud
