/*
 * Answers page requests from a table of Brotli-compressed files held in memory. A request path
 * becomes an ordered list of keys, each is looked up by binary search, and the first one whose
 * stream unpacks to its recorded size supplies the bytes, with the MIME type taken from that key's
 * extension. The index page is among the keys of every request, so an unknown path gets that page
 * rather than an error. Nothing is cached: each read decompresses again.
 */
#include "webui/embedded_pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/form_encoding.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::webui {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> packed,
                                                           std::optional<std::size_t> expected_size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(packed.size());
  const std::uint8_t* next_in = packed.data();
  std::size_t avail_in = packed.size();
  std::array<std::uint8_t, 64 * 1024> chunk{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass fills at most one 64 KiB chunk. A truncated stream leaves the loop asking for more
  // input, which counts as failure below because all the input was given at once.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    // Stopping here keeps a wrong stream from growing the buffer more than one chunk past the
    // expected size.
    if (expected_size && out.size() > *expected_size) {
      result = BROTLI_DECODER_RESULT_ERROR;
    }
  }
  // Bytes left over after the end of the stream also count as damage.
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  if (expected_size && out.size() != *expected_size) return std::nullopt;
  return out;
}

namespace {

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return unicode::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::vector<std::string> candidate_keys(std::string_view request_path) {
  // Query and fragment are cut before decoding, so an encoded question mark stays part of the
  // name.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = percent_decode(path);

  std::string key;
  std::size_t start = 0;
  // Empty and "." segments are dropped: "/a//./b/" becomes "/a/b", and "/" leaves the key empty.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view part(decoded.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }

  std::vector<std::string> keys;
  auto add = [&](std::string k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  };
  if (key.empty()) {
    add("/index.html");
  } else {
    add(key);
    add(key + ".html");
    add(key + "/index.html");
  }
  add("/index.html");
  return keys;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},       {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},       {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},    {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},        {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  // The dot belongs to the suffix, so "x.mjs" is not taken for ".js".
  for (const auto& [ext, type] : kTypes) {
    if (ends_with_ci(key, ext)) return type;
  }
  return "application/octet-stream";
}

TableAssetSource::TableAssetSource(std::span<const EmbeddedFile> files) : files_(files) {}

std::optional<std::vector<std::uint8_t>> TableAssetSource::read(std::string_view key) const {
  // Binary search relies on the table being sorted by key; in an unsorted one, present keys could
  // be missed.
  auto it = std::lower_bound(files_.begin(), files_.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == files_.end() || it->key != key) return std::nullopt;
  return brotli_decompress(std::span<const std::uint8_t>(it->data, it->compressed_size), it->size);
}

Result<Asset> TableAssetSource::get(std::string_view request_path) const {
  for (const std::string& key : candidate_keys(request_path)) {
    // An entry that fails to decompress is treated like an absent one, and the next candidate is
    // tried.
    if (auto bytes = read(key)) {
      return Asset{key, std::string(content_type_for(key)), std::move(*bytes)};
    }
    log::debug("[Assets] no asset {} for request {}", key, request_path);
  }
  log::error("[Assets] asset not found: {}", request_path);
  return err(std::string(kAssetNotFound));
}

const AssetSource& embedded_assets() {
  static const TableAssetSource source(embedded_files());
  return source;
}

}  // namespace dovize::webui
