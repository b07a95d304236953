#include "veziz_avovaz/activity_tools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/context_tool_support.hpp"
#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/blocking_pool.hpp"
#include "core/json/record.hpp"
#include "core/local_date.hpp"
#include "core/unicode.hpp"
#include "veziz_avovaz/activity_context.hpp"
#include "veziz_avovaz/activity_folder.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {
// The tools are written against the agent's tool interface throughout.
using namespace agent;
namespace fs = std::filesystem;
namespace va = veziz_avovaz;
using nlohmann::json;
namespace rec = dovize::json;

const rec::Record<VezizAvovazContextArgs>& describe_json(rec::Tag<VezizAvovazContextArgs>) {
  using A = VezizAvovazContextArgs;
  static const rec::Record<A> record{"VezizAvovazContextArgs",
                                     rec::field("mode", &A::mode),
                                     rec::field("date", &A::date),
                                     rec::field("app", &A::app),
                                     rec::field("query", &A::query),
                                     rec::field("limit", &A::limit),
                                     rec::field("episode_id", &A::episode_id),
                                     rec::field("include_summary", &A::include_summary),
                                     rec::field("include_events", &A::include_events),
                                     rec::field("max_events", &A::max_events),
                                     rec::field("include_images", &A::include_images),
                                     rec::field("max_images", &A::max_images)};
  return record;
}

const rec::Record<LoadArgs>& describe_json(rec::Tag<LoadArgs>) {
  static const rec::Record<LoadArgs> record{"LoadArgs", rec::field("reason", &LoadArgs::reason),
                                            rec::field("max_images", &LoadArgs::max_images),
                                            rec::field("cursor", &LoadArgs::cursor)};
  return record;
}

namespace {

constexpr std::string_view kSummaryPrefix = "recall://summary/";
constexpr std::string_view kSearchTitle = "Veziz Avovaz搜索";
constexpr std::string_view kContextTitle = "Veziz Avovaz上下文";
constexpr size_t kExcerptChars = 360;

std::optional<std::string> trimmed_filter(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = unicode::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

uint64_t clamp_or(const std::optional<uint64_t>& v, uint64_t def, uint64_t hi) {
  return std::clamp<uint64_t>(v.value_or(def), 1, hi);
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The screenshots a read hands the model as images, with their paths: the
// tool result's extra carries them beside the id of what was read.
struct ContextImages {
  json images = json::array();
  json paths = json::array();

  size_t size() const { return images.size(); }
  void add(std::string base64, const std::string& screenshot_path, const std::string& description) {
    images.push_back({{"image_base64", std::move(base64)},
                      {"mime", "image/jpeg"},
                      {"screenshot_path", screenshot_path},
                      {"description", description}});
    paths.push_back(screenshot_path);
  }
  json extra(std::string_view id_key, const std::string& id) && {
    return json{{"images", std::move(images)}, {"screenshot_paths", std::move(paths)}, {id_key, id}};
  }
};

// A read's tool result: the page as indented text, the preview and, when
// given, the images' extra.
template <class Doc>
Result<ToolResult> context_result(const Doc& doc, std::string preview, std::optional<json> extra) {
  ToolResult result;
  result.title = std::string(kContextTitle);
  try {
    result.output = doc.dump(2);
  } catch (const json::exception& e) {
    return err(std::string("Failed to serialize Veziz Avovaz context: ") + e.what());
  }
  result.preview = std::move(preview);
  result.extra = std::move(extra);
  return result;
}

json episode_object(const va::EpisodeView& v) {
  json o = json::object();
  o["episode_id"] = v.id;
  o["app"] = v.app;
  o["activity_key"] = v.activity_key;
  o["status"] = v.status;
  o["start_ms"] = v.start_ms;
  o["end_ms"] = v.end_ms;
  o["event_count"] = v.event_ids.size();
  o["run_id"] = text_or_null(v.run_id);
  o["summary_uri"] = text_or_null(v.summary_uri);
  return o;
}

bool passes_date(const va::EpisodeView& v, const std::string& date) {
  return local_date_text(v.start_ms) == date || local_date_text(v.end_ms) == date;
}

bool passes_query(const va::EpisodeView& v, const std::optional<std::string>& summary, const std::string& q) {
  auto has = [&q](std::string_view text) { return contains_ignore_ascii_case(text, q); };
  if (has(v.id) || has(v.app) || has(v.activity_key) || (summary && has(*summary))) return true;
  for (const auto& e : v.events)
    if (has(e.id) || has(e.app) || (e.window && has(*e.window)) || (e.conversation_key && has(*e.conversation_key)))
      return true;
  return false;
}

}  // namespace

Result<VezizAvovazContextArgs> decode_veziz_avovaz_context_args(const json& arguments) {
  return rec::from_value<VezizAvovazContextArgs>(arguments);
}

Result<LoadArgs> decode_load_args(const json& arguments) { return rec::from_value<LoadArgs>(arguments); }

Result<std::optional<std::string>> read_episode_summary(const fs::path& data_dir,
                                                        const std::optional<std::string>& uri) {
  using None = std::optional<std::string>;
  if (!uri || !uri->starts_with(kSummaryPrefix)) return None();
  std::string id = uri->substr(kSummaryPrefix.size());
  if (id.size() > 2 && id.ends_with(".md")) id.resize(id.size() - 3);
  if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
      id.find("..") != std::string::npos)
    return None();
  const fs::path file = va::veziz_avovaz_dir(data_dir) / "agent" / "summaries" / (id + ".md");
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec || !fs::exists(file, ec)) return None();
  auto read = read_file(file);
  if (!read) return err("Failed to read summary: " + read.error());
  std::string body = std::move(*read);
  if (!unicode::is_valid_utf8(body)) return err("Failed to read summary: stream did not contain valid UTF-8");
  if (body.starts_with("---")) {
    if (size_t close = body.find("\n---", 3); close != std::string::npos) body.erase(0, close + 4);
  }
  return None(std::string(unicode::trim(body)));
}

