/*
 * Turns raw error texts, often Chinese or wrapped in other words, into sentences for the user.
 * classify does the main work: text without Chinese characters passes through trimmed, a sentence
 * naming an address is lifted out whole, and the rest is matched against an ordered keyword table.
 * localize_if_cjk has a second table for English text. The builders of the address sentences and
 * their finder, named_failure_in, share the same constants, so the wording can be changed only in
 * one place.
 */
#include "core/error_text.hpp"

#include "core/utf8_lead.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace dovize {

namespace {

// `begin` and `end` are byte offsets into the decoded text, end excluded, so a caller can cut the
// original bytes.
struct CodePoint {
  char32_t cp;
  size_t begin;
  size_t end;
};

// Lenient UTF-8 decoding: a malformed byte counts as one U+FFFD.
std::vector<CodePoint> decode(std::string_view s) {
  std::vector<CodePoint> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = unicode::utf8_lead_length(b);
    char32_t cp = 0xFFFD;
    if (len == 0 || i + len > s.size()) {
      len = 1;
    } else {
      // The lead byte keeps its low bits and each later byte adds six: E7 99 BB goes 0x7, 0x1D9,
      // 0x767B.
      cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        // Only the lead byte is given up, so the byte that broke the sequence is decoded on its
        // own: E7 followed by "A" gives U+FFFD and then "A".
        if ((c >> 6) != 0x2) {
          cp = 0xFFFD;
          len = 1;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    out.push_back({cp, i, i + len});
    i += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The root locale keeps "I" lowering to "i" whatever language the system runs in; the folded
// keywords rely on that.
std::string lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// `exact` is looked for in the text as it came, `folded` in its lower-cased copy, so a folded
// keyword must itself be in lower case or it never matches.
struct KeywordClass {
  std::vector<std::string_view> exact;
  std::vector<std::string_view> folded;
  std::string_view text;
};

// The first class with a hit wins, so the order is part of the meaning: "连接超时" holds a keyword of
// both the timeout and the connection class and is reported as a timeout.
const std::vector<KeywordClass>& classes() {
  // A refusal of the proxy's credentials or of a vendor's API key names what
  // was refused; it comes before the sign-in class, whose "auth" would
  // otherwise take "authentication" and "Unauthorized".
  static const std::vector<KeywordClass> k = {
      {{}, {"proxy refused the user name and password"}, kProxyCredentialsRefusedText},
      {{}, {"refused the api key"}, kApiKeyRefusedText},
      {{"登录"}, {"auth"}, kSignInText},
      {{"API Key", "api key", "请先配置", "未配置", "密钥"}, {}, "API key or credentials are not configured correctly"},
      {{"超时"}, {"timeout", "timed out"}, "Request timed out. Check your network and try again"},
      {{"额度", "积分"}, {"quota", "rate limit"}, "Usage limit reached. Check your usage or plan"},
      {{"权限", "拒绝", "鉴权", "认证"},
       {"forbidden", "permission"},
       "Permission denied. Check your credentials and access"},
      {{"网络", "连接", "域名", "代理"},
       {"websocket", "connect", "dns", "proxy"},
       "Connection failed. Check your network and try again"},
      {{"未返回有效文本", "没有收到有效音频", "重新录音"}, {}, "No valid speech was recognized. Please try again"},
      {{"发送"}, {}, "Failed to send data. Please try again"},
      {{"解析", "JSON", "响应", "格式"}, {}, "Failed to read the server response. Please try again"},
      {{"模型"}, {}, "Model configuration is invalid. Check the model settings"},
  };
  return k;
}

std::string classify(std::string_view error, std::string_view fallback) {
  std::string trimmed = trim_unicode(error);
  if (trimmed.empty()) return std::string(fallback);
  if (!contains_cjk(trimmed)) return trimmed;
  // The prefix is taken off, the rest classified by itself and the prefix put back, so callers can
  // still recognise it. With nothing after it the rest becomes the fallback.
  if (std::string_view(trimmed).starts_with(kAuthExpiredPrefix)) {
    auto rest = classify(std::string_view(trimmed).substr(kAuthExpiredPrefix.size()), fallback);
    return trim_unicode(std::string(kAuthExpiredPrefix) + " " + rest);
  }
  // Must come before the table: "Could not connect to" contains "connect", and the general
  // connection sentence would take the place of the one that names the address.
  if (auto named = named_failure_in(trimmed)) return std::move(*named);
  std::string folded = lower(trimmed);
  for (const auto& c : classes()) {
    for (auto k : c.exact)
      if (has(trimmed, k)) return std::string(c.text);
    for (auto k : c.folded)
      if (has(folded, k)) return std::string(c.text);
  }
  return std::string(fallback);
}

// Only the template's first "{}" is filled; one inside the value stays as it is, and a template
// without any comes back unchanged.
std::string replace_first(std::string_view tmpl, std::string_view value) {
  std::string out(tmpl);
  auto pos = out.find("{}");
  if (pos != std::string::npos) out.replace(pos, 2, value);
  return out;
}

constexpr std::string_view kCouldNotConnectHead = "Could not connect to ";
constexpr std::string_view kCouldNotConnectTail = ". Is the service running, and reachable from here?";
constexpr std::string_view kNoAnswerTail = " did not answer in time. Check your network and try again";

// A character of an address as the sentences write it: a host name, an IPv4
// address or a bracketed IPv6 one, and a port.
bool is_address_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
}

}  // namespace

std::string could_not_connect_text(std::string_view address) {
  return std::string(kCouldNotConnectHead) + std::string(address) + std::string(kCouldNotConnectTail);
}

std::string no_answer_in_time_text(std::string_view address) {
  return std::string(address) + std::string(kNoAnswerTail);
}

// Looks for both sentences and returns the one that starts first, rebuilt from its address alone,
// so the words wrapped around it fall away. A sentence with an empty address does not count.
std::optional<std::string> named_failure_in(std::string_view text) {
  std::optional<std::pair<size_t, std::string>> first;  // where it starts, and the sentence
  for (size_t from = 0; (from = text.find(kCouldNotConnectHead, from)) != std::string_view::npos; ++from) {
    const size_t begin = from + kCouldNotConnectHead.size();
    size_t end = begin;
    // A full stop may be part of an address and also begins the tail, so the tail is tested at
    // each step; otherwise "host:80. Is the service" would lose its stop to the address.
    while (end < text.size() && is_address_char(text[end]) && !text.substr(end).starts_with(kCouldNotConnectTail))
      ++end;
    if (end > begin && text.substr(end).starts_with(kCouldNotConnectTail)) {
      first.emplace(from, could_not_connect_text(text.substr(begin, end - begin)));
      break;
    }
  }
  if (size_t tail = text.find(kNoAnswerTail); tail != std::string_view::npos) {
    // Here the address stands before the fixed words, so it is read backwards, up to the first
    // byte that cannot belong to one, such as a space or a byte of a Chinese character.
    size_t begin = tail;
    while (begin > 0 && is_address_char(text[begin - 1])) --begin;
    // A colon that ended the wrapper's own words ("failed:host:port") is not the address's.
    while (begin < tail && text[begin] == ':') ++begin;
    if (begin < tail && (!first || begin < first->first))
      first.emplace(begin, no_answer_in_time_text(text.substr(begin, tail - begin)));
  }
  if (!first) return std::nullopt;
  return std::move(first->second);
}

bool contains_cjk(std::string_view text) {
  for (const auto& c : decode(text)) {
    char32_t p = c.cp;
    // Ideographs only: kana and full-width punctuation do not count, nor does the U+FFFD of a
    // malformed byte.
    if ((p >= 0x3400 && p <= 0x4DBF) || (p >= 0x4E00 && p <= 0x9FFF) || (p >= 0xF900 && p <= 0xFAFF)) return true;
  }
  return false;
}

std::string trim_unicode(std::string_view text) {
  auto cps = decode(text);
  size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b].cp)) ++b;
  while (e > b && is_white_space(cps[e - 1].cp)) --e;
  if (b == e) return {};
  // Cut by byte offsets: an ideographic space (three bytes) before "ok" gives bytes 3 to 5.
  // Malformed bytes inside are kept as they were.
  return std::string(text.substr(cps[b].begin, cps[e - 1].end - cps[b].begin));
}

