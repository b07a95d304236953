// The updater: built per use with its manifest addresses (https only) and
// extra request headers; checks the manifest for a newer release, and
// downloads a release's package into a folder, verifying its minisign
// signature as the bytes arrive. The package is written privately (0600)
// under a temporary name and renamed into place only once verified; nothing
// is executed or made executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "net/http_client.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"

namespace dovize::updater {

// The download host and the key releases are signed with. The shipped
// program takes them from its build configuration only.
struct UpdaterSettings {
  std::string download_host;  // "https://host", no path
  std::string public_key;     // base64 of the minisign public-key file (152 characters)
  std::string ca_file;        // further trust anchors (PEM); empty for none
};
UpdaterSettings built_in_updater_settings();

// Called before each received chunk of the package is kept: its length and
// the total the response announced (nothing when it announced none).
using ProgressFn = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

class Updater;

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {}
  // Replaces the manifest addresses; refuses one that is not an https URL.
  Status endpoints(std::vector<std::string> urls);
  // Adds a request header; refuses a name that is not a token or a value
  // with a line break or a NUL.
  Status header(std::string name, std::string value);
  // Fails with a public key that does not decode.
  Result<Updater> build() const;

 private:
  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  net::HeaderList headers_;
};

class Updater {
 public:
  // The release of the first manifest that answers, when its version has
  // higher precedence than `current_version`; nothing when it has not. The
  // version counts only as the trusted comment of the release's signature
  // names it ("version:<version>"): a manifest whose version differs from
  // the signed one, or whose signature names none, is an error.
  Result<std::optional<UpdateManifest>> check(std::string_view current_version) const;

  // Downloads the release's package (https only) into `folder` (created
  // 0700 when missing) and verifies it; returns the package's path. On any
  // failure nothing is left in the folder.
  Result<std::filesystem::path> download(const UpdateManifest& release, const std::filesystem::path& folder,
                                         const ProgressFn& progress) const;

  // Limits the tests shrink.
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_package_bytes = std::uint64_t{2} << 30;

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  net::HttpRequest request_for(const std::string& url) const;

  UpdaterSettings settings_;
  std::vector<std::string> endpoints_;
  net::HeaderList headers_;
  MinisignPublicKey key_;
  net::HttpClient client_;
};

// The folder of the data folder that downloaded packages are kept in.
inline constexpr const char* kUpdatesFolder = "updates";

// Removes the temporary files of downloads that a killed process never
// finished from the updates folder; those a running download holds stay.
void remove_interrupted_downloads(const std::filesystem::path& data_dir);

// The file name a release's package is kept under: the last segment of its
// address when that is a plain name of letters, digits, ".", "_", "+" and
// "-" not starting with "."; else "Dovize-<version>.update" (or
// "Dovize.update" when the version is no such name either).
std::string package_file_name(const UpdateManifest& release);

}  // namespace dovize::updater
