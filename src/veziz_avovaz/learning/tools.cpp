/*
 * Gives the learning agent its six tools: three that read or write episode material and memory
 * documents, one for the dictionary and two for knowledge notes. Each tool publishes a JSON
 * schema, decodes the model's arguments into a typed record, runs its file work through
 * run_blocking and wraps the outcome as a text result. Dictionary operations become candidates,
 * which submit_dictionary_candidates applies, stores and records in the history; note updates
 * become a single candidate for update_knowledge_note_apply. The registry builder and the list of
 * tool names at the end must stay in step.
 */
#include "veziz_avovaz/learning/tools.hpp"

#include "agent/tool_context.hpp"
#include "agent/tools/context_tool_support.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "memory/learning_lock.hpp"
#include "memory/learning_writes.hpp"
#include "veziz_avovaz/learning/dictionary.hpp"
#include "veziz_avovaz/learning/knowledge.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {

// The tools are written against the agent's tool interface throughout.
using namespace agent;
namespace fs = std::filesystem;
using json = nlohmann::json;

// A dictionary candidate of the learning tools: "dictionary", "用户词典", the
// learning agent's role, an empty status.
VezizAvovazLearningCandidate dictionary_candidate(std::optional<std::string> claim,
                                                  std::vector<std::string> evidence_ids,
                                                  std::optional<float> confidence, std::optional<std::string> risk,
                                                  std::optional<std::string> reason, std::string new_content) {
  // `episode_id` stays unset here; submit_dictionary_candidates fills it in for the whole batch.
  // `new_content` holds the dictionary lines themselves.
  VezizAvovazLearningCandidate c;
  c.type = "dictionary";
  c.subject = "用户词典";
  c.claim = std::move(claim);
  c.evidence_ids = std::move(evidence_ids);
  c.source_role = "veziz_avovaz_learning_agent";
  c.confidence = confidence;
  c.risk = std::move(risk);
  c.reason = std::move(reason);
  c.new_content = std::move(new_content);
  return c;
}

namespace {

// The shared first step of the tools' execute methods. A failure becomes an error that names the
// tool, so the model can tell which call to correct.
template <class Args>
Result<Args> decode(std::string_view tool, const json& arguments) {
  // The full name is needed: inside this namespace `json` is the nlohmann type, which hides the
  // project's own dovize::json namespace.
  auto args = dovize::json::from_value<Args>(arguments);
  if (!args) return err("Invalid " + std::string(tool) + " arguments: " + args.error());
  return args;
}

// A braced list of pairs that start with a string becomes a JSON object, so these helpers return
// objects and not nested arrays.
json string_schema(std::string description) { return {{"type", "string"}, {"description", std::move(description)}}; }
json enum_schema(std::vector<std::string> values, std::string description) {
  return {{"type", "string"}, {"enum", std::move(values)}, {"description", std::move(description)}};
}
json id_list_schema(std::string description, std::string item) {
  return {{"type", "array"}, {"description", std::move(description)}, {"items", string_schema(std::move(item))}};
}
// `required` is what the model is told to send. The decoder has its own, sometimes looser, idea of
// what may be missing, so a change to one needs a look at the other.
json object_schema(json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json candidate_value(const VezizAvovazLearningCandidate& c) {
  // A generic value: keys in ascending order inside every candidate too.
  return json::parse(dovize::json::to_text(c));
}

json writes_value(const std::vector<veziz_avovaz::VezizAvovazLearningMemoryWrite>& writes) {
  // Starts as an array so that no writes print as [] and not as null.
  json out = json::array();
  for (const auto& w : writes) out.push_back({{"count", w.count}, {"target", w.target}});
  return out;
}

// The reading itself is handed in as a function, so this class only handles the arguments and the
// result and can be given another source of events.
class ReadEpisodeTool final : public Tool {
 public:
  explicit ReadEpisodeTool(LearningEpisodeReader reader) : reader_(std::move(reader)) {}
  std::string name() const override { return "read_episode"; }
  ToolDefinition definition() const override {
    return {name(), "Read the structured Veziz Avovaz episode events for this learning run.",
            object_schema(
                {{"segment_id", string_schema("Episode/segment id to read.")},
                 {"start_ms", {{"type", "integer"}, {"description", "Inclusive start timestamp in ms."}}},
                 {"end_ms", {{"type", "integer"}, {"description", "Inclusive end timestamp in ms."}}},
                 {"event_ids", id_list_schema("Optional event ids to restrict the episode.", "Episode event id.")}},
                {"segment_id", "start_ms", "end_ms"})};
  }
  // The parameters are taken by value because this is a coroutine: a reference could dangle once
  // it is suspended, while the copies live in its frame. The shared pointer keeps the context
  // alive in the same way.
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    auto args = decode<veziz_avovaz::ReadEpisodeArgs>("read_episode", arguments);
    if (!args) co_return err(args.error());
    auto reader = reader_;
    const fs::path data = context->data_dir;
    // The job owns copies of the reader, the path and the arguments, so it depends on neither the
    // context nor this frame while it runs elsewhere.
    auto text_job = [reader, data, a = *args] { return reader(data, a); };
    auto text = co_await run_blocking(std::move(text_job));
    if (!text) co_return err(text.error());
    co_return text_tool_result("read_episode", std::move(*text));
  }

 private:
  LearningEpisodeReader reader_;
};

class ReadMemoryDocumentTool final : public Tool {
 public:
  std::string name() const override { return "read_memory_document"; }
  ToolDefinition definition() const override {
    return {name(),
            "Read a controlled memory document. Currently only the user dictionary is available to this learning run.",
            object_schema({{"document", enum_schema({"dictionary"}, "Document to read.")}}, {"document"})};
  }
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    auto args = decode<veziz_avovaz::ReadMemoryDocumentArgs>("read_memory_document", arguments);
    if (!args) co_return err(args.error());
    const fs::path data = context->data_dir;
    // The name is passed on as received, so read_memory_document_for_learning decides about a
    // document that the schema does not list.
    auto text_job = [data, doc = args->document] { return veziz_avovaz::read_memory_document_for_learning(data, doc); };
    auto text = co_await run_blocking(std::move(text_job));
    if (!text) co_return err(text.error());
    // The result is labelled with the document and not the tool, for example "memory:dictionary".
    co_return text_tool_result("memory:" + args->document, std::move(*text));
  }
};

