// The record of the window that held the keyboard focus at some moment: which
// program, which window. Shared by the trigger paths, the dictation pipeline,
// activity capture and the agent; its JSON form is in focus_info_json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dovize {

struct FocusInfo {
  std::string app_name;                       // program file name, or "Unknown"
  std::optional<std::string> app_bundle_id;   // never filled on Linux
  std::optional<std::string> app_executable;  // full path of the program image
  std::optional<uint32_t> app_pid;
  std::optional<uint32_t> window_id;        // low 32 bits of the window id
  std::optional<std::string> window_class;  // absent when empty or unreadable
  std::optional<std::string> window_title;  // absent when empty or unreadable

  bool operator==(const FocusInfo&) const = default;
};

}  // namespace dovize
