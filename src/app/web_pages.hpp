// The web interface as the shell serves it: the embedded pages as an asset
// source, and the access check of every page call.
#pragma once

#include "platform/shell.hpp"

#include <memory>

namespace dovize::app {

std::shared_ptr<platform::AssetSource> embedded_pages();
// The access table's verdict on a page call (by the calling window's label).
Status check_page_call(const platform::PageCall& call);

}  // namespace dovize::app