class WriteEpisodeSummaryTool final : public Tool {
 public:
  std::string name() const override { return "write_episode_summary"; }
  ToolDefinition definition() const override {
    return {
        name(), "Write the required Chinese episode summary artifact for Veziz Avovaz.",
        object_schema(
            {{"segment_id", string_schema("Episode/segment id.")},
             {"run_id", string_schema("Learning run id.")},
             {"summary",
              string_schema("中文信息流卡片式 episode summary（≤400 字）。默认以应用、窗口、群聊、页面或任务作为主语；"
                            "不要默认写成「用户……」第三人称观察报告。完整风格规则见 system prompt 的 Summary "
                            "Capability。")}},
            {"segment_id", "run_id", "summary"})};
  }
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    auto args = decode<veziz_avovaz::WriteEpisodeSummaryArgs>("write_episode_summary", arguments);
    if (!args) co_return err(args.error());
    const fs::path data = context->data_dir;
    // The file is named and written by the memory module; the model gets back the URI it returns,
    // together with the status "written".
    auto uri_job = [data, a = *args] {
      return memory::write_episode_summary_file(data, a.segment_id, a.run_id, a.summary);
    };
    auto uri = co_await run_blocking(std::move(uri_job));
    if (!uri) co_return err(uri.error());
    json out = json::object();
    out["status"] = "written";
    out["summary_uri"] = *uri;
    co_return text_tool_result("write_episode_summary", out.dump(2));
  }
};

