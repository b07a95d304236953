/*
 * The two tools meet in the run's attachment ledger: reading a note registers references there,
 * and inspecting an image looks one up, so a reference works only after a read filled the same
 * ledger. File access runs as guarded jobs on the blocking pool, while the ledger's mutex is taken
 * in short lambdas that end before the next suspension. Reading goes from load to second
 * inspection, registration and rendering within the character budget; inspection goes from lookup
 * through cheap checks on the recorded summary to the image read.
 */
#include "agent/tools/knowledge_assets.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/context_tool_support.hpp"
#include "agent/tools/knowledge_image.hpp"
#include "core/base64.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "memory/assets/attachments.hpp"
#include "memory/assets/note_reading.hpp"

namespace dovize::agent {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Returned by both tools when there is no context or the context carries no ledger.
constexpr std::string_view kLedgerUnavailable = "Attachment evidence ledger is unavailable";
// Joins the note's other warnings inside the document, so its length counts towards the budget
// too.
constexpr std::string_view kTruncatedWarning =
    "Knowledge note body was truncated; attachment refs and warnings remain complete.";
// Appended to a shortened body before measuring, so a body that fits does so with the marker
// included.
constexpr std::string_view kTruncationMarker = "\n\n[Knowledge note body truncated to fit the model context.]";

// The steady clock never runs backwards, so the difference is not negative and the cast to
// unsigned keeps its value.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The trimmed text of a string argument; empty when missing, not a string or blank.
std::string text_argument(const json& arguments, const char* name) {
  if (!arguments.is_object()) return {};
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(unicode::trim(it->get_ref<const std::string&>()));
}

// Carries no file path: the stored and resolved paths stay in the ledger entry, and the model
// names an attachment by its reference.
json summary_object(const AttachmentEvidenceSummary& s) {
  return json{{"attachment_ref", s.attachment_ref},
              {"display_name", s.display_name},
              {"kind", s.kind},
              {"media_type", s.media_type},
              {"size_bytes", s.size_bytes}};
}

// A purely textual test that never touches the disk. Blank paths, absolute paths and paths with a
// component equal to ".." are unsafe: "./assets/a.png" passes, "assets/../a.png" fails at its
// second component, and "a..b" passes because whole components are compared.
bool unsafe_relative_path(std::string_view path) {
  const std::string_view p = unicode::trim(path);
  if (p.empty() || p.front() == '/') return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    if (p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    // After a trailing slash this equals the length, where substr still yields an empty view
    // instead of throwing.
    start = slash + 1;
  }
}

// The job for the blocking pool; an exception escaping it becomes
// `join_text` followed by its message.
template <class T, class F>
auto guarded_job(F job, std::string join_text) {
  // Job and text are moved into the returned callable, so it depends on nothing in the caller's
  // scope. An error that the job returns as a Result passes through without the prefix; only
  // exceptions receive it.
  return [job = std::move(job), join_text = std::move(join_text)]() -> Result<T> {
    try {
      return job();
    } catch (const std::exception& e) {
      return err(join_text + e.what());
    } catch (...) {
      return err(join_text + "unknown error");
    }
  };
}

// Holds no state of its own; what one call leaves for later calls goes into the context's ledger.
class ReadKnowledgeNoteTool final : public Tool {
 public:
  std::string name() const override { return "read_knowledge_note"; }

