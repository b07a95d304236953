#include "veziz_avovaz/targets.hpp"

#include <array>
#include <initializer_list>

#include "core/unicode.hpp"

namespace dovize::veziz_avovaz {

namespace {

struct Keywords {
  std::string_view id;
  std::initializer_list<std::string_view> names, bundles, executables;
};

const std::array<Keywords, 4>& builtin_apps() {
  static const std::array<Keywords, 4> apps{{
      {"wechat",
       {"wechat", "weixin", "微信"},
       {"tencent.xinwechat", "tencent.wechat", "tencent.xwechat"},
       {"wechat.exe", "weixin.exe", "\\tencent\\xwechat\\"}},
      {"wecom", {"企业微信", "wecom", "wework"}, {"tencent.wework", "tencent.wecom"}, {"wxwork", "wecom", "wework"}},
      {"feishu", {"飞书", "lark", "feishu"}, {"lark", "feishu", "bytedance.ee"}, {"lark", "feishu"}},
      {"dingtalk", {"钉钉", "dingtalk", "dingding"}, {"alibaba.dingtalk", "dingtalkmac", "com.dingtalk"}, {"dingtalk"}},
  }};
  return apps;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

bool matches_keywords(const Keywords& k, const FocusInfo& focus) {
  const std::string name = unicode::to_lower(focus.app_name);
  const std::string bundle = unicode::to_lower(focus.app_bundle_id.value_or(""));
  const std::string exe = unicode::to_lower(focus.app_executable.value_or(""));
  return contains_any(name, k.names) || contains_any(bundle, k.bundles) || contains_any(exe, k.executables);
}

}  // namespace

bool matches_builtin_app(std::string_view id, const FocusInfo& focus) {
  const auto& apps = builtin_apps();
  if (id == "wechat" && matches_keywords(apps[1], focus)) return false;
  for (const auto& k : apps)
    if (k.id == id) return matches_keywords(k, focus);
  return false;
}

bool is_capture_target(const FocusInfo& focus, const std::vector<std::string>& enabled_apps,
                       const std::vector<config::MemoryLearningCustomApp>& custom_apps) {
  for (const auto& id : enabled_apps) {
    if (matches_builtin_app(id, focus)) return true;
    if (custom_apps.empty() || id.size() < 7 || !id.starts_with("custom:")) continue;
    const std::string_view wanted = std::string_view(id).substr(7);
    for (const auto& app : custom_apps) {
      if (app.id != wanted) continue;
      if (config::custom_app_matches(app, focus)) return true;
      break;  // the first entry with that id is the one named
    }
  }
  return false;
}

}  // namespace dovize::veziz_avovaz