Result<ToolResult> search_context_episodes(const fs::path& data_dir, const VezizAvovazContextArgs& args) {
  const uint64_t limit = clamp_or(args.limit, 20, 50);
  const auto date = trimmed_filter(args.date), app = trimmed_filter(args.app), query = trimmed_filter(args.query);
  DOVIZE_TRY_ASSIGN(auto views, va::list_episodes(data_dir, 0, kUnlimitedRead));
  json entries = json::array();
  for (const auto& v : views) {
    if (date && !passes_date(v, *date)) continue;
    if (app && !contains_ignore_ascii_case(v.app, *app) && !contains_ignore_ascii_case(v.activity_key, *app)) continue;
    DOVIZE_TRY_ASSIGN(auto summary, read_episode_summary(data_dir, v.summary_uri));
    if (query && !passes_query(v, summary, *query)) continue;
    json entry = episode_object(v);
    if (summary) {
      std::string excerpt(unicode::take_code_points(*summary, kExcerptChars));
      if (excerpt.size() < summary->size()) excerpt += "…";
      entry["summary_excerpt"] = excerpt;
    } else {
      entry["summary_excerpt"] = nullptr;
    }
    entries.push_back(std::move(entry));
    if (entries.size() >= limit) break;
  }
  json doc = json::object();
  doc["status"] = "ok";
  doc["mode"] = "search";
  doc["filters"] = {{"date", text_or_null(date)}, {"app", text_or_null(app)}, {"query", text_or_null(query)}};
  doc["count"] = entries.size();
  doc["episodes"] = std::move(entries);
  return json_tool_result(std::string(kSearchTitle), doc);
}