  ToolDefinition definition() const override {
    ToolParameterSchema schema = object_schema(
        {{"location", json_schema_string_type("Knowledge-note location exactly as listed in the knowledge index, for "
                                              "example memory/knowledge/faq.md")}},
        {"location"});
    return {name(),
            "Read one FAQ knowledge note and discover its sendable attachments. Returns opaque attachment_ref values; "
            "use only those refs with inspect_knowledge_asset or respond(mode='reply_bundle').",
            tool_definition_json(schema)};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    const auto start = std::chrono::steady_clock::now();
    const std::string location = text_argument(arguments, "location");
    if (location.empty()) co_return err("read_knowledge_note requires location");
    // A null context is tolerated here and yields an empty path. The ledger check further down
    // ends such a call before the context is dereferenced.
    const fs::path data = context ? context->data_dir : fs::path();

    auto read_job = guarded_job<memory::KnowledgeNoteRead>(
        [data, location] { return memory::load_knowledge_note_with_attachments(data, location); },
        "Failed to join knowledge-note read: ");
    auto note = co_await run_blocking(std::move(read_job));
    if (!note.ok()) co_return err(note.error());

    // Only the attachments are moved out; the note's location, content and warnings are still
    // needed below.
    std::vector<memory::KnowledgeAsset> kept = std::move(note->attachments);
    // The comparison guards an unsigned subtraction: 40 attachments give 8 omitted, while 5 give 0
    // rather than a huge wrapped number. The resize then keeps the first ones in the note's order.
    const std::size_t omitted = kept.size() > kMaxAttachmentRefsPerRead ? kept.size() - kMaxAttachmentRefsPerRead : 0;
    kept.resize(std::min(kept.size(), kMaxAttachmentRefsPerRead));

    // Checked once more right before the references are handed out.
    auto check_job = guarded_job<std::vector<ValidatedAttachment>>(
        [data, kept]() -> Result<std::vector<ValidatedAttachment>> {
          std::vector<ValidatedAttachment> out;
          for (const memory::KnowledgeAsset& asset : kept) {
            // One attachment that fails inspection fails the whole read, before anything has been
            // registered.
            DOVIZE_TRY_ASSIGN(auto fresh, memory::inspect_knowledge_attachment(data, asset.relative_path));
            // Path, name, type and size come from this second inspection, not from the values
            // found when the note was loaded.
            out.push_back(ValidatedAttachment{
                fresh.asset.relative_path, fresh.path, fresh.asset.display_name, fresh.asset.mime_type,
                std::string(memory::attachment_kind_name(fresh.asset.kind)), fresh.asset.size_bytes});
          }
          return out;
        },
        "Failed to join knowledge-attachment validation: ");
    auto validated = co_await run_blocking(std::move(check_job));
    if (!validated.ok()) co_return err(validated.error());

    if (!context || !context->attachment_evidence_ledger) co_return err(std::string(kLedgerUnavailable));
    // The lambda bounds the lock's lifetime. A mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another one, so no co_await may move inside.
    Result<std::vector<AttachmentEvidenceSummary>> summaries = [&] {
      SharedAttachmentLedger& ledger = *context->attachment_evidence_ledger;
      std::lock_guard lock(ledger.mutex);
      return register_attachment_refs(ledger.entries, *validated);
    }();
    if (!summaries.ok()) co_return err(summaries.error());

    std::vector<std::string> warnings = std::move(note->warnings);
    if (omitted > 0)
      warnings.push_back("Only the first " + std::to_string(kMaxAttachmentRefsPerRead) +
                         " attachments received sendable refs; " + std::to_string(omitted) +
                         " additional attachment(s) were omitted.");
    // Registration has to come first, because the rendered text contains the new references. If
    // rendering fails, the entries already added remain in the ledger.
    auto rendered = render_knowledge_note(note->location, note->content, *summaries, std::move(warnings),
                                          context->read_file_max_output_chars);
    if (!rendered.ok()) co_return err(rendered.error());
    ToolResult result;
    result.title = "Knowledge FAQ";
    result.output = std::move(rendered->output);
    result.preview = "FAQ with " + std::to_string(summaries->size()) + " attachment(s)";
    result.extra = json{{std::string(kAttachmentCountKey), summaries->size()}};
    // Tells only whether the body was cut; omitted attachments show up as a warning instead.
    result.truncated = rendered->truncated;
    result.duration_ms = elapsed_ms(start);
    co_return result;
  }
};

// Refuses as early as it can: argument, ledger, reference, kind and recorded size are all checked
// before a job is queued.
class InspectKnowledgeAssetTool final : public Tool {
 public:
  std::string name() const override { return "inspect_knowledge_asset"; }

