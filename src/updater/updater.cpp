/*
 * Asks the manifest addresses for a newer release and fetches a release's package to disk,
 * accepting either only when its signature checks out with the configured key. UpdaterBuilder
 * collects addresses and headers, and build() decodes the key once into the Updater it returns.
 * check() and download() both start from request_for() and add their own callbacks. A download
 * passes its chunks through the verifier and into a PackageFile, whose destructor deletes the
 * temporary file unless keep() has renamed it.
 */
#include "updater/updater.hpp"

#include <boost/url/parse.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "updater/release_manifest.hpp"
#include "updater/version.hpp"
#include "core/paths.hpp"
#include "core/atomic_file.hpp"
#include "core/json/record.hpp"
#include "core/os_error.hpp"

namespace dovize::updater {

namespace fs = std::filesystem;

namespace {

bool is_https_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https && !parsed->encoded_host().empty();
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr() also finds the terminating NUL of its list, so a NUL character would count as
    // allowed without the c == 0 test.
    if (!ok || c == 0) return false;
  }
  return true;
}

bool is_success(long status) { return status >= 200 && status < 300; }

// A private temporary file beside the package's final name, removed unless
// it was renamed into place. It is held locked (flock) until then, as the
// program's other writers hold theirs.
class PackageFile {
 public:
  static Result<PackageFile> create(const fs::path& folder, const std::string& name) {
    // The temporary file is made in the target folder itself because rename() cannot cross
    // filesystems. The chmod after the creation also narrows a folder that already existed.
    std::error_code ec;
    create_private_dir(folder, ec);
    if (ec) return err("cannot create the folder " + folder.string() + ": " + os_error_text(ec));
    ::chmod(folder.c_str(), 0700);
    std::string pattern = (folder / ("." + name + ".XXXXXX.tmp")).string();
    // 4 is the length of ".tmp", which mkstemps() leaves alone; it replaces the six X in
    // `pattern`, so that string then holds the real path.
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return err("cannot create the package file: " + os_error_text(errno));
    ::fchmod(fd, 0600);
    ::flock(fd, LOCK_EX);
    PackageFile f;
    f.fd_ = fd;
    f.temp_ = pattern;
    f.target_ = folder / name;
    return f;
  }
  // The source must give up both descriptor and path: otherwise its destructor would close and
  // delete the file the new owner is still writing. The clear() is explicit because a moved-from
  // string need not be empty.
  PackageFile(PackageFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), temp_(std::move(o.temp_)), target_(o.target_) {
    o.temp_.clear();
  }
  PackageFile& operator=(PackageFile&&) = delete;
  ~PackageFile() {
    // Unlinking before closing keeps the lock held until the temporary name is gone.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      // write() may take fewer bytes than offered, so the loop goes on with the rest; an
      // interrupted call is simply repeated.
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err("cannot write the package file: " + os_error_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushes the file and renames it onto its final name.
  Result<fs::path> keep() {
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for a half-written file. An existing file of that name is replaced.
    if (::fsync(fd_) != 0) return err("cannot flush the package file: " + os_error_text(errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
      return err("cannot put the package file in place: " + os_error_text(errno));
    // From here on the destructor has nothing to delete. Flushing the folder makes the rename
    // itself durable; a failure there is ignored, as the package is already in place.
    temp_.clear();
    int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return target_;
  }

 private:
  PackageFile() = default;
  int fd_ = -1;
  std::string temp_;
  fs::path target_;
};

std::optional<std::uint64_t> content_length_of(const net::HeaderList& headers) {
  for (const auto& [k, v] : headers) {
    if (k.size() != 14 || strncasecmp(k.c_str(), "content-length", 14) != 0) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be one number that fits: "12, 12" or an overflow gives nothing. That
    // costs the progress callback its total but does not fail the download.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings s;
  s.download_host = DOVIZE_UPDATE_HOST;
  s.public_key = DOVIZE_UPDATE_PUBLIC_KEY;
  return s;
}

Status UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  // The whole list is checked before it replaces the old one, so a refused address leaves the
  // earlier addresses untouched.
  for (const auto& url : urls)
    if (!is_https_url(url)) return err("the update address " + net::url_for_messages(url) + " is not an https URL");
  endpoints_ = std::move(urls);
  return {};
}

Status UpdaterBuilder::header(std::string name, std::string value) {
  if (!is_token(name)) return err("invalid header name");
  // The explicit length 3 keeps the NUL in the set; a view of the bare literal would end before
  // it. A line break in a value could start another header line.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return err("invalid header value");
  headers_.emplace_back(std::move(name), std::move(value));
  return {};
}

Result<Updater> UpdaterBuilder::build() const {
  // Decoding the key here makes a bad one fail before a request is sent. The builder is only
  // copied from and can build again.
  auto key = decode_public_key_file_base64(settings_.public_key);
  if (!key.ok()) return std::move(key).take_error();
  net::ClientBuilder b;
  auto client = b.build();
  if (!client.ok()) return std::move(client).take_error();
  Updater u;
  u.settings_ = settings_;
  u.endpoints_ = endpoints_;
  u.headers_ = headers_;
  u.key_ = *key;
  u.client_ = *client;
  return u;
}

net::HttpRequest Updater::request_for(const std::string& url) const {
  net::HttpRequest r;
  r.url = url;
  r.headers = headers_;
  r.ca_file = settings_.ca_file;
  r.https_only = true;
  r.connect_timeout = std::chrono::seconds(30);
  r.read_timeout = std::chrono::seconds(60);
  return r;
}

Result<std::optional<UpdateManifest>> Updater::check(std::string_view current_version) const {
  std::string last_error = "no update address";
  // Addresses are tried in order. A failed request, an oversized body or a status outside 2xx
  // moves on to the next, and the last such error is returned when none is left. Once a 2xx
  // manifest has arrived, its errors are final and no further address is asked.
  for (const auto& url : endpoints_) {
    net::HttpRequest r = request_for(url);
    r.timeout = std::chrono::seconds(60);
    std::string body;
    bool too_large = false;
    r.on_body_chunk = [&](std::string_view chunk) {
      // Tested before appending, so `body` stays within the limit: with 1048576 allowed, 1048000
      // held and 600 arriving, the sum 1048600 is refused.
      if (body.size() + chunk.size() > max_manifest_bytes) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto sent = client_.send(r);
    if (!sent.ok()) {
      last_error = sent.error();
      continue;
    }
    if (too_large) {
      last_error = "the manifest is larger than " + std::to_string(max_manifest_bytes) + " bytes";
      continue;
    }
    if (!is_success(sent->status)) {
      last_error = "HTTP " + net::status_line(sent->status);
      continue;
    }
    auto manifest = json::from_text<UpdateManifest>(body);
    if (!manifest.ok()) return err("invalid manifest: " + manifest.error());
    auto order = compare_versions(manifest->version, current_version);
    if (!order) return err("invalid version in the manifest: \"" + manifest->version + "\"");
    // The manifest itself is not signed: the release's version is the one its
    // signature's trusted comment names, and a package older than the running
    // release is never offered.
    auto comment = verified_trusted_comment(key_, manifest->signature);
    if (!comment.ok()) return err("invalid signature in the manifest: " + comment.error());
    const auto signed_version = trusted_comment_version(*comment);
    if (!signed_version) return err("the manifest's signature names no version");
    if (*signed_version != manifest->version)
      return err("the manifest's version \"" + manifest->version + "\" is not the signed version \"" + *signed_version +
                 "\"");
    // Decided after the signature checks, so a manifest with nothing newer must be properly signed
    // as well. Equal precedence is no update: 1.2.0+b2 is not offered to 1.2.0+b1.
    if (*order <= 0) return std::optional<UpdateManifest>();
    return std::optional<UpdateManifest>(std::move(*manifest));
  }
  return err(last_error);
}

Result<fs::path> Updater::download(const UpdateManifest& release, const fs::path& folder,
                                   const ProgressFn& progress) const {
  if (!is_https_url(release.url))
    return err("the package address " + net::url_for_messages(release.url) + " is not an https URL");
  // The signature file is examined before the folder and the file are created, so a wrong key
  // leaves no trace on disk.
  auto verifier = MinisignVerifier::create(key_, release.signature);
  if (!verifier.ok()) return std::move(verifier).take_error();
  auto file = PackageFile::create(folder, package_file_name(release));
  if (!file.ok()) return std::move(file).take_error();

  net::HttpRequest r = request_for(release.url);
  // The callbacks below capture these locals by reference and use them until send() returns.
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  long head_status = 0;
  std::optional<std::string> failure;
  r.on_response_head = [&](long status, const net::HeaderList& headers) {
    head_status = status;
    total = content_length_of(headers);
    return is_success(status);
  };
  r.on_body_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > max_package_bytes) {
      failure = "the package is larger than " + std::to_string(max_package_bytes) + " bytes";
      return false;
    }
    if (progress) progress(chunk.size(), total);
    // The verifier and the file get the same chunk in the same order, so the bytes verified are
    // the bytes written.
    verifier->update(chunk);
    if (auto written = file->write(chunk); !written.ok()) {
      failure = written.error();
      return false;
    }
    return true;
  };
  auto sent = client_.send(r);
  // A reason recorded by the callback goes first, since it says more than the result of a transfer
  // that was stopped.
  if (failure) return err(*failure);
  if (!sent.ok()) return std::move(sent).take_error();
  const long status = head_status ? head_status : sent->status;
  if (!is_success(status)) return err("HTTP " + net::status_line(status));
  // keep() must stay behind finish(): each earlier return destroys `file`, which deletes the
  // temporary file.
  if (auto verified = verifier->finish(); !verified.ok()) return std::move(verified).take_error();
  return file->keep();
}

namespace {

bool is_plain_name(std::string_view name) {
  // 200 leaves room for the 12 characters create() adds, 212 in all against Linux's usual limit of
  // 255. Refusing a leading dot rules out ".." and names that look like the temporary ones;
  // refusing slashes keeps the name inside its folder.
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (unsigned char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
          c == '+' || c == '-'))
      return false;
  return true;
}

}  // namespace

void remove_interrupted_downloads(const fs::path& data_dir) { remove_orphaned_temp_files(data_dir / kUpdatesFolder); }

std::string package_file_name(const UpdateManifest& release) {
  std::string_view url = release.url;
  // The query and fragment are cut first because they may hold slashes:
  // "/linux/app-1.2.tar.gz?from=a/b" gives "app-1.2.tar.gz". An address ending in a slash gives an
  // empty name and falls back to the version.
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (is_plain_name(name)) return std::string(name);
  std::string by_version = "Dovize-" + release.version + ".update";
  return is_plain_name(by_version) ? by_version : "Dovize.update";
}

}  // namespace dovize::updater
