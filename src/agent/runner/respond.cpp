#include "agent/runner/respond.hpp"

#include "core/unicode.hpp"
#include "memory/assets/attachments.hpp"

#include <array>
#include <span>

namespace dovize::agent {
namespace {

using json = nlohmann::json;

std::string string_arg(const json& arguments, const char* key, std::string_view fallback = {}) {
  if (arguments.is_object())
    if (auto it = arguments.find(key); it != arguments.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

// Lines trimmed, blank ones dropped, joined by one space.
std::string joined_lines(std::string_view text) {
  std::string out;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The first `limit` bytes, backed off to a character boundary, then "...".
std::string cut_bytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  return std::string(unicode::utf8_prefix(text, limit)) + "...";
}

bool has_prefix(std::string_view text, std::span<const std::string_view> prefixes) {
  for (auto p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

bool has_any(std::string_view text, std::span<const std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

memory::SelectedAttachment selected_of(const AttachmentEvidence& e) {
  memory::SelectedAttachment s;
  s.run_ref = e.summary.attachment_ref;
  s.source_ref = e.stored_path;
  s.reference = e.stored_path;
  s.canonical_path = e.file_path;
  s.display_name = e.summary.display_name;
  s.media_type = e.summary.media_type;
  s.kind = e.summary.kind;
  s.size_bytes = e.summary.size_bytes;
  return s;
}

}  // namespace

void record_visible_action(VisibleActionRecord& record, std::string_view tool, const json& arguments,
                           std::string_view output) {
  const std::string action = string_arg(arguments, "action");
  const bool visible = (tool == "keyboard" && action == "type") ||
                       (tool == "text_field" &&
                        (action == "replace_all" || action == "insert_at_cursor" || action == "replace_selection"));
  if (visible) {
    ++record.visible_writes;
    const std::string text = string_arg(arguments, "text");
    if (const std::string_view t = unicode::trim(text); !t.empty()) record.filled_texts.emplace_back(t);
  }
  if (tool == "clipboard" && (action == "write_text" || action == "write_image" || action == "write_file" ||
                              output.starts_with("clipboard: write_")))
    ++record.clipboard_writes;
}

std::string filled_texts_summary(const VisibleActionRecord& record) {
  if (record.filled_texts.empty()) return "";
  if (record.filled_texts.size() == 1) return record.filled_texts.front();
  return "Filled " + std::to_string(record.filled_texts.size()) + " fields";
}

Result<std::vector<std::string>> validate_attachment_refs(const json& refs) {
  std::vector<std::string> out;
  for (const auto& element : refs) {
    if (!element.is_string() || unicode::is_blank(element.get_ref<const std::string&>()))
      return err("attachment_refs must contain non-empty strings");
    out.emplace_back(unicode::trim(element.get_ref<const std::string&>()));
  }
  return out;
}

Result<RespondDecision> plan_tool_apply(const json& arguments, const VisibleActionRecord& record,
                                        AttachmentLedgerView ledger, const std::filesystem::path& data_dir) {
  const json* mode = nullptr;
  if (arguments.is_object())
    if (auto it = arguments.find("mode"); it != arguments.end() && it->is_string()) mode = &*it;
  const std::string text = string_arg(arguments, "text");
  if (!mode || *mode == "paste_at_cursor") {
    if (record.visible_writes > 0 && !record.failed_after_visible_write) {
      const std::string summary = filled_texts_summary(record);
      return RespondDecision{AgentOutputMode::notify, summary.empty() ? text : summary, std::nullopt};
    }
    return RespondDecision{AgentOutputMode::paste_at_cursor, text, std::nullopt};
  }
  if (*mode == "notify") {
    const std::string severity = string_arg(arguments, "severity");
    const AgentOutputMode m = severity == "error"     ? AgentOutputMode::notify_error
                              : severity == "warning" ? AgentOutputMode::notify_warning
                                                      : AgentOutputMode::notify;
    return RespondDecision{m, text, std::nullopt};
  }
  if (*mode != "reply_bundle") return err("Unknown respond mode: " + mode->get<std::string>());

  if (record.clipboard_writes > 0)
    return err("reply_bundle cannot run after a clipboard write in the same turn; the clipboard is already prepared");
  ReplyBundle bundle;
  bundle.had_visible_writes = record.visible_writes > 0;
  bundle.text = bundle.had_visible_writes ? std::string() : text;
  bundle.notice = unicode::is_blank(text) && bundle.had_visible_writes ? filled_texts_summary(record) : text;
  {
    std::lock_guard lock(ledger.lock);
    const json* refs = nullptr;
    if (arguments.is_object())
      if (auto it = arguments.find("attachment_refs"); it != arguments.end()) refs = &*it;
    if (!refs || !refs->is_array()) return err("reply_bundle requires attachment_refs as an array");
    auto list = validate_attachment_refs(*refs);
    if (!list) return Error{list.error()};
    auto resolved = validate_reply_bundle(ledger.ledger, *list);
    if (!resolved) return Error{resolved.error()};
    bundle.attachments = std::move(*resolved);
  }
  for (const auto& attachment : bundle.attachments)
    if (auto checked = memory::check_attachment_identity(data_dir, selected_of(attachment)); !checked)
      return Error{checked.error()};
  RespondDecision decision{AgentOutputMode::reply_bundle, bundle.text, std::nullopt};
  decision.reply_bundle = std::move(bundle);
  return decision;
}

bool is_silent_completion(const VisibleActionRecord& record, std::string_view text) {
  if (unicode::ascii_lower(joined_lines(text)) == "no_reply") return true;
  return record.visible_writes > 0 && !record.failed_after_visible_write;
}

bool looks_like_status_report(std::string_view text) {
  if (unicode::trim(text).empty()) return false;
  const std::string joined = joined_lines(text);
  const std::string lowered = unicode::to_lower(joined);
  static constexpr std::array<std::string_view, 6> kScreenPrefixes = {"看截图",   "从截图",   "根据截图",
                                                                      "基于截图", "按照模板", "按照打招呼模板"};
  static constexpr std::array<std::string_view, 6> kScreenPrefixesEn = {
      "based on the screenshot",     "looking at the screenshot", "from the screenshot",
      "according to the screenshot", "per the template",          "following the template"};
  if (has_prefix(joined, kScreenPrefixes) || has_prefix(lowered, kScreenPrefixesEn)) return true;
  static constexpr std::array<std::string_view, 3> kDone = {"已填", "已写", "已生成"};
  static constexpr std::array<std::string_view, 4> kDoneEn = {"filled", "wrote", "generated", "drafted"};
  if (joined.find("未发送") != std::string::npos && has_any(joined, kDone)) return true;
  if (lowered.find("not sent") != std::string::npos && has_any(lowered, kDoneEn)) return true;
  if (unicode::code_point_count(joined) > 80) return false;
  static constexpr std::array<std::string_view, 7> kShort = {"任务完成", "操作完成", "已执行完成", "已打开",
                                                             "已复制",   "已保存",   "已设置"};
  static constexpr std::array<std::string_view, 9> kShortEn = {"task complete",    "task completed",  "i've filled in",
                                                               "i have filled in", "i've filled the", "i've opened the",
                                                               "i've copied the",  "i've saved the",  "filled in the"};
  return has_prefix(joined, kShort) || has_prefix(lowered, kShortEn);
}

std::string tool_activity_title(std::string_view tool, const json& arguments) {
  if (tool == "shell") {
    return "$ " + cut_bytes(string_arg(arguments, "command", "..."), 60);
  }
  if (tool == "respond") return "mode: " + string_arg(arguments, "mode", "paste_at_cursor");
  if (tool == "keyboard") return string_arg(arguments, "action", "...");
  if (tool == "read_file" || tool == "edit_file" || tool == "write_file" || tool == "delete_file")
    return string_arg(arguments, "path", "...");
  if (tool == "list_files") return "ls " + string_arg(arguments, "path", ".");
  if (tool == "http_request")
    return string_arg(arguments, "method", "GET") + " " + cut_bytes(string_arg(arguments, "url", "..."), 50);
  return std::string(tool);
}

}  // namespace dovize::agent
