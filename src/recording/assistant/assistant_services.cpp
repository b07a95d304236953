/*
 * Runs the agent's delivery check on a reply bundle and reshapes what passes into the plain
 * structs the delivery works with; a failed check comes back as its error with nothing prepared.
 */
#include "recording/assistant/assistant_services.hpp"

#include "agent/runner/delivery_check.hpp"

namespace dovize::recording {

Result<PreparedReplyBundle> prepare_checked_reply_bundle(const std::filesystem::path& data_dir,
                                                         std::string_view terminal_text,
                                                         const agent::ReplyBundle& bundle) {
  auto checked = agent::check_reply_bundle_for_delivery(Result<std::filesystem::path>(data_dir), terminal_text, bundle);
  if (!checked) return err(checked.error());
  PreparedReplyBundle out;
  out.text = std::move(checked->text);
  for (auto& a : checked->attachments) {
    PreparedAttachment p;
    p.file_path = a.path.string();
    p.kind = static_cast<std::uint8_t>(a.asset.kind);
    // An empty name stays unset, so the label built in the delivery falls back to its generic
    // wording.
    if (!a.asset.display_name.empty()) p.display_name = std::move(a.asset.display_name);
    out.attachments.push_back(std::move(p));
  }
  return out;
}

}  // namespace dovize::recording
