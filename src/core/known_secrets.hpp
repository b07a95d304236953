// The secret values the application holds (API keys, tokens and proxy
// credentials of the settings, the session token), kept current by their
// owners and masked by value wherever text leaves the process or is stored:
// the log sink, error texts for the pages, traces and records. The pattern
// masks ("Bearer ", the key prefixes, sensitive query keys) stay beside it
// for keys the application does not hold itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::secrets {

// The owners of secret values; each one's set is replaced as a whole.
// `request` holds values a caller brings along for its own work (a
// development tool's request file).
enum class SecretSource { settings, session, request };

inline constexpr std::string_view kSecretMask = "***";
// Values shorter than this are not masked by value: a short proxy user or a
// placeholder would mask ordinary words and numbers everywhere.
inline constexpr std::size_t kMinSecretBytes = 6;
// A part of a value this long or longer is masked as the value is: a peer
// may echo a key with its beginning or its end cut off.
inline constexpr std::size_t kMinSecretPart = 24;

// Replaces the values of `source`. Blank values and values shorter than
// kMinSecretBytes after trimming are ignored; each value is also known in
// its percent-encoded and JSON-escaped forms, and in base64 (standard and
// URL-safe alphabets) wherever it starts within the encoded bytes, as in a
// basic credential "user:value": a base64 match masks the whole base64 run
// around it.
//
// Every search also reads through JSON escapes (`\u0073\u006b...`, `\/`),
// up to two levels deep, and through percent triplets (`%2D`, `%2d`, any
// or all of a value's bytes so written) at each of those levels, and masks
// the encoded spelling in place; a text without a backslash or a `%` is
// read once.
void set_known_secrets(SecretSource source, const std::vector<std::string>& values);

// Grows by one each time a set of values is replaced: a text masked at one
// generation stays masked the same way until the generation moves on.
std::uint64_t known_secrets_generation();

// True when `text` holds some known value in one of its forms.
bool contains_known_secret(std::string_view text);

// The length of the longest end of `text` that is the beginning of a known
// value in one of its forms (0 when none): a text that is still growing
// holds that much back until it shows whether the value follows.
std::size_t known_secret_start_at_end(std::string_view text);

// `text` with every occurrence of a known value replaced by `mask`, longer
// values first, and every run of kMinSecretPart bytes or more of a value's
// plain spelling (in any of the decodings read through) as well.
std::string mask_known_secrets(std::string_view text, std::string_view mask = kSecretMask);

// The same for a JSON document: only occurrences inside one string (a value
// or a key) are masked, so numbers and the structure are never touched and
// the document stays valid.
std::string mask_known_secrets_in_json(std::string_view json_text, std::string_view mask = kSecretMask);

// The growing text of a streamed reply, shown each time it grows: an end
// that could be the beginning of a known value is held back until the text
// grows past it (a whole value is masked where the text leaves the process),
// so a value split across two pieces never shows its beginning.
class SecretTailHold {
 public:
  // What to show of the whole text so far; nothing when that adds nothing
  // to what was shown last.
  std::optional<std::string_view> shown(std::string_view text);
  // At the end of the stream: the whole text when part of it was held back.
  std::optional<std::string_view> rest(std::string_view text);
  bool showed_any() const { return shown_size_.has_value(); }

 private:
  std::optional<std::size_t> shown_size_;
};

}  // namespace dovize::secrets