  ToolDefinition definition() const override {
    ToolParameterSchema schema =
        object_schema({{"attachment_ref",
                        json_schema_string_type("Opaque attachment_ref returned by read_knowledge_note in this run")}},
                      {"attachment_ref"});
    return {name(),
            "Inspect a previously discovered FAQ image only when its visual contents are needed. Sending a known "
            "attachment does not require inspection.",
            tool_definition_json(schema)};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    const auto start = std::chrono::steady_clock::now();
    const std::string ref = text_argument(arguments, "attachment_ref");
    if (ref.empty()) co_return err("inspect_knowledge_asset requires attachment_ref");
    if (!context || !context->attachment_evidence_ledger) co_return err(std::string(kLedgerUnavailable));
    // The result is a copy, so it stays valid after the lock is released and across the suspension
    // below, whatever other calls do to the ledger.
    Result<AttachmentEvidence> entry = [&] {
      SharedAttachmentLedger& ledger = *context->attachment_evidence_ledger;
      std::lock_guard lock(ledger.mutex);
      return lookup_attachment_ref(ledger.entries, ref);
    }();
    if (!entry.ok()) co_return err(entry.error());
    const AttachmentEvidenceSummary& summary = entry->summary;
    // Either sign of an image is enough: a kind of "file" with media type "image/png" goes on. The
    // bytes themselves are judged later by read_knowledge_image.
    if (summary.kind != "image" && !summary.media_type.starts_with("image/"))
      co_return err("This version can inspect images only; the attachment can still be sent as a file.");
    // Uses the size recorded at registration to avoid a pointless read; the read applies the same
    // limit to the file as it is then. Exactly the limit is accepted.
    if (summary.size_bytes > kMaxInspectImageBytes)
      co_return err("Image is too large to inspect (" + std::to_string(summary.size_bytes) + " bytes; max " +
                    std::to_string(kMaxInspectImageBytes) + " bytes). It can still be sent as a file.");

    // Passes the relative path rather than the resolved one, so the file is located and inspected
    // again under the data directory.
    auto image_job = guarded_job<KnowledgeImage>(
        [data = context->data_dir, path = entry->stored_path] { return read_knowledge_image(data, path); },
        "Failed to join image inspection: ");
    auto image = co_await run_blocking(std::move(image_job));
    if (!image.ok()) co_return err(image.error());

    std::string output;
    // dump() throws when a string, such as the display name, is not valid UTF-8.
    try {
      output = json{{"attachment_ref", ref},
                    {"display_name", summary.display_name},
                    {"media_type", image->media_type},
                    {"message", "Image attached to this tool result for visual inspection."},
                    {"size_bytes", image->size}}
                   .dump();
    } catch (const json::exception& e) {
      co_return err(std::string("Failed to serialize image metadata: ") + e.what());
    }
    ToolResult result;
    result.title = "Knowledge image";
    result.output = std::move(output);
    result.preview = "Inspect image: " + summary.display_name;
    // The picture travels here, apart from the text output. It is base64 because JSON strings
    // cannot hold arbitrary bytes.
    result.extra = json{
        {"images", json::array({json{{"image_base64", base64_encode(image->bytes)}, {"mime", image->media_type}}})}};
    result.duration_ms = elapsed_ms(start);
    co_return result;
  }
};

}  // namespace

// The UUID's 36 characters lose four hyphens, so a reference is 35 characters long with its
// prefix.
std::string new_attachment_ref() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return "ka_" + id;
}

