// A temporary DashScope hotword vocabulary for one Fun-ASR session: the
// entries made of the user's terms, its creation and its deletion through
// the customization service.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

inline constexpr std::string_view kDashScopeApiBase = "https://dashscope.aliyuncs.com";
inline constexpr std::string_view kFunAsrCustomizationPath = "/api/v1/services/audio/asr/customization";

struct FunAsrVocabularyEntry {
  std::string text;
  int weight = 4;
  bool operator==(const FunAsrVocabularyEntry&) const = default;
};

// The entries of the terms: trimmed, ASCII terms of at most 7 words, others
// of at most 15 characters, no repeats, at most 500.
std::vector<FunAsrVocabularyEntry> fun_asr_vocabulary_entries(const std::vector<std::string>& hotwords);

// The request bodies (keys ascending, compact).
std::string fun_asr_create_vocabulary_body(std::string_view model, const std::vector<FunAsrVocabularyEntry>& entries);
std::string fun_asr_delete_vocabulary_body(std::string_view vocabulary_id);

// Where the requests go and through which client.
inline constexpr std::chrono::milliseconds kFunAsrVocabularyLimit{5000};

struct FunAsrVocabularyService {
  net::HttpClient client;
  std::string base_url = std::string(kDashScopeApiBase);
  // The time allowed for one create or delete call, head and body: a
  // stalled service delays neither the start nor the close of a session
  // longer than this.
  std::chrono::milliseconds limit = kFunAsrVocabularyLimit;
};

// The id of the created vocabulary, as received. Past the service's limit
// it fails with "Vocabulary request timed out (<seconds>s)".
Task<Result<std::string>> fun_asr_create_vocabulary(FunAsrVocabularyService service, std::string api_key,
                                                    std::string model, std::vector<FunAsrVocabularyEntry> entries);
// A blank id sends nothing.
Task<Status> fun_asr_delete_vocabulary(FunAsrVocabularyService service, std::string api_key, std::string vocabulary_id);
// Deletes a vocabulary created while connecting; a failure is only logged.
Task<void> fun_asr_discard_vocabulary(FunAsrVocabularyService service, std::string api_key,
                                      std::optional<std::string> vocabulary_id);

}  // namespace dovize::asr::cloud