// The candidates of the operations, or the first operation's error.
Result<std::vector<VezizAvovazLearningCandidate>> dictionary_candidates_of(const veziz_avovaz::LearnDictionaryArgs& a) {
  // The batch is all or nothing at this stage: one invalid operation returns an error before any
  // candidate is submitted, so the earlier ones are not applied either.
  std::vector<VezizAvovazLearningCandidate> out;
  auto blank = [](const std::optional<std::string>& v) { return !v || unicode::trim(*v).empty(); };
  auto trimmed = [](const std::optional<std::string>& v) { return std::string(unicode::trim(v.value_or(""))); };
  for (const auto& op : a.ops) {
    // Values set on the operation win over those of the call, field by field. With a call
    // confidence of 0.9 and operations giving 0.5 and nothing, the candidates get 0.5 and 0.9.
    const auto& evidence = op.evidence_ids.empty() ? a.evidence_ids : op.evidence_ids;
    const auto confidence = op.confidence ? op.confidence : a.confidence;
    const auto risk = op.risk ? op.risk : a.risk;
    const auto reason = op.reason ? op.reason : a.reason;
    std::string lines;
    // Missing and blank values fail alike, and the message names both the operation type and the
    // field, such as "add_term operation requires term".
    auto need = [&](const std::optional<std::string>& v, const char* field) -> Status {
      if (blank(v)) return err(op.type + " operation requires " + field);
      return ok_status();
    };
    // Tested before anything else, so a skip needs no other fields and leaves no candidate.
    if (op.type == "skip") continue;
    if (op.type == "add_term") {
      if (auto st = need(op.term, "term"); !st) return err(st.error());
      lines = trimmed(op.term) + "\n";
    } else if (op.type == "add_replacement" || op.type == "add_both") {
      if (auto st = need(op.from, "from"); !st) return err(st.error());
      if (auto st = need(op.to, "to"); !st) return err(st.error());
      // A rule is one line, "from -> to", with both sides trimmed so that stray spaces do not
      // become part of it.
      const std::string rule = trimmed(op.from) + " -> " + trimmed(op.to) + "\n";
      // "add_both" puts the term line before the rule line, and a blank term falls back to `to`.
      // From "cube" to "Kube" without a term gives "Kube\ncube -> Kube\n"; with the term
      // "Kubernetes" the first line is "Kubernetes" instead. "add_replacement" gives the rule line
      // alone.
      lines = op.type == "add_both" ? (blank(op.term) ? trimmed(op.to) : trimmed(op.term)) + "\n" + rule : rule;
    } else {
      return err("Unknown dictionary operation type: " + op.type);
    }
    // The reason is passed twice, as the candidate's claim and as its reason, since an operation
    // has no separate claim field.
    out.push_back(dictionary_candidate(reason, evidence, confidence, risk, reason, std::move(lines)));
  }
  // Free text counts only when the operations gave no candidate, because the list was empty or
  // held nothing but skips. With one real operation present, `new_content` is ignored.
  if (out.empty() && !blank(a.new_content))
    out.push_back(
        dictionary_candidate(a.reason, a.evidence_ids, a.confidence, a.risk, a.reason, trimmed(a.new_content)));
  return out;
}

// Reduces the candidates to one word for the model. A single applied candidate decides the outcome
// at once, whatever the rest say. "duplicate" needs every candidate to be one, so a duplicate
// beside a rejected one reports "rejected", and a duplicate beside some other status reports
// "skipped".
std::string overall_status(const std::vector<VezizAvovazLearningCandidate>& candidates) {
  if (candidates.empty()) return "skipped";
  bool all_duplicate = true, any_rejected = false;
  for (const auto& c : candidates) {
    if (c.status == "applied") return "applied";
    all_duplicate = all_duplicate && c.status == "duplicate";
    // Matches by prefix, so longer statuses that give the kind of rejection count as well.
    any_rejected = any_rejected || c.status.starts_with("rejected");
  }
  if (all_duplicate) return "duplicate";
  return any_rejected ? "rejected" : "skipped";
}

