/*
 * Creates and deletes temporary hotword vocabularies through the DashScope customization service.
 * Raw terms are first filtered into weighted entries, which go into the create request; the id it
 * returns is what the delete request later needs. Both requests are built by
 * customization_request, and both report transport failures through vocabulary_send_error.
 * fun_asr_discard_vocabulary wraps the deletion for callers that cannot act on a failure. Nothing
 * here remembers an id, so the caller must keep it until the deletion.
 */
#include "asr/cloud/aliyun_fun_asr_vocabulary.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/async_send.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud {

namespace {

// Both levels are optional, so a reply without output or without an id can still be read and is
// then reported as a missing vocabulary_id, apart from a parse failure.
struct VocabularyOutput {
  std::optional<std::string> vocabulary_id;
};
struct VocabularyResponse {
  std::optional<VocabularyOutput> output;
};

const json::Record<VocabularyOutput>& describe_json(json::Tag<VocabularyOutput>) {
  static const json::Record<VocabularyOutput> r{"VocabularyOutput",
                                                json::field("vocabulary_id", &VocabularyOutput::vocabulary_id)};
  return r;
}
const json::Record<VocabularyResponse>& describe_json(json::Tag<VocabularyResponse>) {
  static const json::Record<VocabularyResponse> r{"VocabularyResponse",
                                                  json::field("output", &VocabularyResponse::output)};
  return r;
}

bool all_ascii(std::string_view s) {
  // The loop variable is unsigned because a plain char may be signed, and bytes from 0x80 up would
  // then compare as negative.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Counts the places where a word starts, so runs of white space and blanks at either end add
// nothing: " open  source " gives 2.
std::size_t ascii_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Trailing slashes of the base URL are dropped before the path is added. The body must be finished
// JSON, as it is moved in unchanged.
net::HttpRequest customization_request(const FunAsrVocabularyService& service, const std::string& api_key,
                                       std::string body) {
  net::HttpRequest r;
  r.method = "POST";
  std::string base = service.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  r.url = base + std::string(kFunAsrCustomizationPath);
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
  r.credential_headers = {"Authorization"};
  r.body = std::move(body);
  // A limit of zero or less becomes 1 ms.
  r.timeout = std::max(service.limit, std::chrono::milliseconds(1));
  return r;
}

// A time-out reads as such; any other failure of the client as it is.
Error vocabulary_send_error(const FunAsrVocabularyService& service, std::string client_error) {
  if (net::classify_transport_error(client_error) != net::TransportFailure::timeout)
    return err(std::move(client_error));
  // The text names the configured limit as fractional seconds without trailing zeros: 1500 ms
  // reads "1.5s" and 5000 ms reads "5s".
  const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(service.limit).count();
  return err(fmt::format("Vocabulary request timed out ({:g}s)", secs));
}

}  // namespace

// Keeps the given order, and drops unsuitable terms whole instead of shortening them. Duplicates
// are compared after trimming and with case, so "Qt" and "QT" both stay.
std::vector<FunAsrVocabularyEntry> fun_asr_vocabulary_entries(const std::vector<std::string>& hotwords) {
  constexpr std::size_t kMax = 500;
  std::vector<FunAsrVocabularyEntry> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : hotwords) {
    const std::string_view term = unicode::trim(raw);
    if (term.empty()) continue;
    // A pure ASCII term may have up to 7 words, any other term up to 15 code points. One non-ASCII
    // character moves the whole term to the second rule, so a mixed term is measured by its
    // characters, Latin letters and spaces included.
    if (all_ascii(term) ? ascii_words(term) >= 8 : unicode::code_point_count(term) > 15) continue;
    if (!seen.emplace(term).second) continue;
    out.push_back({std::string(term), 4});
    // The size is tested right after each addition, so the list cannot grow past 500.
    if (out.size() == kMax) {
      log::warn("[AliyunFunASR] truncating hotword vocabulary to {} entries", kMax);
      break;
    }
  }
  return out;
}

std::string fun_asr_create_vocabulary_body(std::string_view model, const std::vector<FunAsrVocabularyEntry>& entries) {
  nlohmann::json vocabulary = nlohmann::json::array();
  for (const auto& e : entries) vocabulary.push_back({{"text", e.text}, {"weight", e.weight}});
  nlohmann::json body = {{"input",
                          {{"action", "create_vocabulary"},
                           {"prefix", "sdict"},
                           {"target_model", std::string(model)},
                           {"vocabulary", std::move(vocabulary)}}},
                         {"model", "speech-biasing"}};
  // Invalid UTF-8 in a hotword is replaced with U+FFFD; otherwise dump would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string fun_asr_delete_vocabulary_body(std::string_view vocabulary_id) {
  nlohmann::json body = {{"input", {{"action", "delete_vocabulary"}, {"vocabulary_id", std::string(vocabulary_id)}}},
                         {"model", "speech-biasing"}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns the new id exactly as the service wrote it, and never a blank one. An empty entry list
// is not caught here and would still be sent, so callers should check for it first.
Task<Result<std::string>> fun_asr_create_vocabulary(FunAsrVocabularyService service, std::string api_key,
                                                    std::string model, std::vector<FunAsrVocabularyEntry> entries) {
  log::info("[AliyunFunASR] creating hotword vocabulary entries={}", entries.size());
  auto request = customization_request(service, api_key, fun_asr_create_vocabulary_body(model, entries));
  auto sent = co_await net::send_async(service.client, std::move(request));
  if (!sent) co_return vocabulary_send_error(service, std::move(sent).take_error().message);
  // Only the status is reported; the body of a failed reply is left out of the error.
  if (sent->status < 200 || sent->status > 299) co_return err("HTTP " + std::to_string(sent->status));
  auto reply = json::from_text<VocabularyResponse>(sent->body);
  if (!reply) co_return err("Failed to parse vocabulary response: " + reply.error());
  // The tests run from the outside in, because each one dereferences the optional checked before
  // it.
  if (!reply->output || !reply->output->vocabulary_id || unicode::is_blank(*reply->output->vocabulary_id))
    co_return err("Vocabulary response missing vocabulary_id");
  co_return std::move(*reply->output->vocabulary_id);
}

Task<Status> fun_asr_delete_vocabulary(FunAsrVocabularyService service, std::string api_key,
                                       std::string vocabulary_id) {
  // With a blank id there is nothing to delete, so this succeeds without sending a request.
  if (unicode::is_blank(vocabulary_id)) co_return Status{};
  auto request = customization_request(service, api_key, fun_asr_delete_vocabulary_body(vocabulary_id));
  auto sent = co_await net::send_async(service.client, std::move(request));
  if (!sent) co_return vocabulary_send_error(service, std::move(sent).take_error().message);
  if (sent->status < 200 || sent->status > 299) co_return err("HTTP " + std::to_string(sent->status));
  co_return Status{};
}

// A failed deletion ends as a warning in the log and the caller is not told. No id means no
// request.
Task<void> fun_asr_discard_vocabulary(FunAsrVocabularyService service, std::string api_key,
                                      std::optional<std::string> vocabulary_id) {
  if (!vocabulary_id) co_return;
  auto deleted = co_await fun_asr_delete_vocabulary(std::move(service), std::move(api_key), std::move(*vocabulary_id));
  if (!deleted)
    log::warn("[AliyunFunASR] failed to cleanup hotword vocabulary: {}", net::sanitize_error_text(deleted.error()));
}

}  // namespace dovize::asr::cloud
