/*
 * Describes the stored transcript's blocks to the JSON layer and builds the messages of the agent
 * conversation. Each describe_json overload hands out one static description, which ties JSON
 * field names or tags to the C++ types, so renaming a string here changes the stored format. The
 * message builders work the other way round from a turn: assistant_message embeds the calls
 * through tool_calls_json, and tool_message answers one call with the content from
 * tool_message_content. They keep no state and build new JSON on each call.
 */
#include "agent/content.hpp"

namespace dovize::agent {

const json::Record<Base64Image>& describe_json(json::Tag<Base64Image>) {
  // Built at the first call and kept until the process ends, so the returned reference stays
  // valid; C++ makes the initialization of such a static thread-safe.
  static const json::Record<Base64Image> record{"variant ImageSource::Base64", json::kArrayNeedsAll,
                                                json::field("media_type", &Base64Image::media_type),
                                                json::field("data", &Base64Image::data)};
  return record;
}

const json::Record<PathImage>& describe_json(json::Tag<PathImage>) {
  static const json::Record<PathImage> record{"variant ImageSource::Path", json::kArrayNeedsAll,
                                              json::field("media_type", &PathImage::media_type),
                                              json::field("path", &PathImage::path)};
  return record;
}

const json::TaggedUnion<ImageSource>& describe_json(json::Tag<ImageSource>) {
  // The tags name no type themselves; they stand in the order of the variant's alternatives, so
  // "base64" goes with Base64Image and "path" with PathImage. Reorder both together.
  static const json::TaggedUnion<ImageSource> u{"ImageSource", {"base64", "path"}, json::kNumericTags};
  return u;
}

const json::Record<TextBlock>& describe_json(json::Tag<TextBlock>) {
  static const json::Record<TextBlock> record{"variant ContentBlock::Text", json::kArrayNeedsAll,
                                              json::field("text", &TextBlock::text)};
  return record;
}

const json::Record<ImageBlock>& describe_json(json::Tag<ImageBlock>) {
  static const json::Record<ImageBlock> record{"variant ContentBlock::Image", json::kArrayNeedsAll,
                                               json::field("source", &ImageBlock::source)};
  return record;
}

const json::Record<ToolUseBlock>& describe_json(json::Tag<ToolUseBlock>) {
  using B = ToolUseBlock;
  static const json::Record<B> record{
      "variant ContentBlock::ToolUse", json::field("id", &B::id), json::field("name", &B::name),
      json::field("input", &B::input),
      json::field("provider_metadata", &B::provider_metadata, json::kOrDefault, json::kWriteIfPresent)};
  return record;
}

const json::Record<ToolResultBlock>& describe_json(json::Tag<ToolResultBlock>) {
  using B = ToolResultBlock;
  static const json::Record<B> record{"variant ContentBlock::ToolResult", json::field("tool_use_id", &B::tool_use_id),
                                      json::field("content", &B::content),
                                      json::field("is_error", &B::is_error, json::kOrDefault, json::kWriteIfPresent)};
  return record;
}

const json::TaggedUnion<ContentBlock>& describe_json(json::Tag<ContentBlock>) {
  // Same order as the alternatives of ContentBlock; a new block type needs its tag at the matching
  // position.
  static const json::TaggedUnion<ContentBlock> u{"ContentBlock", {"text", "image", "tool_use", "tool_result"}};
  return u;
}

const json::Enum<ChatRole>& describe_json(json::Tag<ChatRole>) {
  static const json::Enum<ChatRole> e{"ChatRole", {{ChatRole::user, "user"}, {ChatRole::assistant, "assistant"}}};
  return e;
}

const json::Record<Attachment>& describe_json(json::Tag<Attachment>) {
  static const json::Record<Attachment> record{"Attachment", json::kArrayNeedsAll,
                                               json::field("media_type", &Attachment::media_type),
                                               json::field("data_base64", &Attachment::data_base64)};
  return record;
}

// ---- agent conversation messages ---------------------------------------------------
namespace {

using Json = nlohmann::json;

// Needs an object whose image_base64 is a string, which callers check first with has_image_data. A
// missing or non-string mime falls back to image/jpeg. For example, mime "image/png" with data
// "AAAA" gives the URL "data:image/png;base64,AAAA".
Json image_part(const Json& image) {
  auto mime = image.find("mime");
  const std::string media = mime != image.end() && mime->is_string() ? mime->get<std::string>() : "image/jpeg";
  return Json{{"type", "image_url"},
              {"image_url", {{"url", "data:" + media + ";base64," + image["image_base64"].get<std::string>()}}}};
}

// Looks at the type alone: an empty string still counts as image data, while null or a number does
// not.
bool has_image_data(const Json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("image_base64");
  return it != v.end() && it->is_string();
}

}  // namespace

using Json = nlohmann::json;

Json tool_calls_json(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& c : calls) {
    // The arguments travel as a string holding compact JSON, not as a nested object. The replace
    // handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw and
    // lose the whole message.
    Json call{{"id", c.id},
              {"type", "function"},
              {"function",
               {{"name", c.name}, {"arguments", c.arguments.dump(-1, ' ', false, Json::error_handler_t::replace)}}}};
    if (c.provider_metadata) {
      // The metadata is carried along whole; the signature below is an additional copy of one
      // value in it.
      call["provider_metadata"] = *c.provider_metadata;
      const Json& meta = *c.provider_metadata;
      if (meta.is_object()) {
        auto gemini = meta.find("gemini");
        if (gemini != meta.end() && gemini->is_object()) {
          auto sig = gemini->find("thoughtSignature");
          // Written only when gemini.thoughtSignature is a string; metadata of another shape adds
          // no extra_content.
          if (sig != gemini->end() && sig->is_string()) call["extra_content"] = {{"thought_signature", *sig}};
        }
      }
    }
    out.push_back(std::move(call));
  }
  return out;
}

// An empty but present text still writes content as ""; with neither text nor calls the message
// holds the role alone.
Json assistant_message(const std::optional<std::string>& text, const std::vector<ToolCall>& calls) {
  Json m{{"role", "assistant"}};
  if (text) m["content"] = *text;
  if (!calls.empty()) m["tool_calls"] = tool_calls_json(calls);
  return m;
}

// An images array takes precedence over a single image in extra itself. Once it is an array the
// result is a list of parts, even if no entry has usable data: two entries, one without
// image_base64, give the text part and one image part.
Json tool_message_content(const ToolResult& result) {
  if (result.extra && result.extra->is_object()) {
    const Json& extra = *result.extra;
    auto images = extra.find("images");
    if (images != extra.end() && images->is_array()) {
      Json parts = Json::array({Json{{"type", "text"}, {"text", result.output}}});
      for (const auto& image : *images)
        if (has_image_data(image)) parts.push_back(image_part(image));
      return parts;
    }
    // Reached only when images is absent or no array; extra then may itself be the one image.
    if (has_image_data(extra)) return Json::array({Json{{"type", "text"}, {"text", result.output}}, image_part(extra)});
  }
  return result.output;
}

// The tool_call_id repeats the id that tool_calls_json wrote for the same call, which is what
// pairs answer and call.
Json tool_message(const ToolCall& call, const ToolResult& result) {
  Json m{
      {"role", "tool"}, {"tool_call_id", call.id}, {"tool_name", call.name}, {"content", tool_message_content(result)}};
  if (call.provider_metadata) m["provider_metadata"] = *call.provider_metadata;
  return m;
}

}  // namespace dovize::agent