class LearnDictionaryTool final : public Tool {
 public:
  std::string name() const override { return "learn_dictionary"; }
  ToolDefinition definition() const override {
    // One operation's schema is built apart and placed as the item type of `ops` below. Its field
    // names must match the LearnDictionaryOpArgs record, and its type values the branches in
    // dictionary_candidates_of.
    json op = object_schema(
        {{"type",
          enum_schema({"add_term", "add_replacement", "add_both", "skip"},
                      "Operation type. add_term learns a stable target term. add_replacement learns a correction "
                      "rule. add_both learns the target term and a correction rule. skip records no dictionary "
                      "change.")},
         {"term",
          string_schema("Stable target term for add_term/add_both. For add_both this may be the core reusable "
                        "target inside the final correct writing and does not have to equal the full `to` phrase.")},
         {"from",
          string_schema("Draft/incorrect writing for add_replacement/add_both. Use the minimum safe phrase when a "
                        "single common word would be overbroad.")},
         {"to",
          string_schema("Final correct writing for add_replacement/add_both. Use the matching final phrase when a "
                        "single common word would be overbroad.")},
         {"evidence_ids",
          id_list_schema("Evidence ids for this operation. Non-skip operations require at least one id; replacements "
                         "require the voice draft event and later final/typing/send event.",
                         "Episode event id.")},
         {"confidence", {{"type", "number"}, {"description", "Optional audit confidence 0-1."}}},
         {"risk", enum_schema({"low", "medium", "high"}, "Optional audit risk signal.")},
         {"reason", string_schema("Required audit reason explaining why this operation should be learned.")}},
        {"type", "evidence_ids", "reason"});
    return {
        name(),
        "Update the user dictionary after reading it with read_memory_document(document='dictionary'). Submit "
        "structured incremental operations only when the episode contains qualified stable dictionary terms or "
        "draft-to-final correction rules from the same voice-input loop. Do not submit facts, summaries, "
        "preferences, links, or knowledge notes. Do not rewrite the whole dictionary. The backend preserves "
        "existing entries and applies only atomic add_term/add_replacement/add_both operations. Date headings in "
        "dictionary.md are managed by the backend; do not add or modify date headings. Choose operation types per "
        "the DICTIONARY_CAPABILITY output-form decision. For add_replacement/add_both, `to` must itself be a "
        "qualified reusable speech-input dictionary target; do not submit whole sentences, ordinary chat replies, "
        "semantic rewrites, or one-off expressions as replacement targets. For add_replacement/add_both, `from` and "
        "`to` may be phrases. Keep the minimum safe context when the changed words are ordinary common words; do "
        "not collapse a contextual correction into an overbroad common-word replacement. evidence_ids are required "
        "for every non-skip operation. Replacement operations must include the voice draft event and later "
        "final/typing/send event.",
        object_schema({{"segment_id", string_schema("Episode/segment id.")},
                       {"ops",
                        {{"type", "array"},
                         {"description",
                          "Incremental dictionary operations for this episode. Submit all qualified "
                          "operations in one learn_dictionary call."},
                         {"items", op}}}},
                      {"segment_id", "ops"})};
  }
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    auto args = decode<veziz_avovaz::LearnDictionaryArgs>("learn_dictionary", arguments);
    if (!args) co_return err(args.error());
    auto candidates = dictionary_candidates_of(*args);
    if (!candidates) co_return err(candidates.error());
    // Stays empty when there is nothing to submit. No lock is then taken and no file touched, and
    // the reply has empty lists and the status "skipped".
    DictionarySubmission submitted;
    if (!candidates->empty()) {
      const fs::path data = context->data_dir;
      // The lambda is mutable because it moves the captured list into the submission, which also
      // means it can do its work just once.
      auto result_job = [data, segment = args->segment_id, list = std::move(*candidates)]() mutable {
        return submit_dictionary_candidates(data, segment, std::move(list));
      };
      auto result = co_await run_blocking(std::move(result_job));
      if (!result) co_return err(result.error());
      submitted = std::move(*result);
    }
    json out = json::object();
    out["candidates"] = json::array();
    // Reports the candidates that came back from the submission, not the ones sent in, so the
    // model sees the statuses they ended with.
    for (const auto& c : submitted.candidates) out["candidates"].push_back(candidate_value(c));
    out["memory_writes"] = writes_value(submitted.memory_writes);
    // The order of these assignments does not show in the reply, because nlohmann::json sorts
    // object keys: candidates, memory_writes, status.
    out["status"] = overall_status(submitted.candidates);
    co_return text_tool_result("learn_dictionary", out.dump(2));
  }
};

class LearningReadKnowledgeNoteTool final : public Tool {
 public:
  std::string name() const override { return "read_knowledge_note"; }
  ToolDefinition definition() const override {
    return {name(),
            "progressive loading tool for knowledge learning: read the full body of an EXISTING knowledge note in "
            "memory/knowledge/ by its target_document path from the Knowledge Index location field. Returns "
            "status=found with body/description/matched_title, status=not_found when missing, or "
            "status=rejected_invalid_target for unsafe paths. You MUST use this before update_knowledge_note for any "
            "knowledge note that is clearly related to the episode, because the note body contains the real learning "
            "rules, structure, existing content, and placement guidance.",
            object_schema(
                {{"target_document", string_schema("Knowledge Index location, e.g. memory/knowledge/示例联系人.md.")}},
                {"target_document"})};
  }
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    auto args = decode<veziz_avovaz::ReadKnowledgeNoteArgs>("read_knowledge_note", arguments);
    if (!args) co_return err(args.error());
    const fs::path data = context->data_dir;
    // The target goes to read_knowledge_note_for_learning unchecked by this class. Found, missing
    // and refused targets come back as text with a status, while an error result ends the call.
    auto text_job = [data, target = args->target_document] {
      return veziz_avovaz::read_knowledge_note_for_learning(data, target);
    };
    auto text = co_await run_blocking(std::move(text_job));
    if (!text) co_return err(text.error());
    co_return text_tool_result("read_knowledge_note", std::move(*text));
  }
};