Result<ToolResult> read_context_episode(const fs::path& data_dir, const VezizAvovazContextArgs& args) {
  const std::string id(args.episode_id ? unicode::trim(*args.episode_id) : std::string_view());
  if (id.empty()) return err("episode_id is required when mode=read");
  DOVIZE_TRY_ASSIGN(auto found, va::find_recall_episode(data_dir, id, kUnlimitedRead));
  if (!found) return err("Veziz Avovaz episode not found: " + id);
  const va::EpisodeView& episode = *found;
  const uint64_t max_events = clamp_or(args.max_events, 30, 100);
  const uint64_t max_images = clamp_or(args.max_images, 4, 8);

  std::optional<std::string> summary;
  if (args.include_summary.value_or(true)) {
    DOVIZE_TRY_ASSIGN(summary, read_episode_summary(data_dir, episode.summary_uri));
  }
  const size_t considered = std::min<size_t>(episode.events.size(), max_events);
  const bool with_events = args.include_events.value_or(true);
  json events = json::array();
  if (with_events)
    for (size_t i = 0; i < considered; ++i) events.push_back(va::event_summary_json(episode.events[i]));

  json evidence = json::array();
  ContextImages images;
  if (args.include_images.value_or(false)) {
    for (size_t i = 0; i < considered && images.size() < max_images; ++i) {
      const auto& e = episode.events[i];
      auto bytes = va::read_veziz_avovaz_file(data_dir, e.screenshot_path);
      if (!bytes) continue;
      evidence.push_back({{"image_index", images.size() + 1},
                          {"event_id", e.id},
                          {"timestamp_ms", e.timestamp_ms},
                          {"trigger", std::string(va::trigger_display_name(e.trigger))},
                          {"screenshot_path", e.screenshot_path}});
      images.add(base64_encode(*bytes), e.screenshot_path, "Veziz Avovaz screenshot for event " + e.id);
    }
  }
  json doc = json::object();
  doc["status"] = "loaded";
  doc["mode"] = "read";
  doc["episode"] = episode_object(episode);
  doc["summary"] = text_or_null(summary);
  doc["events"] = std::move(events);
  doc["events_truncated"] = with_events && episode.events.size() > max_events;
  doc["image_evidence"] = std::move(evidence);
  doc["images_returned"] = images.size();
  std::string preview = std::to_string(episode.events.size()) + " events, " + std::to_string(images.size()) + " images";
  std::optional<json> extra;
  if (images.size() != 0) extra = std::move(images).extra("episode_id", id);
  return context_result(doc, std::move(preview), std::move(extra));
}

namespace {

// The found page in its declared field order; the images' bytes go to extra.
Result<ToolResult> segment_result(const va::FoundSegmentContext& found) {
  nlohmann::ordered_json doc;
  doc["status"] = found.status;
  doc["segment_id"] = found.segment_id;
  doc["start_ms"] = found.start_ms;
  doc["end_ms"] = found.end_ms;
  doc["app"] = found.app;
  doc["event_count"] = found.event_count;
  doc["images_returned"] = found.images_returned;
  doc["has_more"] = found.has_more;
  doc["next_cursor"] = found.next_cursor ? nlohmann::ordered_json(*found.next_cursor) : nlohmann::ordered_json(nullptr);
  doc["images"] = nlohmann::ordered_json::array();
  ContextImages images;
  for (const auto& img : found.images) {
    nlohmann::ordered_json entry;
    entry["image_index"] = img.image_index;
    entry["event_id"] = img.event_id;
    entry["timestamp_ms"] = img.timestamp_ms;
    entry["seconds_before_trigger"] = img.seconds_before_trigger;
    entry["trigger"] = img.trigger;
    entry["capture_role"] = img.capture_role;
    entry["window"] = img.window ? nlohmann::ordered_json(*img.window) : nlohmann::ordered_json(nullptr);
    entry["conversation_key"] =
        img.conversation_key ? nlohmann::ordered_json(*img.conversation_key) : nlohmann::ordered_json(nullptr);
    entry["screenshot_path"] = img.screenshot_path;
    entry["description"] = img.description;
    doc["images"].push_back(std::move(entry));
    images.add(img.image_base64, img.screenshot_path, img.description);
  }
  return context_result(doc, std::to_string(found.images_returned) + " images from " + found.segment_id,
                        std::move(images).extra("segment_id", found.segment_id));
}

Result<ToolResult> recent_segment(const fs::path& data_dir, const std::optional<VezizAvovazAnchor>& anchor,
                                  const LoadArgs& args) {
  if (!anchor) {
    ToolResult r =
        json_tool_result(std::string(kContextTitle),
                         json{{"reason", "no_available_segment_at_session_start"}, {"status", "unavailable"}});
    return r;
  }
  const auto started = static_cast<std::int64_t>(anchor->started_at_ms);
  DOVIZE_TRY_ASSIGN(auto found,
                    va::load_segment_context(data_dir, started, anchor->focus, args.max_images, args.cursor));
  if (!found)
    return json_tool_result(std::string(kContextTitle),
                            json{{"reason", text_or_null(args.reason)}, {"status", "no_recent_segment"}});
  return segment_result(*found);
}

class VezizAvovazContextTool final : public Tool {
 public:
  std::string name() const override { return "veziz_avovaz_context"; }