// References are new on each call, so reading the same note twice gives its attachments two
// references each, and both stay usable.
Result<std::vector<AttachmentEvidenceSummary>> register_attachment_refs(
    AttachmentLedger& ledger, const std::vector<ValidatedAttachment>& attachments) {
  // Checked before the loop, so an oversized list adds nothing to the ledger.
  if (attachments.size() > kMaxAttachmentRefsPerRead)
    return err("Knowledge note has too many attachments: " + std::to_string(attachments.size()) + " (max " +
               std::to_string(kMaxAttachmentRefsPerRead) + ")");
  std::vector<AttachmentEvidenceSummary> out;
  for (const ValidatedAttachment& a : attachments) {
    if (!a.resolved_path.is_absolute()) return err("Resolved knowledge attachment path must be absolute");
    if (unsafe_relative_path(a.relative_path)) return err("Knowledge attachment has an unsafe relative path");
    AttachmentEvidence evidence;
    evidence.summary = {new_attachment_ref(), a.display_name, a.media_type, a.kind, a.size_bytes};
    evidence.stored_path = a.relative_path;
    evidence.file_path = a.resolved_path.string();
    // The summary must be copied out before the next line moves the evidence away.
    out.push_back(evidence.summary);
    ledger.emplace(evidence.summary.attachment_ref, std::move(evidence));
  }
  return out;
}

Result<AttachmentEvidence> lookup_attachment_ref(const AttachmentLedger& ledger, std::string_view ref) {
  const auto it = ledger.find(ref);
  if (it == ledger.end()) return err(std::string(kUnknownAttachmentRef));
  return it->second;
}

// Tries the whole body, then binary-searches the number of code points to keep. The search is
// sound because a longer body never renders shorter. The budget covers the complete JSON text, so
// escapes count: a line break in the body costs two characters.
Result<RenderedKnowledgeNote> render_knowledge_note(std::string_view location, std::string_view markdown,
                                                    const std::vector<AttachmentEvidenceSummary>& attachments,
                                                    std::vector<std::string> warnings, std::size_t budget) {
  json document{{"attachments", json::array()}, {"location", location}, {"markdown", ""}, {"warnings", warnings}};
  for (const auto& a : attachments) document["attachments"].push_back(summary_object(a));
  // Each call overwrites the body in the one shared document, so a warning added between calls
  // appears in all later renderings.
  auto render = [&](std::string body) -> Result<std::string> {
    document["markdown"] = std::move(body);
    try {
      return document.dump();
    } catch (const json::exception& e) {
      return err(std::string("Failed to serialize knowledge note: ") + e.what());
    }
  };
  auto fits = [&](const std::string& text) { return unicode::code_point_count(text) <= budget; };

  DOVIZE_TRY_ASSIGN(auto whole, render(std::string(markdown)));
  if (fits(whole)) return RenderedKnowledgeNote{std::move(whole), false};

  document["warnings"].push_back(kTruncatedWarning);
  // The fallback if no probe fits, not even the marker alone. It is not measured, so references
  // and warnings may take the output past the budget.
  DOVIZE_TRY_ASSIGN(auto best, render(std::string()));
  std::size_t low = 0, high = unicode::code_point_count(markdown);
  // With 10 code points of which 6 fit, n runs 5 (fits), 8 (too long), 6 (fits), 7 (too long);
  // then low is 7, high is 6, and best holds 6.
  while (low <= high) {
    const std::size_t n = low + (high - low) / 2;
    // Cutting by code points never splits a multi-byte character, which would make dump() fail.
    DOVIZE_TRY_ASSIGN(auto probe,
                      render(std::string(unicode::take_code_points(markdown, n)) + std::string(kTruncationMarker)));
    if (fits(probe)) {
      best = std::move(probe);
      low = n + 1;
    } else {
      // high is unsigned, so lowering it from 0 would wrap round and keep the loop running.
      if (n == 0) break;
      high = n - 1;
    }
  }
  return RenderedKnowledgeNote{std::move(best), true};
}

std::shared_ptr<const Tool> make_read_knowledge_note_tool() { return std::make_shared<const ReadKnowledgeNoteTool>(); }
std::shared_ptr<const Tool> make_inspect_knowledge_asset_tool() {
  return std::make_shared<const InspectKnowledgeAssetTool>();
}

}  // namespace dovize::agent
