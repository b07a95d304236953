// Turns error texts of services into the texts the user sees: a text with
// Chinese characters becomes the sentence naming an unreachable service it
// holds, or else one of a few fixed English texts chosen by keyword class
// (or the caller's fallback); other texts pass through. The prefix
// "AUTH_EXPIRED:" survives in front of the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovize {

inline constexpr std::string_view kAuthExpiredPrefix = "AUTH_EXPIRED:";
inline constexpr std::string_view kAsrFallback = "Speech recognition failed. Please try again";
inline constexpr std::string_view kSignInText = "Your sign-in has expired. Please sign in again";
// What a refusal of the proxy's user name and password, or of a vendor's API
// key (an upgrade answered 401), reads as.
inline constexpr std::string_view kProxyCredentialsRefusedText =
    "The proxy refused the user name and password. Check the proxy settings";
inline constexpr std::string_view kApiKeyRefusedText = "The service refused the API key. Check the API key";
// The same with what the service said of it, when it said something:
// "The service refused the API key (<said>). Check the API key".
std::string api_key_refused_text(std::string_view service_said);

// What the user is told of a service that could not be reached, or that did
// not answer within its time limit, naming it by its address (host and
// port, or the host alone where the address gives no port): what happened
// and what to do, in one sentence. The localisers below keep such a
// sentence wherever a text holds it: it says more than any keyword class.
std::string could_not_connect_text(std::string_view address);
std::string no_answer_in_time_text(std::string_view address);
// The first of those sentences in `text` (for a text that wraps one in a
// recogniser's own words), or none.
std::optional<std::string> named_failure_in(std::string_view text);

// True for a code point in U+3400-4DBF, U+4E00-9FFF or U+F900-FAFF.
bool contains_cjk(std::string_view text);
// Removes Unicode White_Space at both ends.
std::string trim_unicode(std::string_view text);

std::string localize_error_message(std::string_view error, std::string_view fallback);
std::string localize_error_message_of(std::string&& error, std::string_view fallback);
std::string localize_asr_error(std::string_view error);
// Recognition errors: Chinese ones through the classifier, English transport
// errors through their own keyword table, anything else unchanged.
std::string localize_if_cjk(std::string_view error);

// The English template with its first "{}" replaced by the value; the
// Chinese twin is accepted and never used.
std::string error_to_string(std::string_view zh_template, std::string_view en_template, std::string_view value);
std::string error_to_string(std::string_view zh_template, std::string_view en_template, uint64_t value);
// One template and an HTTP status, as in "Request failed ({})".
std::string status_error_to_string(std::string_view en_template, uint16_t status);

}  // namespace dovize
