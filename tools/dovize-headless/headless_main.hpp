// The body of dovize-headless, shared with test builds that add their own
// seams (extra start-up steps or commands) through `customize`.
#pragma once

#include <functional>

#include "app/run.hpp"

namespace dovize::tools {

// `customize` sees the options after the command line was read and may
// change them (and remove the arguments it consumed) before the run.
int headless_main(int argc, char** argv, const std::function<void(app::RunOptions&)>& customize = nullptr);

}  // namespace dovize::tools
