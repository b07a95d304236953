// What the application lends the tools of every agent run: the screen and
// the audio input devices. The application manages one in its shared state
// and `new_tool_context` hands it to the run; a run without one (the
// command-line tool, most tests) answers that it has neither.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/screenshot.hpp"

namespace dovize::agent {

struct AgentInputDevice {
  std::string name;
  bool is_default = false;  // the system's default input
};

class AgentHost {
 public:
  virtual ~AgentHost() = default;
  // The window that last had the focus (within its time limit), else the
  // monitor under the pointer, saved under the data folder's `screenshots`.
  virtual Task<Result<platform::AgentScreenshot>> capture_screenshot(std::filesystem::path data_dir) = 0;
  // The input devices in the sound server's order.
  virtual Result<std::vector<AgentInputDevice>> list_input_devices() = 0;
};

}  // namespace dovize::agent
