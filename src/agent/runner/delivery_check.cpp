/*
 * Refuses a reply bundle at the first mismatch and otherwise returns its text with the newly
 * inspected files. The checks that need no file access come first, and the status-report test runs
 * last, on the text as it will be delivered.
 */
#include "agent/runner/delivery_check.hpp"

#include "agent/runner/respond.hpp"
#include "core/unicode.hpp"
#include "memory/storage.hpp"

namespace dovize::agent {

Result<CheckedReplyBundle> check_reply_bundle_for_delivery(const Result<std::filesystem::path>& data_dir,
                                                           std::string_view terminal_text, ReplyBundle bundle) {
  if (!data_dir) return err(data_dir.error());
  // Compares the raw texts, with any code fence still in place; the fence is removed only further
  // down.
  if (bundle.text != terminal_text) return err("ReplyBundle text differs from the Agent terminal text");
  if (bundle.attachments.empty()) return err("ReplyBundle must contain at least one attachment");
  if (bundle.attachments.size() > kMaxReplyAttachments)
    return err("ReplyBundle supports at most " + std::to_string(kMaxReplyAttachments) + " attachments");
  CheckedReplyBundle out;
  std::vector<std::filesystem::path> seen;
  for (const auto& a : bundle.attachments) {
    auto fresh = memory::inspect_knowledge_attachment(*data_dir, a.stored_path);
    if (!fresh) return err(fresh.error());
    if (!memory::paths_equal(fresh->path, a.file_path) || fresh->asset.relative_path != a.stored_path ||
        fresh->asset.size_bytes != a.summary.size_bytes || fresh->asset.mime_type != a.summary.media_type)
      return err("Knowledge attachment changed after Agent selection");
    // Compares the inspected paths, not the stored ones. Rescanning the list for each file stays
    // cheap because kMaxReplyAttachments bounds it.
    for (const auto& p : seen)
      if (memory::paths_equal(p, fresh->path)) return err("ReplyBundle contains the same attachment more than once");
    seen.push_back(fresh->path);
    out.attachments.push_back(std::move(*fresh));
  }
  // Without a fence to remove, the terminal text is delivered as it stands.
  auto unwrapped = unwrap_code_fence(terminal_text);
  out.text = unwrapped ? std::move(*unwrapped) : std::string(terminal_text);
  if (!unicode::is_blank(out.text) && looks_like_status_report(out.text))
    return err("ReplyBundle body looks like an Agent status report");
  return out;
}

}  // namespace dovize::agent
