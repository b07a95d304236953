#include "history/store.hpp"
#include "history/store_file.hpp"

#include "ai/correction/member_context.hpp"

#include "core/json/record.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "agent/run_persist.hpp"

#include <optional>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// Where the records list being read puts each record's place in the text,
// while parse_transcription_store_at reads on this thread.
thread_local std::vector<RecordSpan>* t_record_spans = nullptr;

// The records list, read and written as the codec of any list reads and
// writes one, noting each record's place in the text when asked to.
struct RecordListCodec {
  using List = std::deque<TranscriptionRecord>;
  using Element = json::Codec<TranscriptionRecord>;
  static constexpr bool kNullable = false;
  static constexpr std::string_view kExpected = "a sequence";
  static Status read(json::TextReader& r, const json::Token& t, List& out) {
    if (t.kind != json::TokenKind::kBeginArray) return r.invalid_type(t, kExpected);
    DOVIZE_TRY(r.enter(t));
    std::vector<RecordSpan>* spans = t_record_spans;
    out.clear();
    if (spans != nullptr) spans->clear();
    for (;;) {
      const json::Token* e;
      DOVIZE_TRY(r.next(e));
      if (e->kind == json::TokenKind::kEndArray) break;
      const std::size_t begin = e->start.offset;
      out.emplace_back();
      DOVIZE_TRY(Element::read(r, *e, out.back()));
      if (spans != nullptr) spans->push_back(RecordSpan{begin, r.last().end.offset});
    }
    r.leave();
    return {};
  }
  static Status read(const json::Value& v, List& out) {
    if (!v.is_array()) return Error{json::invalid_type_text(json::describe_value(v), kExpected)};
    out.clear();
    for (const auto& e : v) {
      out.emplace_back();
      DOVIZE_TRY(Element::read(e, out.back()));
    }
    return {};
  }
  static void write(json::TextWriter& w, const List& list) {
    w.begin_array();
    for (const auto& e : list) Element::write(w, e);
    w.end_array();
  }
  static json::Value to_value(const List& list) {
    json::Value out = json::Value::array();
    for (const auto& e : list) out.push_back(Element::to_value(e));
    return out;
  }
};

Result<TranscriptionStore> parse_in_one(std::string_view text, std::vector<RecordSpan>& spans) {
  spans.clear();
  struct Noting {
    explicit Noting(std::vector<RecordSpan>& spans) { t_record_spans = &spans; }
    ~Noting() { t_record_spans = nullptr; }
    Noting(const Noting&) = delete;
    Noting& operator=(const Noting&) = delete;
  } noting(spans);
  return json::from_text<TranscriptionStore>(text);
}

}  // namespace

const json::Record<TranscriptionStore>& describe_json(json::Tag<TranscriptionStore>) {
  using S = TranscriptionStore;
  static const json::Record<S> record{"TranscriptionStore", json::field("version", &S::version),
                                      json::field_with<RecordListCodec>("records", &S::records)};
  return record;
}

Result<TranscriptionStore> parse_transcription_store(std::string_view text) {
  return json::from_text<TranscriptionStore>(text);
}

Result<TranscriptionStore> parse_transcription_store_at(std::string_view text, std::vector<RecordSpan>& spans) {
  return parse_in_one(text, spans);
}

std::string store_file_text(const TranscriptionStore& store) { return json::to_text(store, json::Style::kPretty); }
std::string store_compact_text(const TranscriptionStore& store) { return json::to_text(store); }
std::string record_compact_text(const TranscriptionRecord& record) { return json::to_text(record); }

std::mutex& transcription_store_lock() {
  static std::mutex lock;
  return lock;
}

fs::path transcriptions_path(const fs::path& data_dir) { return data_dir / kStoreFileName; }

std::vector<std::string> collect_screenshot_paths(const fs::path& data_dir,
                                                  const std::optional<std::string>& screenshot_path,
                                                  const std::optional<std::string>& agent_run_id) {
  std::vector<std::string> list;
  if (screenshot_path) push_unique_path(list, *screenshot_path);
  // A run id that is not of the run-id form never becomes a path.
  if (agent_run_id && agent::is_valid_agent_run_id(*agent_run_id)) {
    auto run = agent::load_agent_run(data_dir, *agent_run_id);
    if (run.ok())
      for (const auto& message : run->messages)
        for (const auto& image : message.images) push_unique_path(list, image);
  }
  return list;
}

void push_unique_path(std::vector<std::string>& list, std::string_view path) {
  std::string_view trimmed = unicode::trim(path);
  if (trimmed.empty()) return;
  for (const auto& entry : list)
    if (entry == trimmed) return;
  list.emplace_back(trimmed);
}

std::string ensure_transcription_failed_prefix(std::string_view message) {
  std::string_view trimmed = unicode::trim(message);
  if (trimmed.starts_with("Transcription failed:")) return std::string(trimmed);
  return "Transcription failed: " + std::string(trimmed);
}

std::string format_bullet_lines(std::string_view text) { return ai::markdown_bullet_lines(text); }

void apply_record_updates(TranscriptionRecord& record, const RecordUpdates& u) {
  if (u.ai_token_usage) record.ai_token_usage = u.ai_token_usage;
  if (u.ai_duration_ms) record.ai_duration_ms = u.ai_duration_ms;
  if (u.ai_model) record.ai_model = u.ai_model;
  if (u.asr_provider) record.asr_provider = u.asr_provider;
  if (u.asr_model) record.asr_model = u.asr_model;
  if (u.asr_duration_ms) record.asr_duration_ms = u.asr_duration_ms;
  if (u.screenshot_path) record.screenshot_path = u.screenshot_path;
  if (u.agent_run_id) record.agent_run_id = u.agent_run_id;
}

TranscriptionRecord* find_record(TranscriptionStore& store, std::string_view id) {
  for (auto& record : store.records)
    if (record.id == id) return &record;
  return nullptr;
}

const TranscriptionRecord* find_record(const TranscriptionStore& store, std::string_view id) {
  for (const auto& record : store.records)
    if (record.id == id) return &record;
  return nullptr;
}

}  // namespace dovize::history