std::string localize_error_message(std::string_view error, std::string_view fallback) {
  return classify(error, fallback);
}

std::string localize_error_message_of(std::string&& error, std::string_view fallback) {
  // The caller's string is moved from and must not be read afterwards.
  std::string owned = std::move(error);
  return classify(owned, fallback);
}

std::string localize_asr_error(std::string_view error) { return classify(error, kAsrFallback); }

std::string localize_if_cjk(std::string_view error) {
  if (contains_cjk(error)) return localize_error_message(error, kAsrFallback);
  // Returned with its wrapping words, and before the table: a port such as 10053 in the address
  // would otherwise match the row for broken connections.
  if (named_failure_in(error)) return std::string(error);
  struct Row {
    std::vector<std::string_view> keys;
    std::string_view text;
  };
  // Matched with case as written, first row first, and anywhere in the text; a text with both
  // "timeout" and "401" is reported as a timeout.
  static const std::array<Row, 8> rows = {{
      {{"Internal server error"}, "Server error. Please try again later"},
      {{"timeout", "Timeout"}, "Connection timed out. Check your network"},
      {{"Unauthorized", "401"}, "Invalid API key"},
      {{"403"}, "Permission denied"},
      {{"connection refused", "Connection refused"}, "Could not connect to the server"},
      {{"DNS", "resolve"}, "DNS resolution failed. Check your network"},
      {{"10053", "10054", "connection aborted", "Connection reset"},
       "Connection interrupted. Check your network and try again"},
      {{"UTF-8 encoding error"}, "Authentication failed. Check your App ID and access token"},
  }};
  for (const auto& r : rows)
    for (auto k : r.keys)
      if (has(error, k)) return std::string(r.text);
  return std::string(error);
}

std::string api_key_refused_text(std::string_view service_said) {
  if (service_said.empty()) return std::string(kApiKeyRefusedText);
  // Keeps the words "refused the API key", by which the keyword table knows this sentence again
  // when it arrives inside a Chinese text.
  return "The service refused the API key (" + std::string(service_said) + "). Check the API key";
}

// The unnamed first argument plays no part in the result.
std::string error_to_string(std::string_view, std::string_view en_template, std::string_view value) {
  return replace_first(en_template, value);
}

std::string error_to_string(std::string_view, std::string_view en_template, uint64_t value) {
  return replace_first(en_template, std::to_string(value));
}

std::string status_error_to_string(std::string_view en_template, uint16_t status) {
  return replace_first(en_template, std::to_string(status));
}

}  // namespace dovize