// Turns the arguments into one knowledge-note candidate and leaves the policy described to the
// model, such as the confidence limit and the backup, to update_knowledge_note_apply.
class UpdateKnowledgeNoteTool final : public Tool {
 public:
  std::string name() const override { return "update_knowledge_note"; }
  ToolDefinition definition() const override {
    return {
        name(),
        "Submit a learning update for an EXISTING knowledge note in memory/knowledge/ after reading the full note "
        "body. For append mode, submit a learned Markdown fragment for a new section; when updating an existing "
        "heading, submit the complete merged section that follows the target note's existing body structure and "
        "natural-language learning rules. The backend reads the old body, deduplicates, replaces an existing "
        "same-heading section, appends a new section, or noops. Use replace mode only for an intentional "
        "complete-body rewrite after reading the note. This tool preserves optional description frontmatter, "
        "rewrites knowledge-note frontmatter to the current schema, never changes filenames, and never creates "
        "notes. target_document MUST come from the Knowledge Index location field. The candidate topic MUST align "
        "with the target note title and optional description. voice_input_paste / voice_assistant_paste are voice "
        "drafts; draft-only evidence must not update knowledge notes. Writes only when confidence ≥ 0.72, risk is "
        "low/medium, and evidence/reason are non-empty; replace additionally requires new content length ≥ 50% of "
        "existing length and creates a hidden backup.",
        object_schema(
            {{"segment_id", string_schema("Episode/segment id.")},
             {"target_document", string_schema("Knowledge Index location, e.g. memory/knowledge/示例联系人.md. This "
                                               "is the only write target.")},
             {"matched_title", string_schema("Optional Knowledge Index name for display/audit; must equal the "
                                             "filename stem if provided.")},
             {"mode", enum_schema({"append", "replace"},
                                  "append = submit a learned Markdown fragment for backend "
                                  "policy handling; replace = overwrite body with complete "
                                  "new_content.")},
             {"append_content",
              string_schema("Append-mode learned Markdown fragment. Required for append; omit for replace. When "
                            "updating an existing heading, submit the complete merged section, not only isolated "
                            "new bullets.")},
             {"new_content", string_schema("Replace-mode complete note body, without frontmatter. Required for "
                                           "replace; omit for append.")},
             {"evidence_ids", id_list_schema("证据事件 id 数组，至少 1 个。", "证据事件 id。")},
             {"confidence", {{"type", "number"}, {"description", "置信度 0-1，要求 ≥ 0.72。"}}},
             {"risk", enum_schema({"low", "medium", "high"}, "low / medium 可写；high 会被拒。")},
             {"reason", string_schema("必填：候选主题与目标笔记 title 以及可选 description 主题的明确关联。")}},
            {"segment_id", "target_document", "mode", "evidence_ids", "confidence", "risk", "reason"})};
  }
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    auto args = decode<veziz_avovaz::UpdateKnowledgeNoteArgs>("update_knowledge_note", arguments);
    if (!args) co_return err(args.error());
    const auto& a = *args;
    VezizAvovazLearningCandidate c;
    c.type = "knowledge_note";
    c.evidence_ids = a.evidence_ids;
    // The candidate has no field of its own for the mode, so it travels in `claim`: "append" or
    // "replace".
    c.claim = a.mode;
    c.episode_id = a.segment_id;
    c.source_role = std::string(veziz_avovaz::kLearningAgentRole);
    c.risk = a.risk;
    c.reason = a.reason;
    c.target_document = a.target_document;
    // The matched title becomes the candidate's title, which knowledge_candidate_key uses when
    // there is no section title.
    c.title = a.matched_title;
    c.confidence = a.confidence;
    // Content is taken only from the field that belongs to the mode, and only when the other field
    // is absent. "replace" with both fields given, or a mode that is neither word, leaves
    // `new_content` unset.
    if (a.mode == "replace" && !a.append_content)
      c.new_content = a.new_content;
    else if (a.mode == "append" && !a.new_content)
      c.new_content = a.append_content;
    const fs::path data = context->data_dir;
    auto update_job = [data, segment = a.segment_id, c] {
      return veziz_avovaz::update_knowledge_note_apply(data, segment, c);
    };
    auto update = co_await run_blocking(std::move(update_job));
    if (!update) co_return err(update.error());
    // The reply is built from the candidate that the update returned, which may differ from the
    // one submitted.
    const auto& done = update->candidate;
    // Writes null for an absent value, so the reply has the same keys whatever the outcome.
    auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    json out = json::object();
    out["title"] = or_null(done.title);
    out["status"] = done.status;
    out["reason"] = or_null(done.reason);
    out["target_document"] = or_null(done.target_document);
    out["backup_path"] = or_null(done.backup_path);
    out["memory_writes"] = writes_value(update->memory_writes);
    co_return text_tool_result("update_knowledge_note", out.dump(2));
  }
};

}  // namespace

