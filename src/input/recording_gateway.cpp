#include "input/recording_gateway.hpp"

namespace dovize::input {

std::string_view to_string(RecordingMode m) {
  switch (m) {
    case RecordingMode::None:
      return "None";
    case RecordingMode::PressHold:
      return "PressHold";
    case RecordingMode::Toggle:
      return "Toggle";
  }
  return "None";
}

std::string_view to_string(TriggerSource s) {
  switch (s) {
    case TriggerSource::Hook:
      return "Hook";
    case TriggerSource::Poll:
      return "Poll";
    case TriggerSource::UI:
      return "UI";
    case TriggerSource::Timeout:
      return "Timeout";
    case TriggerSource::System:
      return "System";
  }
  return "Hook";
}

}  // namespace dovize::input
