// Pages embedded in the program: every built file of web/ compressed with
// Brotli under its path ("/index.html", "/assets/overlay-B2f0NIlD.js").
// The GTK shell answers its page scheme through an AssetSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace dovize::webui {

struct EmbeddedFile {
  std::string_view key;      // "/index.html"
  const std::uint8_t* data;  // Brotli stream
  std::size_t compressed_size;
  std::size_t size;  // bytes once decompressed
};

// The table linked into the program, sorted by key.
std::span<const EmbeddedFile> embedded_files();
// "'sha256-<base64>'" of every script of the table, by file name without
// regard to case.
std::span<const std::string_view> script_hashes();

struct Asset {
  std::string key;           // the table key that answered, e.g. "/index.html"
  std::string content_type;  // MIME type, e.g. "text/html"
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::string_view kAssetNotFound = "asset not found";

// What the shell asks for every request of its page scheme.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `request_path` is the path of the request URI ("/", "/overlay",
  // "/assets/a-1.js"); query and fragment, if passed, are ignored. Fails
  // with "asset not found" when nothing answers.
  virtual Result<Asset> get(std::string_view request_path) const = 0;
};

// Serves a table of compressed files with the page lookup rules.
class TableAssetSource final : public AssetSource {
 public:
  explicit TableAssetSource(std::span<const EmbeddedFile> files);
  Result<Asset> get(std::string_view request_path) const override;
  // The decompressed bytes of one key; nothing when the key is absent or
  // its stream does not decompress to the recorded size.
  std::optional<std::vector<std::uint8_t>> read(std::string_view key) const;

 private:
  std::span<const EmbeddedFile> files_;
};

// The source over the table linked into the program.
const AssetSource& embedded_assets();

// Decompresses one Brotli stream; nothing on a damaged stream or when
// `expected_size` is given and differs.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> packed,
                                                           std::optional<std::size_t> expected_size = std::nullopt);

// The keys tried for a request path, in order: the path itself, path +
// ".html", path + "/index.html", "/index.html" (duplicates removed).
std::vector<std::string> candidate_keys(std::string_view request_path);

// MIME type by file extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view key);

}  // namespace dovize::webui
