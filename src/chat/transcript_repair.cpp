/*
 * Edits the message list in place, in passes that each prepare the next. Images whose file is
 * missing turn into text, orphan results are removed, messages left empty go, and only then are
 * calls paired with the message right after them. Both result passes match on the tool use id, but
 * the orphan pass collects ids from the whole list while the last pass looks at the next message
 * only.
 */
#include "chat/transcript_repair.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/log.hpp"
#include "core/uuid.hpp"

namespace dovize::chat {

namespace fs = std::filesystem;

ContentBlock placeholder_result(const std::string& tool_use_id, std::string_view text) {
  // The text is stored as a JSON string, and the last member marks the result as an error.
  return ToolResultBlock{tool_use_id, nlohmann::ordered_json(std::string(text)), true};
}

namespace {

fs::path resolve(const fs::path& data_dir, const std::string& stored) {
  const fs::path p(stored);
  return p.is_absolute() ? p : data_dir / p;
}

void replace_missing_images(std::vector<ChatMessage>& messages, const fs::path& data_dir) {
  std::size_t count = 0;
  for (ChatMessage& m : messages)
    for (ContentBlock& block : m.content) {
      auto* image = std::get_if<ImageBlock>(&block);
      if (!image) continue;
      auto* path = std::get_if<PathImage>(&image->source);
      if (!path) continue;
      // With the error code overload a failed lookup does not throw. Any error it reports counts
      // as missing, not just an absent file.
      std::error_code ec;
      (void)fs::status(resolve(data_dir, path->path), ec);
      if (!ec) continue;
      log::warn("[Chat:repair] Attachment file missing; replacing with placeholder: {}", path->path);
      // The text must be complete before the assignment below, which destroys the image that path
      // points into.
      const std::string text = "[Image attachment missing: " + path->path + "]";
      block = TextBlock{text};
      ++count;
    }
  if (count > 0) log::warn("[Chat:repair] Repaired {} missing attachments", count);
}

// Only membership is checked, not position: a result stays if any assistant message in the list
// holds its call.
void drop_orphan_results(std::vector<ChatMessage>& messages) {
  std::unordered_set<std::string> known;
  for (const ChatMessage& m : messages)
    if (m.role == ChatRole::assistant)
      for (const ContentBlock& block : m.content)
        if (const auto* call = std::get_if<ToolUseBlock>(&block)) known.insert(call->id);
  std::size_t dropped = 0;
  for (ChatMessage& m : messages) {
    if (m.role != ChatRole::user) continue;
    std::erase_if(m.content, [&](const ContentBlock& block) {
      const auto* result = std::get_if<ToolResultBlock>(&block);
      if (!result || known.contains(result->tool_use_id)) return false;
      log::warn("[Chat:repair] Dropped orphan tool_result tool_use_id={}", result->tool_use_id);
      ++dropped;
      return true;
    });
  }
  if (dropped > 0) log::warn("[Chat:repair] Dropped {} orphan tool_result entries", dropped);
}

void add_missing_results(std::vector<ChatMessage>& messages, const Clock& clock) {
  std::size_t i = 0;
  while (i < messages.size()) {
    if (messages[i].role != ChatRole::assistant) {
      ++i;
      continue;
    }
    std::vector<std::string> calls;
    for (const ContentBlock& block : messages[i].content)
      if (const auto* call = std::get_if<ToolUseBlock>(&block)) calls.push_back(call->id);
    if (calls.empty()) {
      ++i;
      continue;
    }
    // Only the message directly after the calls can answer them.
    const bool next_is_user = i + 1 < messages.size() && messages[i + 1].role == ChatRole::user;
    std::unordered_set<std::string> answered;
    if (next_is_user)
      for (const ContentBlock& block : messages[i + 1].content)
        if (const auto* result = std::get_if<ToolResultBlock>(&block)) answered.insert(result->tool_use_id);
    std::vector<std::string> missing;
    for (const std::string& id : calls)
      if (!answered.contains(id)) missing.push_back(id);
    if (missing.empty()) {
      ++i;
      continue;
    }
    log::warn("[Chat:repair] assistant message {} is missing {} tool_result entries; synthesizing placeholders",
              messages[i].id, missing.size());
    std::vector<ContentBlock> placeholders;
    for (const std::string& id : missing)
      placeholders.push_back(placeholder_result(id, "[Tool result lost due to app restart]"));
    // Joining the existing reply keeps one user message after the calls; a separate one would put
    // two user messages in a row. With calls a and b and a reply holding only a, the placeholder
    // for b is appended to that reply.
    if (next_is_user) {
      auto& content = messages[i + 1].content;
      content.insert(content.end(), placeholders.begin(), placeholders.end());
    } else {
      ChatMessage fill;
      fill.id = new_uuid_v4();
      fill.role = ChatRole::user;
      fill.content = std::move(placeholders);
      fill.timestamp = clock.unix_millis();
      // Inserting can move the whole vector, which is why this loop works with indexes and keeps
      // no reference to a message across it.
      messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(fill));
    }
    // In both branches the next message is now the user's reply, so it can be skipped as well.
    i += 2;
  }
}

}  // namespace

void repair_transcript(std::vector<ChatMessage>& messages, const fs::path& data_dir, const Clock& clock) {
  replace_missing_images(messages, data_dir);
  drop_orphan_results(messages);
  // Must come before the pairing: an empty message between a call and its result would make the
  // result look missing.
  std::erase_if(messages, [](const ChatMessage& m) { return m.content.empty(); });
  add_missing_results(messages, clock);
}

}  // namespace dovize::chat
