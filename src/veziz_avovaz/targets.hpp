// Which windows activity capture watches: the four built-in chat
// applications by name, bundle and program keywords, and the user's own
// applications referenced as "custom:<id>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/memory_learning.hpp"
#include "platform/focus_info.hpp"

namespace dovize::veziz_avovaz {

// One of "wechat", "wecom", "feishu", "dingtalk"; any other id matches
// nothing. A WeCom window never counts as WeChat.
bool matches_builtin_app(std::string_view id, const FocusInfo& focus);

// Whether the window belongs to one of the watched applications, in the
// order of `enabled_apps`.
bool is_capture_target(const FocusInfo& focus, const std::vector<std::string>& enabled_apps,
                       const std::vector<config::MemoryLearningCustomApp>& custom_apps);

}  // namespace dovize::veziz_avovaz