Result<DictionarySubmission> submit_dictionary_candidates(const fs::path& data_dir, std::string_view segment_id,
                                                          std::vector<VezizAvovazLearningCandidate> candidates) {
  // Type and episode are set here for every candidate, so callers cannot file one under another
  // segment or as another kind.
  for (auto& c : candidates) {
    c.type = "dictionary";
    c.episode_id = std::string(segment_id);
  }
  // The dictionary's read-modify-write holds the memory-learning lock inside
  // learn_dictionary_apply; the candidates file's holds it here, so
  // overlapping calls drop neither entries nor candidates.
  auto writes = veziz_avovaz::learn_dictionary_apply(data_dir, candidates);
  // The dictionary step comes first, and its error returns before the candidates file or the
  // history is touched.
  if (!writes) return err(writes.error());
  {
    // Held from the load to the save. The enclosing block ends the hold before the history is
    // recorded, so the lock is not kept longer than the file needs it.
    DOVIZE_TRY_ASSIGN(auto hold, memory::hold_learning_memory_write(data_dir));
    const std::string file_id = veziz_avovaz::learning_file_id(segment_id);
    auto stored = veziz_avovaz::load_candidates(veziz_avovaz::candidates_path(data_dir, file_id));
    if (!stored) return err(stored.error());
    // New candidates go after the stored ones, which keeps the file in order of arrival. They are
    // copied and not moved, because the history loop and the return value still need them.
    stored->insert(stored->end(), candidates.begin(), candidates.end());
    if (auto st = veziz_avovaz::save_candidates(data_dir, file_id, std::move(*stored)); !st) return err(st.error());
  }
  for (const auto& c : candidates) veziz_avovaz::record_candidate_learning_history(data_dir, c);
  // The list is moved out last, after the loop above has read it.
  return DictionarySubmission{std::move(candidates), std::move(*writes)};
}

// The reader is moved into the tool, which keeps it for its whole life; the other factories need
// no state.
std::shared_ptr<const Tool> make_read_episode_tool(LearningEpisodeReader reader) {
  return std::make_shared<ReadEpisodeTool>(std::move(reader));
}
std::shared_ptr<const Tool> make_read_memory_document_tool() { return std::make_shared<ReadMemoryDocumentTool>(); }
std::shared_ptr<const Tool> make_write_episode_summary_tool() { return std::make_shared<WriteEpisodeSummaryTool>(); }
std::shared_ptr<const Tool> make_learn_dictionary_tool() { return std::make_shared<LearnDictionaryTool>(); }
std::shared_ptr<const Tool> make_learning_read_knowledge_note_tool() {
  return std::make_shared<LearningReadKnowledgeNoteTool>();
}
std::shared_ptr<const Tool> make_update_knowledge_note_tool() { return std::make_shared<UpdateKnowledgeNoteTool>(); }

// The names are views of string literals, so they stay valid for the whole program. They must
// equal what each tool's name() returns, and they stand in the order of registration below.
const std::vector<std::string_view>& learning_agent_tool_names() {
  static const std::vector<std::string_view> names = {"read_episode",          "read_memory_document",
                                                      "write_episode_summary", "learn_dictionary",
                                                      "read_knowledge_note",   "update_knowledge_note"};
  return names;
}

// Builds a new registry on each call, so runs do not share one. A tool added here also needs its
// name in learning_agent_tool_names, or the two lists drift apart.
std::shared_ptr<ToolRegistry> build_learning_agent_registry(LearningEpisodeReader reader, const Clock& clock) {
  auto registry = std::make_shared<ToolRegistry>(clock);
  registry->register_tool(make_read_episode_tool(std::move(reader)));
  registry->register_tool(make_read_memory_document_tool());
  registry->register_tool(make_write_episode_summary_tool());
  registry->register_tool(make_learn_dictionary_tool());
  registry->register_tool(make_learning_read_knowledge_note_tool());
  registry->register_tool(make_update_knowledge_note_tool());
  return registry;
}

}  // namespace dovize::veziz_avovaz
