/*
 * Converts stored chat messages to request messages and builds the content blocks that this
 * conversion reads. User input and tool output become typed blocks in build_user_message_blocks
 * and build_tool_result_blocks; chat_message_to_request_messages walks the blocks of one message
 * and treats the assistant role differently from the rest. Pictures stored as files are loaded
 * during that walk, so its result depends on the disk at the time of the call. No state is kept
 * between calls.
 */
#include "chat/context.hpp"

#include <sodium.h>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"

namespace dovize::chat {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A template because it serves both json and ordered_json. dump() throws when a string holds
// invalid UTF-8; the fallback then stands in, so one bad value does not stop the whole message.
template <class J>
std::string compact_or(const J& value, std::string fallback) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

json image_part(const std::string& media_type, const std::string& data) {
  return json{{"type", "image_url"}, {"image_url", {{"url", "data:" + media_type + ";base64," + data}}}};
}

// The stored picture's bytes, only from inside the data folder.
std::optional<std::string> read_stored_image(const fs::path& data_dir, const std::string& stored) {
  if (data_dir.empty()) return std::nullopt;
  const fs::path p(stored);
  std::error_code ec;
  // canonical() resolves symbolic links and ".." and fails for a path that does not exist. Both
  // sides go through it, so the containment test compares real locations and a link that leads out
  // of the folder is refused.
  const fs::path root = fs::canonical(data_dir, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(p.is_absolute() ? p : data_dir / p, ec);
  if (ec || !path_lies_within(file, root) || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto bytes = read_file(file);
  if (!bytes || !is_known_image(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Counts code points, so a multi-byte character is not split. The dots come on top of n: 61 code
// points with n = 60 give 60 plus three dots.
std::string cut(const std::string& s, std::size_t n) {
  if (unicode::code_point_count(s) <= n) return s;
  return std::string(unicode::take_code_points(s, n)) + "...";
}

// A missing key, a value that is not a string and arguments that are not an object all give the
// fallback; an empty string is returned as it is.
std::string string_arg(const json& args, const char* key, const char* fallback) {
  if (args.is_object())
    if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

}  // namespace

bool is_known_image(std::string_view b) {
  // WebP has a four-byte size between "RIFF" and "WEBP", so the second mark sits at offset 8 and
  // 12 bytes are needed. The size test must stay first, because substr(8, 4) throws on a shorter
  // view.
  return b.starts_with("\xFF\xD8\xFF") || b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("GIF87a") ||
         b.starts_with("GIF89a") || (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP");
}

json chat_message_to_request_messages(const ChatMessage& message, const fs::path& data_dir) {
  json out = json::array();
  if (message.role == ChatRole::assistant) {
    // Stays unset until a text block is seen, so a message with tool calls alone gets a null
    // content, while an empty text block gives "".
    std::optional<std::string> text;
    json calls = json::array();
    for (const ContentBlock& block : message.content) {
      if (const auto* t = std::get_if<TextBlock>(&block)) {
        text = text.value_or("") + t->text;
      } else if (const auto* call = std::get_if<ToolUseBlock>(&block)) {
        json item{{"id", call->id},
                  {"type", "function"},
                  {"function", {{"name", call->name}, {"arguments", compact_or(call->input, "{}")}}}};
        // The metadata is passed on whole. A string thoughtSignature under "gemini" is also
        // repeated in extra_content under the name thought_signature.
        if (call->provider_metadata) {
          item["provider_metadata"] = json(*call->provider_metadata);
          const auto& meta = *call->provider_metadata;
          if (meta.is_object() && meta.contains("gemini") && meta["gemini"].is_object() &&
              meta["gemini"].contains("thoughtSignature") && meta["gemini"]["thoughtSignature"].is_string())
            item["extra_content"] = json{{"thought_signature", meta["gemini"]["thoughtSignature"]}};
        }
        calls.push_back(std::move(item));
      }
    }
    json m{{"role", "assistant"}, {"content", text ? json(*text) : json(nullptr)}};
    if (!calls.empty()) m["tool_calls"] = std::move(calls);
    out.push_back(std::move(m));
    return out;
  }
  // Tool results go straight to `out` while texts and images wait in `parts`, because the API
  // expects tool messages right after the assistant message that made the calls. Blocks of text,
  // result, image thus give one tool message, then one user message with two parts.
  json parts = json::array();
  for (const ContentBlock& block : message.content) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      parts.push_back(json{{"type", "text"}, {"text", t->text}});
    } else if (const auto* image = std::get_if<ImageBlock>(&block)) {
      if (const auto* b64 = std::get_if<Base64Image>(&image->source)) {
        parts.push_back(image_part(b64->media_type, b64->data));
      } else if (const auto* path = std::get_if<PathImage>(&image->source)) {
        // A picture that cannot be read is skipped without an error, so a message holding nothing
        // else gives an empty array. The media type is the stored one, not one derived from the
        // bytes.
        if (auto bytes = read_stored_image(data_dir, path->path))
          parts.push_back(image_part(path->media_type, base64_encode(*bytes)));
      }
    } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
      std::string text =
          result->content.is_string() ? result->content.get<std::string>() : compact_or(result->content, "");
      // The tool message built here has no error field, so a failure is marked in the text itself.
      const std::string prefix = result->is_error.value_or(false) ? "[Error] " : "";
      out.push_back(json{{"role", "tool"}, {"tool_call_id", result->tool_use_id}, {"content", prefix + text}});
    }
  }
  if (!parts.empty()) {
    // A single text is sent as a plain string; an image or several parts need the array form.
    if (parts.size() == 1 && parts[0]["type"] == "text")
      out.push_back(json{{"role", "user"}, {"content", parts[0]["text"]}});
    else
      out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
  }
  return out;
}

std::vector<ContentBlock> build_user_message_blocks(const std::string& text,
                                                    const std::vector<agent::Attachment>& attachments) {
  std::vector<ContentBlock> blocks;
  if (!unicode::is_blank(text)) blocks.push_back(TextBlock{text});
  for (const auto& a : attachments) blocks.push_back(ImageBlock{Base64Image{a.media_type, a.data_base64}});
  // Blank text without attachments still gives one block, so the message is not empty. Blank text
  // beside an attachment is dropped.
  if (blocks.empty()) blocks.push_back(TextBlock{" "});
  return blocks;
}

std::vector<ContentBlock> build_tool_result_blocks(const std::string& tool_call_id, const agent::ToolResult& output,
                                                   std::optional<bool> is_error) {
  std::vector<ContentBlock> blocks;
  blocks.push_back(ToolResultBlock{tool_call_id, ordered_json(output.output), is_error});
  if (output.extra && output.extra->is_object()) {
    auto images = output.extra->find("images");
    if (images != output.extra->end() && images->is_array())
      for (const json& e : *images) {
        // Entries without a string image_base64 are skipped one by one, and the others are kept.
        // Each becomes its own block after the result, because the tool message carries text
        // alone.
        if (!e.is_object()) continue;
        auto data = e.find("image_base64");
        if (data == e.end() || !data->is_string()) continue;
        auto mime = e.find("mime");
        const std::string media = mime != e.end() && mime->is_string() ? mime->get<std::string>() : "image/jpeg";
        blocks.push_back(ImageBlock{Base64Image{media, data->get<std::string>()}});
      }
  }
  return blocks;
}

// Titles are built from arguments that may be missing: http_request with no arguments gives "GET
// ...". Tools not named here show their own name.
std::string tool_activity_title(const std::string& name, const json& args) {
  if (name == "shell") return "$ " + cut(string_arg(args, "command", "..."), 60);
  if (name == "respond") return "mode: " + string_arg(args, "mode", "paste_at_cursor");
  if (name == "keyboard") return string_arg(args, "action", "...");
  if (name == "read_file" || name == "edit_file" || name == "write_file" || name == "delete_file")
    return string_arg(args, "path", "...");
  if (name == "list_files") return "ls " + string_arg(args, "path", ".");
  if (name == "http_request") return string_arg(args, "method", "GET") + " " + cut(string_arg(args, "url", "..."), 50);
  return name;
}

std::string tool_failure_summary(const std::string& error) {
  if (unicode::code_point_count(error) <= 200) return error;
  return std::string(unicode::take_code_points(error, 200)) + "…";
}

}  // namespace dovize::chat
