/*
 * Connects the note editor's attachment commands to the preview, resolver and upload functions.
 * Each handler gets the data folder, runs its work through one shared wrapper that contains
 * exceptions, and returns JSON. An upload spans several commands tied together by an id: begin
 * hands it out, append sends data at an offset, and commit or abort takes the same id to finish.
 */
#include "memory/assets/commands.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "memory/assets/attachments.hpp"
#include "memory/assets/preview.hpp"
#include "memory/assets/uploads.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace dovize::memory {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
using commands::arg::optional;
using commands::arg::required;

namespace {

// The file work of one command as one job: a job that does not come to an
// answer (it throws) is logged with its error and answered with a fixed text.
template <class F>
Result<Json> file_job(std::string_view failed_line, std::string_view answer, F&& job) {
  // An error that the job returns passes through unchanged; only an exception is replaced by the
  // fixed answer, with its details going to the log. The job runs before this function returns,
  // which is why the handlers' lambdas can capture locals by reference.
  try {
    return job();
  } catch (const std::exception& e) {
    log::error("{}{}", failed_line, e.what());
  } catch (...) {
    log::error("{}{}", failed_line, "unknown error");
  }
  return err(std::string(answer));
}

// The folder lookup stands outside the job, so its error reaches the caller as it is.
Result<Json> preview(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return file_job("[KnowledgeAsset] Preview task failed: ",
                  "Failed to preview the attachment. Reopen it and try again.", [&]() -> Result<Json> {
                    DOVIZE_TRY_ASSIGN(auto url, preview_attachment_data_url(data, c.str("assetPath")));
                    return Json(std::move(url.data_url));
                  });
}

// Answers true or false for a reference that could be checked, and an error for one that was
// refused.
Result<Json> exists(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return file_job("[KnowledgeAsset] Existence check task failed: ",
                  "Failed to check the attachment. Reopen it and try again.", [&]() -> Result<Json> {
                    auto resolved = resolve_knowledge_attachment(data, c.str("assetPath"));
                    if (!resolved.ok()) {
                      // The resolver's exact reason is only logged; the caller gets a general
                      // text.
                      log::warn("[KnowledgeAsset] Existence check rejected: {}", resolved.error());
                      return err("Could not verify the attachment. Please add it again.");
                    }
                    // The outer result being ok only means that the lookup worked; the optional
                    // inside it tells whether a file was found.
                    return Json(resolved->has_value());
                  });
}

// An absent argument gives an empty optional and is valid. The match is exact, so "Paste" is an
// error and is not treated as absent.
Result<std::optional<UploadSource>> source_arg(const CommandContext& c) {
  const auto text = c.opt_str("source");
  if (!text) return std::optional<UploadSource>();
  if (*text == "paste") return std::optional<UploadSource>(UploadSource::paste);
  if (*text == "drop") return std::optional<UploadSource>(UploadSource::drop);
  return err(c.invalid_arg("source", "unknown variant `" + *text + "`, expected `paste` or `drop`"));
}

Result<Json> begin_upload(CommandContext& c) {
  // Parsed before the folder lookup and the job, so a bad value is reported as an argument error
  // before any session starts.
  DOVIZE_TRY_ASSIGN(auto source, source_arg(c));
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return file_job(
      "[KnowledgeAsset] Begin upload task failed: ", "Failed to start the attachment import. Please try again.",
      [&]() -> Result<Json> {
        DOVIZE_TRY_ASSIGN(
            auto s, begin_upload_session(data, c.str("fileName"), c.opt_str("mediaType"), c.u64("totalBytes"), source));
        Json out = Json::object();
        // The client needs all three values to go on: the id for later commands, the offset to
        // send next and the largest chunk allowed.
        out["uploadId"] = s.upload_id;
        out["nextOffset"] = s.next_offset;
        out["maxChunkBytes"] = s.max_chunk_bytes;
        return out;
      });
}

Result<Json> append_upload(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return file_job(
      "[KnowledgeAsset] Append upload task failed: ", "The attachment import was interrupted. Please try again.",
      [&]() -> Result<Json> {
        // get_ref borrows the chunk text instead of copying it, as chunks can be long. It throws
        // if the value is not a string, which file_job would turn into the fixed answer.
        DOVIZE_TRY(append_upload_chunk(data, c.str("uploadId"), c.value("chunkBase64").get_ref<const std::string&>(),
                                       c.u64("offset")));
        return Json(nullptr);
      });
}

Result<Json> commit_upload(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return file_job("[KnowledgeAsset] Commit upload task failed: ", "Failed to save the attachment. Please try again.",
                  [&]() -> Result<Json> {
                    DOVIZE_TRY_ASSIGN(auto asset, commit_upload_session(data, c.str("uploadId")));
                    // The record is written by its own JSON description and parsed back into the
                    // command's JSON type, so the keys, such as "displayName", are defined in one
                    // place.
                    return Json::parse(json::to_text(asset));
                  });
}

Result<Json> abort_upload(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return file_job("[KnowledgeAsset] Abort upload task failed: ",
                  "Failed to cancel the attachment import. Please try again.", [&]() -> Result<Json> {
                    DOVIZE_TRY(abort_upload_session(data, c.str("uploadId")));
                    return Json(nullptr);
                  });
}

}  // namespace

// Command and argument names form the interface to the editor. Each argument name must match the
// one its handler reads, and its type must fit the accessor used there.
void register_asset_commands(commands::CommandTable& t) {
  using commands::must;
  must(t.add("get_knowledge_asset_preview_data_url", RunMode::task, {required("assetPath", ArgType::string)}, preview));
  must(t.add("knowledge_asset_exists", RunMode::task, {required("assetPath", ArgType::string)}, exists));
  // The two optional arguments are read with opt_str; the required ones are read directly, without
  // a test for absence.
  must(t.add("begin_knowledge_asset_upload", RunMode::task,
             {required("fileName", ArgType::string), optional("mediaType", ArgType::string),
              required("totalBytes", ArgType::u64), optional("source", ArgType::string)},
             begin_upload));
  must(t.add("append_knowledge_asset_upload_chunk", RunMode::task,
             {required("uploadId", ArgType::string), required("chunkBase64", ArgType::string),
              required("offset", ArgType::u64)},
             append_upload));
  must(t.add("commit_knowledge_asset_upload", RunMode::task, {required("uploadId", ArgType::string)}, commit_upload));
  must(t.add("abort_knowledge_asset_upload", RunMode::task, {required("uploadId", ArgType::string)}, abort_upload));
}

}  // namespace dovize::memory
