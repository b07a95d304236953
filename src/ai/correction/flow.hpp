// The correction of recognised text: one provider call, once more after a
// transport failure with fresh HTTP clients, and the recognised text back
// whenever the answer is filtered, empty or the call fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/correction/provider_call.hpp"
#include "ai/correction/request.hpp"
#include "core/runtime.hpp"

namespace dovize::ai {

struct CorrectionResult {
  std::string text;
  std::optional<config::TokenUsage> usage;
  std::uint64_t elapsed_ms = 0;
};

struct CorrectionOutput {
  std::string text;
  bool succeeded = false;
  std::optional<config::TokenUsage> usage;
};

// A provider request function: the request, the system prompt and an owned
// copy of the text.
using ProviderFunction = std::function<Task<ProviderResult>(const CorrectionRequest&, std::string, std::string)>;

// Installs the request function of a provider (the providers that are not
// part of this build fail with "Correction provider {id} is not available
// in this build" until one is installed). Not for use while corrections run.
void set_correction_provider(CorrectorProvider provider, ProviderFunction function);
// Back to the built-in table.
void reset_correction_providers();

Task<ProviderResult> call_correction_provider(const CorrectionRequest& request, const std::string& text);

Task<Result<CorrectionResult>> run_correction(const CorrectionRequest& request, const std::string& text);
// Never fails: the recognised text with `succeeded` false after an error.
Task<CorrectionOutput> correct_text(const CorrectionRequest& request, const std::string& text);

// Where "auth-expired" goes once the shell is up; empty until then.
void set_auth_expired_sink(std::function<void()> sink);
void notify_auth_expired(std::string_view error_text);

}  // namespace dovize::ai
