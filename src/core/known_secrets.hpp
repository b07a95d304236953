// The secret values the application holds (API keys, tokens and proxy
// credentials of the settings, the session token), kept current by their
// owners and masked by value wherever text leaves the process or is stored:
// the log sink, error texts for the pages, traces and records. The pattern
// masks ("Bearer ", the key prefixes, sensitive query keys) stay beside it
// for keys the application does not hold itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::secrets {

// The owners of secret values; each one's set is replaced as a whole.
enum class SecretSource { settings, session };

inline constexpr std::string_view kSecretMask = "***";
// Values shorter than this are not masked by value: a short proxy user or a
// placeholder would mask ordinary words and numbers everywhere.
inline constexpr std::size_t kMinSecretBytes = 6;

// Replaces the values of `source`. Blank values and values shorter than
// kMinSecretBytes after trimming are ignored; each value is also known in
// its percent-encoded and JSON-escaped forms.
void set_known_secrets(SecretSource source, const std::vector<std::string>& values);

// Grows by one each time a set of values is replaced: a text masked at one
// generation stays masked the same way until the generation moves on.
std::uint64_t known_secrets_generation();

// True when `text` holds some known value in one of its forms.
bool contains_known_secret(std::string_view text);

// `text` with every occurrence of a known value replaced by `mask`, longer
// values first.
std::string mask_known_secrets(std::string_view text, std::string_view mask = kSecretMask);

// The same for a JSON document: only occurrences inside one string (a value
// or a key) are masked, so numbers and the structure are never touched and
// the document stays valid.
std::string mask_known_secrets_in_json(std::string_view json_text, std::string_view mask = kSecretMask);

}  // namespace dovize::secrets
