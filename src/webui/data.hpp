// The data files of src/webui/data, linked into the program as text.
#pragma once

#include <string_view>

namespace dovize::webui::data {
std::string_view manifest_json();
std::string_view permissions_json();
}  // namespace dovize::webui::data