  ToolDefinition definition() const override {
    auto schema = object_schema(
        {{"mode",
          json_schema_string_enum_type(
              "search finds relevant Veziz Avovaz episodes; read loads one episode's evidence.", {"search", "read"})},
         {"date", json_schema_string_type("Local date filter for search, formatted YYYY-MM-DD.")},
         {"app", json_schema_string_type("Optional app filter for search, such as Codex or WeChat.")},
         {"query", json_schema_string_type("Optional keyword search across episode metadata and summaries.")},
         {"limit", json_schema_integer_type("Maximum search results. Default 20, hard cap 50.", 20)},
         {"episode_id", json_schema_string_type("Episode id to load when mode=read.")},
         {"include_summary", boolean("Include the episode summary when mode=read. Default true.")},
         {"include_events", boolean("Include event metadata when mode=read. Default true.")},
         {"max_events",
          json_schema_integer_type("Maximum event metadata entries for read. Default 30, hard cap 100.", 30)},
         {"include_images", boolean("Attach key screenshots as model-visible images when mode=read. Default false.")},
         {"max_images", json_schema_integer_type("Maximum screenshots to attach for read. Default 4, hard cap 8.", 4)}},
        {"mode"});
    return {
        name(),
        "read-only Veziz Avovaz context tool for the chat Agent. Use search to find episodes by date/app/query, then "
        "read to load summary, event evidence, and optional screenshots. It does not write memory or run Veziz "
        "Avovaz learning.",
        tool_definition_json(schema)};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    const fs::path data = context ? context->data_dir : fs::path();
    auto job = [arguments = std::move(arguments), data]() -> Result<ToolResult> {
      DOVIZE_TRY_ASSIGN(auto args, decode_veziz_avovaz_context_args(arguments));
      const std::string mode(unicode::trim(args.mode));
      if (mode == "read") return read_context_episode(data, args);
      if (mode == "search") return search_context_episodes(data, args);
      return err("Unsupported veziz_avovaz_context mode: " + mode);
    };
    co_return co_await run_blocking(std::move(job));
  }

 private:
  static ToolParameterSchema boolean(std::string description) {
    ToolParameterSchema s;
    s.type = "boolean";
    s.description = std::move(description);
    return s;
  }
};

class RecentSegmentContextTool final : public Tool {
 public:
  std::string name() const override { return std::string(kRecentContextToolName); }

  ToolDefinition definition() const override {
    auto schema = object_schema(
        {{"reason", json_schema_string_type(
                        "Why the current screenshot is insufficient and what recent visual context is needed.")},
         {"max_images",
          json_schema_integer_type(
              "Maximum images to load from the latest relevant Veziz Avovaz segment. Default 6, hard cap 12.", 6)},
         {"cursor",
          ToolParameterSchema::integer("Pagination cursor returned by a previous call. Omit on first call.")}},
        {"reason"});
    return {name(),
            "Load the latest relevant Veziz Avovaz activity segment as short-term visual context. Use only when the "
            "current screenshot/user instruction is not enough to understand visual references like just "
            "now/above/previously seen images or chat content. The tool never searches older failed segments and "
            "never crosses segment boundaries.",
            tool_definition_json(schema)};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    const fs::path data = context ? context->data_dir : fs::path();
    std::optional<VezizAvovazAnchor> anchor = context ? context->veziz_avovaz_anchor : std::nullopt;
    auto job = [arguments = std::move(arguments), data, anchor]() -> Result<ToolResult> {
      DOVIZE_TRY_ASSIGN(auto args, decode_load_args(arguments));
      return recent_segment(data, anchor, args);
    };
    co_return co_await run_blocking(std::move(job));
  }
};

}  // namespace

std::shared_ptr<const Tool> make_veziz_avovaz_context_tool() { return std::make_shared<VezizAvovazContextTool>(); }
std::shared_ptr<const Tool> make_recent_segment_context_tool() { return std::make_shared<RecentSegmentContextTool>(); }

void register_activity_tools() {
  register_tool_factory("veziz_avovaz_context", make_veziz_avovaz_context_tool);
  register_tool_factory(std::string(kRecentContextToolName), make_recent_segment_context_tool);
}

}  // namespace dovize::veziz_avovaz
