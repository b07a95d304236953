/*
 * Fetches a model's files into a staging folder, checks them there and then swaps that folder in
 * for the installed one, so a transfer that fails or stops leaves the installed model in place.
 * download_model drives a run under the manager's lock and calls download_model_file for each
 * file, which resumes partial files, retries and reports progress through the shared download
 * state. Pause and cancel arrive as a request in the manager that the transfer polls. Background
 * runs are threads held in one process-wide list, whose destructor stops and joins them at exit.
 */
#include "asr/local/model_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "asr/local/onnx_adapter.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "net/reason_phrase.hpp"
#include "net/shared_clients.hpp"

namespace fs = std::filesystem;

namespace dovize::asr {

namespace {

constexpr uint64_t kMiB = 1'048'576;
constexpr const char* kUserAgent = "DarovorurevuDesktop/0.2 (+https://dovize.app)";
constexpr const char* kNetworkText = "Download failed. Please check your network connection and try again.";

// Sizes come from server headers, so a sum is clamped to the largest uint64_t instead of wrapping
// round to a small total.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string sys_text(int e) { return std::generic_category().message(e); }

// "https://host/" of an address.
std::string root_address(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto slash = url.find('/', scheme + 3);
  return (slash == std::string::npos ? url : url.substr(0, slash)) + "/";
}

// Nothing is returned for a missing path, a folder or a failed query, so callers treat all three
// as "no such file"; an empty file gives 0.
std::optional<uint64_t> file_length(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// Looks at the entry itself without following links, so a dangling link counts as present and gets
// cleared away before a rename.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::optional<uint64_t> statvfs_free_space(const fs::path& folder) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return std::nullopt;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1,000 blocks of 4,096
  // bytes give 4,096,000. The casts come first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

// Retry pauses of the production sleeper end early when the process exits.
struct SleepGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool shutting_down = false;
  // Aborts the transfers of the background tasks when the process exits.
  std::atomic<bool> abort_transfers{false};
};
SleepGate& sleep_gate() {
  static SleepGate g;
  return g;
}

void default_sleep(std::chrono::milliseconds d) {
  auto& g = sleep_gate();
  std::unique_lock lock(g.mutex);
  // The predicate makes a spurious wake-up go back to waiting, and makes a sleep that begins after
  // shutdown has been flagged return at once.
  g.cv.wait_for(lock, d, [&] { return g.shutting_down; });
}

const Clock& clock_of(const ModelManager& m) {
  return m.download_options.clock ? *m.download_options.clock : SystemClock::instance();
}

float progress_now(const ModelManager& m) {
  std::lock_guard lock(m.download_state->mutex);
  return m.download_state->state.progress;
}

// NaN compares false with everything, so it is tested separately and becomes the cap instead of
// reaching the page.
float capped(float value, float cap) { return std::isnan(value) || value > cap ? cap : value; }

// A partial file's validator for If-Range, kept beside it.
fs::path validator_path(const fs::path& partial) { return fs::path(partial.string() + ".validator"); }

std::optional<std::string> read_validator(const fs::path& partial) {
  int fd = ::open(validator_path(partial).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void write_validator(const fs::path& partial, const std::optional<std::string>& validator) {
  std::error_code ec;
  // The old validator goes first, so when the new response has none, a later resume cannot send
  // one that belongs to earlier bytes.
  fs::remove(validator_path(partial), ec);
  // The limit of 500 keeps a stored validator within the 512-byte buffer of read_validator, which
  // would otherwise return it cut off.
  if (!validator || validator->empty() || validator->size() > 500) return;
  int fd = ::open(validator_path(partial).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, validator->data(), validator->size());
  ::close(fd);
}

// A strong ETag, else Last-Modified: what If-Range may carry.
std::optional<std::string> validator_of(const net::HeaderList& headers) {
  net::HttpResponse r;
  r.headers = headers;
  std::string etag = r.header("ETag");
  // HTTP allows only a strong ETag in If-Range, so a value starting with W/ is passed over and
  // Last-Modified is tried.
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  std::string modified = r.header("Last-Modified");
  if (!modified.empty()) return modified;
  return std::nullopt;
}

// Why a transfer ended, filled in by the callbacks: their false return only tells the client to
// stop, so the reason has to travel beside it.
struct Receive {
  enum class End { body_done, interrupted, too_slow, failed, rejected, status };
  End end = End::body_done;
  std::string text;
  bool cancelled = false;
};

}  // namespace

// Stands in when the hub does not announce a length, and then drives progress, order and the
// number of attempts but no size test. "encoder" and "decoder" match anywhere in the name, while
// "model.onnx" must match exactly; a name such as tokens.json falls through to 524,288.
uint64_t estimated_file_size(const std::string& name) {
  if (name.find("encoder") != std::string::npos) return 683'671'552ull;
  if (name.find("decoder") != std::string::npos || name.find("joint") != std::string::npos) return 20'971'520ull;
  if (name == "model.onnx") return 241'172'480ull;
  return 524'288ull;
}

// Accepts digits with one optional leading plus sign; empty text, blanks, a minus sign or a number
// beyond uint64_t give nothing.
std::optional<uint64_t> parse_content_length(const std::string& text) {
  std::string_view t(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of 5
    // gives exactly the maximum and is accepted, while 6 lowers the bound by one and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Builds a client from the proxy mode in force at the moment of the call. A manual proxy that does
// not parse or build is replaced by a direct connection, and if the chosen client still cannot be
// built, a plain one without the extra headers is tried. The last resort is a default-constructed
// HttpClient, so the function does not report failure itself.
net::HttpClient model_download_client() {
  net::ClientBuilder builder;
  const auto& hub = find_model_spec(kSenseVoiceId)->download_base_url;
  builder.default_headers = {{"Referer", root_address(hub)}, {"User-Agent", kUserAgent}};
  const net::ProxyMode mode = net::http_clients().current_proxy_mode();
  net::ClientBuilder chosen = builder;
  switch (mode.kind) {
    case net::ProxyMode::Kind::Auto:
    case net::ProxyMode::Kind::System:
      chosen.proxy_rule = net::ProxyRule::system;
      break;
    case net::ProxyMode::Kind::None:
      chosen.proxy_rule = net::ProxyRule::direct;
      break;
    case net::ProxyMode::Kind::Manual:
      chosen.proxy_rule = net::ProxyRule::custom;
      chosen.proxy_url = mode.url;
      if (!net::parse_proxy_url(mode.url).ok() || !chosen.build().ok()) {
        log::warn("[ModelDownload] Invalid custom proxy URL; downloading without proxy");
        chosen.proxy_rule = net::ProxyRule::direct;
        chosen.proxy_url.clear();
      }
      break;
  }
  auto client = chosen.build();
  if (client.ok()) return std::move(client).value();
  auto plain = net::ClientBuilder{}.build();
  return plain.ok() ? std::move(plain).value() : net::HttpClient{};
}

void report_model_ready(ModelManager& manager, const std::string& id) {
  update_download_state(manager, id, "completed", 100.0f, "Model is ready", std::nullopt, false);
}

// Brings one file into `staging` under its final name and returns its size, which the caller adds
// to `done`. Bytes collect in a ".part" file that survives pauses, slow transfers and broken
// connections, so a later attempt or run continues from its length. Slow transfers, missing
// answers and bad statuses use up attempts; local file errors and a wrong final size fail at once.
// `n` and `job.index` matter to the progress only when `total` is 0.
DownloadResult<uint64_t> download_model_file(ModelManager& manager, const std::string& id, const fs::path& staging,
                                             const DownloadJob& job, size_t n, uint64_t total, uint64_t done) {
  using R = DownloadResult<uint64_t>;
  const std::string& f = job.file_name;
  const uint64_t e = job.expected_size;
  // Size tests apply only to a length the hub announced; an estimate only
  // drives the progress.
  const bool checked = job.size_known && e > 0;
  const fs::path final_path = staging / f;
  const fs::path partial = staging / (f + ".part");
  const auto& opts = manager.download_options;
  const Clock& clock = clock_of(manager);
  std::error_code ec;

  if (auto len = file_length(final_path)) {
    // A file finished by an earlier run is reused: with an announced length it must match exactly,
    // otherwise it only has to be non-empty.
    if ((checked && *len == e) || (!checked && *len > 0)) return {*len, {}};
    if (checked) {
      log::warn("File {} size mismatch (expected: {} bytes, actual: {} bytes), re-downloading", f, e, *len);
      fs::remove(final_path, ec);
    }
  }
  // A partial file longer than the whole cannot be a beginning of it. One of exactly the expected
  // length is kept, and the range request decides about it.
  if (auto plen = file_length(partial); plen && checked && *plen > e) {
    log::warn("Temp file {}.part corrupted (size {} exceeds expected {}), auto-deleted", f, *plen, e);
    fs::remove(partial, ec);
    fs::remove(validator_path(partial), ec);
  }

  // Small files get more attempts. The estimate counts here too: an unannounced tokens.json at
  // 524,288 bytes gets 5.
  const int max_attempts = e < kMiB ? 5 : 3;
  int attempts = 0;
  std::optional<std::string> last_error;
  {
    float p = total > 0 ? 100.0f * static_cast<float>(done) / static_cast<float>(total)
                        : 100.0f * static_cast<float>(job.index) / static_cast<float>(std::max<size_t>(n, 1));
    update_download_state(manager, id, "downloading", capped(p, 97.0f), "Preparing to download " + f, std::nullopt,
                          true);
  }

  for (;;) {
    if (attempts >= max_attempts) {
      if (last_error) {
        log::warn("Download {} failed after all retries", f);
        return R::fail(*last_error);
      }
      return R::fail("Download " + f + " failed (unknown error)");
    }
    // Checked before each attempt as well as per block, so a request made during a retry pause
    // takes effect before a new connection is opened.
    switch (current_download_control(manager)) {
      case DownloadControl::Pause:
        return R::stop(false);
      case DownloadControl::Cancel:
        return R::stop(true);
      case DownloadControl::None:
        break;
    }
    if (attempts > 0) {
      // The pause grows with each failure: 1.2 s, then 2.4 s for a file with three attempts, and
      // up to 4.8 s before the fifth attempt of a small one.
      auto pause = std::chrono::milliseconds(1200 * attempts);
      if (opts.sleep)
        opts.sleep(pause);
      else
        default_sleep(pause);
    }

    // Read again on each attempt, because the previous one may have added bytes or deleted the
    // file.
    uint64_t offset = file_length(partial).value_or(0);
    net::HttpRequest req;
    req.method = "GET";
    req.url = job.url;
    req.connect_timeout = opts.connect_timeout;
    req.read_timeout = opts.read_timeout;
    req.cancel = &sleep_gate().abort_transfers;
    if (offset > 0) {
      req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      // With If-Range the server continues only if the file is unchanged and otherwise sends it
      // whole with status 200, which on_head turns into a start from 0. This keeps bytes of two
      // file versions from being joined.
      if (auto v = read_validator(partial)) req.headers.emplace_back("If-Range", *v);
    }

    Receive rx;
    int fd = -1;
    bool head_seen = false;
    long head_status = 0;
    std::optional<uint64_t> length_k;
    uint64_t received = 0;
    auto window_start = clock.now();
    uint64_t window_bytes = 0;

    // Resuming appends and does not create, so a partial file that vanished in between is an error
    // instead of a file without its beginning. The speed window restarts here, leaving connection
    // time out of the measurement.
    auto open_partial = [&]() -> bool {
      if (offset > 0) {
        fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
          rx = {Receive::End::failed, "Cannot write to temp file " + partial.string() + ": " + sys_text(errno)};
          return false;
        }
      } else {
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
          rx = {Receive::End::failed, "Cannot create temp file " + partial.string() + ": " + sys_text(errno)};
          return false;
        }
      }
      window_start = clock.now();
      window_bytes = 0;
      return true;
    };

    auto on_head = [&](long status, const net::HeaderList& headers) -> bool {
      head_seen = true;
      head_status = status;
      if (status == 416) {
        rx.end = Receive::End::rejected;
        return false;
      }
      if (status < 200 || status > 299) {
        rx.end = Receive::End::status;
        return false;
      }
      if (status == 200 && offset > 0) {
        // The server sent the whole file (no range support, or the file
        // changed since the partial bytes arrived): start it again from 0.
        log::warn("Server rejected resume, re-downloading {}", f);
        offset = 0;
      }
      net::HttpResponse r;
      r.headers = headers;
      // Content-Length of a resumed answer covers only the remainder: with 1,000 bytes on disk and
      // 500 announced, the full length is 1,500. It follows the reset of offset above, so a
      // restarted file is not counted twice.
      if (auto k = parse_content_length(r.header("Content-Length"))) length_k = saturating_add(*k, offset);
      // Only a fresh start stores a validator; a resumed one keeps the validator of the answer its
      // first bytes came from.
      if (offset == 0) write_validator(partial, validator_of(headers));
      return open_partial();
    };

    auto on_chunk = [&](std::string_view block) -> bool {
      // Tested before the block is written. The dropped block is not lost, since the next resume
      // starts from the file's length and asks for it again.
      auto control = current_download_control(manager);
      if (control != DownloadControl::None) {
        rx.end = Receive::End::interrupted;
        rx.cancelled = control == DownloadControl::Cancel;
        return false;
      }
      size_t written = 0;
      while (written < block.size()) {
        ssize_t w = ::write(fd, block.data() + written, block.size() - written);
        // An interrupted call has written nothing, so it is repeated; a short write continues from
        // where it stopped.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          rx = {Receive::End::failed, "Failed to write file " + f + ": " +
                                          (w < 0 ? sys_text(errno) : std::string("failed to write whole buffer"))};
          return false;
        }
        written += static_cast<size_t>(w);
      }
      // Counts the bytes of this attempt only; the bytes already on disk are in `offset`, and
      // their sum is the position in the file.
      received += block.size();
      auto now = clock.now();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - window_start).count();
      if (secs >= kSpeedWindowSeconds) {
        uint64_t speed = (received - window_bytes) / static_cast<uint64_t>(secs);
        if (speed < kMinimumSpeed) {
          rx = {Receive::End::too_slow,
                fmt::format("Download too slow ({:.1f} KB/s), will retry", static_cast<double>(speed) / 1024.0)};
          return false;
        }
        window_start = now;
        window_bytes = received;
      }
      const float have = static_cast<float>(offset + received);
      float fraction;
      // Prefers the announced length, then the expected size. With neither, received / (received +
      // 1) stays below 1 before rounding and still grows. An estimate that is too small would pass
      // 1, hence the limit below.
      if (length_k)
        fraction = *length_k == 0 ? 0.0f : have / static_cast<float>(*length_k);
      else if (e > 0)
        fraction = have / static_cast<float>(e);
      else
        fraction = static_cast<float>(received) / static_cast<float>(received + 1);
      fraction = std::min(fraction, 1.0f);
      float overall = total > 0
                          ? static_cast<float>(saturating_add(done, offset + received)) / static_cast<float>(total)
                          : (fraction + static_cast<float>(job.index)) / static_cast<float>(std::max<size_t>(n, 1));
      // The cap keeps the bar short of 100, which is stored only once the whole model is in place.
      update_download_state(manager, id, "downloading", capped(overall * 100.0f, 98.0f),
                            fmt::format("Downloading {} ({:.1f}%)", f, fraction * 100.0f), std::nullopt, true);
      return true;
    };

    req.on_response_head = on_head;
    req.on_body_chunk = on_chunk;
    // A new client for each attempt, so a changed proxy setting already applies to the next retry.
    auto client = model_download_client();
    auto sent = client.send(req);

    // Does nothing once the file is closed or if it was never opened, so each exit path may call
    // it. The result is the error of fsync, or 0.
    auto close_fd = [&](bool sync) -> int {
      if (fd < 0) return 0;
      int e2 = 0;
      if (sync && ::fsync(fd) != 0) e2 = errno;
      ::close(fd);
      fd = -1;
      return e2;
    };

    // The reasons recorded by the callbacks are examined before the result of send, so a pause or
    // a slow transfer is not mistaken for a network error.
    if (rx.end == Receive::End::interrupted) {
      close_fd(true);
      return R::stop(rx.cancelled);
    }
    if (sleep_gate().abort_transfers.load()) {
      // The process is ending: stop as for a pause, keeping what arrived.
      close_fd(true);
      return R::stop(false);
    }
    if (rx.end == Receive::End::failed) {
      close_fd(false);
      return R::fail(rx.text);
    }
    if (rx.end == Receive::End::too_slow) {
      close_fd(true);
      last_error = rx.text;
      ++attempts;
      continue;
    }
    // Without a response head the connection itself failed, which is worth another attempt. A
    // break after the head ends this run with an error, but the partial file stays and the next
    // run resumes it.
    if (!sent.ok()) {
      if (!head_seen) {
        last_error = kNetworkText;
        ++attempts;
        continue;
      }
      close_fd(false);
      return R::fail("Failed to read data while downloading " + f + ": " + sent.error());
    }
    long status = head_seen ? head_status : sent.value().status;
    if (status == 416) {
      close_fd(false);
      // The range did not fit the hub's file, so the partial is dropped and the next attempt
      // starts from 0 without a Range header.
      fs::remove(partial, ec);
      fs::remove(validator_path(partial), ec);
      last_error = "Server rejected resume, re-downloading " + f;
      ++attempts;
      continue;
    }
    if (status < 200 || status > 299) {
      close_fd(false);
      last_error = fmt::format("{} download failed: HTTP {} {}", f, status, net::reason_phrase(status));
      ++attempts;
      continue;
    }
    // Calling on_head by hand also creates the empty partial file when nothing was there, which
    // the flush and the rename below rely on.
    if (!head_seen) {
      // A success without a body byte: the partial file is all there is.
      if (!on_head(status, sent.value().headers)) return R::fail(rx.text);
    }
    // Flushed before the rename, so the final name is given only to contents the system has
    // accepted as written; the next run trusts that name by size alone.
    if (int fe = close_fd(true); fe != 0) return R::fail("Failed to flush file " + f + ": " + sys_text(fe));

    uint64_t got = file_length(partial).value_or(0);
    // The partial is deleted on a mismatch, because resuming it would only build on contents of
    // the wrong length.
    if (checked && got != e) {
      fs::remove(partial, ec);
      fs::remove(validator_path(partial), ec);
      return R::fail(fmt::format(
          "File {} downloaded but size mismatch (expected: {} bytes, actual: {} bytes), auto-deleted, please retry", f,
          e, got));
    }
    if (path_exists(final_path)) fs::remove(final_path, ec);
    std::error_code rec;
    fs::rename(partial, final_path, rec);
    if (rec) return R::fail("Failed to move temp file " + f + ": " + rec.message());
    fs::remove(validator_path(partial), ec);
    uint64_t size = file_length(final_path).value_or(offset + received);
    float p = total > 0 ? 100.0f * static_cast<float>(saturating_add(done, size)) / static_cast<float>(total)
                        : 100.0f * static_cast<float>(job.index + 1) / static_cast<float>(std::max<size_t>(n, 1));
    update_download_state(manager, id, "downloading", capped(p, 99.0f), "Completed " + f, std::nullopt, true);
    return {size, {}};
  }
}

namespace {

// The old model folder is set aside while the new one moves in.
fs::path aside_dir(const fs::path& root, const std::string& id) { return root / (id + ".replaced"); }

// The mode is set once more after creation, so a folder that already existed also ends up
// accessible to its owner only.
Status create_staging(const fs::path& staging) {
  std::error_code ec;
  create_private_dir(staging, ec);
  if (ec) return err(ec.message());
  ::chmod(staging.c_str(), 0700);
  return {};
}

// Puts the staging folder in place of the model folder without losing a
// working model: the old folder is renamed aside, the new one moved in, and
// the old one deleted only then; a failed move puts the old one back.
Status swap_in(const fs::path& staging, const fs::path& target, const fs::path& aside) {
  std::error_code ec;
  // A leftover from an earlier swap has to go first, as renaming onto a folder that is not empty
  // fails.
  if (path_exists(aside)) fs::remove_all(aside, ec);
  bool had_old = path_exists(target);
  if (had_old) {
    fs::rename(target, aside, ec);
    if (ec) return err("Failed to clean old model directory: " + ec.message());
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::string text = "Failed to move model directory: " + ec.message();
    if (had_old) {
      std::error_code back;
      fs::rename(aside, target, back);
      if (back) log::warn("[ModelDownload] Failed to restore the previous model directory: {}", back.message());
    }
    return err(text);
  }
  if (had_old) {
    // The new model is already in place, so a failure here is only logged; the next swap clears
    // the leftover.
    fs::remove_all(aside, ec);
    if (ec) log::warn("[ModelDownload] Failed to remove the previous model directory: {}", ec.message());
  }
  return {};
}

// Reads each file to its end, since an unreadable part shows up only when it is read. The text of
// the first problem is returned, or nothing when all files pass; an id outside the catalogue is
// checked against the three SenseVoice names.
std::optional<std::string> verify_files(const fs::path& dir, const std::string& id) {
  const auto* spec = find_model_spec(id);
  const std::vector<std::string> files =
      spec ? spec->files : std::vector<std::string>{"model.onnx", "tokens.json", "config.yaml"};
  std::vector<char> buffer(kMiB);
  for (const auto& name : files) {
    const fs::path p = dir / name;
    if (!path_exists(p)) return "Missing required file: " + name;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "Cannot open file " + name + ": " + sys_text(errno);
    for (;;) {
      ssize_t r = ::read(fd, buffer.data(), buffer.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // Saved before close, which may change errno.
        int e = errno;
        ::close(fd);
        return "Failed to read file " + name + ": " + sys_text(e);
      }
      if (r == 0) break;
    }
    ::close(fd);
  }
  return std::nullopt;
}

// The companion files a user put into the model folder go with the staged
// model (the download does not fetch them).
void take_user_companions(const fs::path& target, const fs::path& staging) {
  for (const char* name : {"tokens.json", "config.yaml"}) {
    std::error_code ec;
    // A staged file wins over the user's copy. Without this copying the user's files would
    // disappear in swap_in, which deletes the old folder.
    if (path_exists(staging / name) || !fs::is_regular_file(target / name, ec)) continue;
    fs::copy_file(target / name, staging / name, ec);
    if (ec) log::warn("[ModelDownload] Failed to take {} from the model folder: {}", name, ec.message());
  }
}

// The staged files before they replace the model: every file of the model
// is there and readable, and every ONNX file opens as an inference session.
// A model file that fails goes back to being a partial file, so the next
// attempt continues it (a complete one is then fetched again).
std::optional<std::string> verify_staged(const fs::path& staging, const fs::path& target, const std::string& id) {
  if (auto failed = verify_files(staging, id)) {
    // For SenseVoice a missing companion gets its own text. It names the model folder, not the
    // staging folder, because that is where take_user_companions looks on the next run.
    if (id == kSenseVoiceId) {
      std::vector<std::string> missing;
      for (const char* name : {"tokens.json", "config.yaml"})
        if (!path_exists(staging / name)) missing.emplace_back(name);
      if (!missing.empty()) {
        note_missing_companions(missing, target);
        return missing_companion_text(missing, target);
      }
    }
    return failed;
  }
  // The session only proves that the file loads, so one CPU thread is enough.
  LocalModelOptions options;
  options.use_gpu = false;
  options.intra_op_threads = 1;
  for (const auto& name : required_model_files(id)) {
    if (!name.ends_with(".onnx")) continue;
    auto session = build_onnx_session(staging / name, options);
    if (session) continue;
    std::error_code ec;
    const fs::path partial = staging / (name + ".part");
    // The validator goes too, so the next run sends a plain range. For a complete file of 1,000
    // bytes it asks for "bytes=1000-", gets status 416, deletes the partial and fetches from 0.
    // Left under its final name, the bad file would pass the size test of download_model_file each
    // time, hence the removal if the rename fails.
    fs::remove(partial, ec);
    fs::remove(validator_path(partial), ec);
    fs::rename(staging / name, partial, ec);
    if (ec) fs::remove(staging / name, ec);
    return "File " + name + " is not a loadable model: " + session.error();
  }
  return std::nullopt;
}

}  // namespace

// Runs one download from start to stored result, on the calling thread. The unnamed language and
// source are not used. Clearing the control first keeps a pause or cancel left from an earlier run
// from stopping this one.
DownloadResult<fs::path> download_model(ModelManager& m, const std::string& id, const std::optional<std::string>&,
                                        const std::optional<std::string>&) {
  using R = DownloadResult<fs::path>;
  exchange_download_control(m, DownloadControl::None);
  update_download_state(m, id, "checking", 0.0f, "Checking model...", std::nullopt, true);
  if (auto found = find_local_model_dir(m, id)) {
    report_model_ready(m, id);
    return {*found, {}};
  }
  std::lock_guard download_guard(m.download_lock);
  const fs::path target = model_dir(m.models_root, id);
  const fs::path staging = model_staging_dir(m.models_root, id);
  const fs::path aside = aside_dir(m.models_root, id);
  // A swap cut short by the end of the process left the old model aside.
  if (!path_exists(target) && path_exists(aside)) {
    std::error_code ec;
    fs::rename(aside, target, ec);
  }
  // Looked up again under the lock: another run may have installed the model while this one
  // waited, or the rename above may have brought the old one back.
  if (auto found = find_local_model_dir(m, id)) {
    report_model_ready(m, id);
    return {*found, {}};
  }

  auto body = [&]() -> R {
    auto probe = m.download_options.free_space ? m.download_options.free_space : statvfs_free_space;
    // When the free space cannot be determined the download goes ahead; only a known shortage
    // stops it.
    if (auto free = probe(m.models_root); free && *free < kRequiredFreeSpace)
      return R::fail(
          fmt::format("Insufficient disk space: at least {:.1f} GB required. Please free up disk space and try again.",
                      static_cast<double>(kRequiredFreeSpace) / 1073741824.0));
    struct stat st {};
    if (::stat(staging.c_str(), &st) == 0) {
      // The folder's own modification time moves when an entry in it is created, renamed or
      // removed, not when a partial file grows.
      int64_t age = clock_of(m).unix_seconds() - static_cast<int64_t>(st.st_mtime);
      if (age > kStagingMaxAgeSeconds) {
        log::warn("Temp directory {} not updated for 7 days, auto-cleaning", staging.string());
        std::error_code ec;
        fs::remove_all(staging, ec);
      }
    }
    if (!path_exists(staging))
      if (auto st2 = create_staging(staging); !st2) return R::fail("Failed to create temp directory: " + st2.error());

    const auto files = required_model_files(id);
    const auto urls = model_file_urls(files, id, m.download_options.hub_base);
    std::vector<DownloadJob> jobs;
    for (size_t i = 0; i < files.size(); ++i) {
      // Begins with an estimate and switches to the announced length if the HEAD request succeeds.
      // A failed HEAD does not end the run; it only leaves size_known false, which turns off the
      // exact size tests for that file.
      DownloadJob job{urls[i], files[i], i, estimated_file_size(files[i]), false};
      net::HttpRequest head;
      head.method = "HEAD";
      head.url = urls[i];
      head.connect_timeout = m.download_options.connect_timeout;
      head.read_timeout = m.download_options.read_timeout;
      auto answer = model_download_client().send(head);
      if (answer.ok() && answer.value().status >= 200 && answer.value().status <= 299)
        if (auto len = parse_content_length(answer.value().header("Content-Length"))) {
          job.expected_size = *len;
          job.size_known = true;
        }
      jobs.push_back(std::move(job));
    }
    uint64_t total = 0;
    for (const auto& j : jobs) total = saturating_add(total, j.expected_size);
    // Announced lengths may all be 0, and the total is a divisor of the progress.
    if (total == 0) total = 1024ull * std::max<size_t>(jobs.size(), 1);
    // Smallest files first. The stable sort keeps catalogue order among equal sizes, and job.index
    // still holds the catalogue position.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const DownloadJob& a, const DownloadJob& b) { return a.expected_size < b.expected_size; });
    uint64_t done = 0;
    for (const auto& job : jobs) {
      auto got = download_model_file(m, id, staging, job, jobs.size(), total, done);
      // The first failure ends the run. Files already finished stay in staging, where the next run
      // accepts them without fetching them again.
      if (!got.ok()) return {std::nullopt, got.failure};
      done = saturating_add(done, *got.value);
    }
    // The user's companions are taken before the bundled ones are written; as the latter only fill
    // gaps, the user's versions win.
    if (id == kSenseVoiceId) {
      take_user_companions(target, staging);
      (void)write_bundled_model_files(staging);
    }
    update_download_state(m, id, "verifying", 98.5f, "Verifying file integrity...", std::nullopt, true);
    if (auto failed = verify_staged(staging, target, id)) return R{std::nullopt, {*failed, std::nullopt}, true};
    if (auto st2 = swap_in(staging, target, aside); !st2) return R::fail(st2.error());
    return {target / "model.onnx", {}};
  };

  // The lambda brings every early return to this one place, which stores the matching state. A
  // cancel deletes the staging folder and gives "idle"; a pause keeps the folder and the progress.
  // Failed verification sets the progress to 0, while other errors leave it where it stood.
  R result = body();
  if (!result.ok()) {
    const float p = progress_now(m);
    if (result.failure.interrupted) {
      if (result.failure.interrupted->cancelled) {
        std::error_code ec;
        if (path_exists(staging)) fs::remove_all(staging, ec);
        update_download_state(m, id, "idle", 0.0f, std::nullopt, std::nullopt, false);
      } else {
        update_download_state(m, id, "paused", p, std::nullopt, std::nullopt, false);
      }
    } else if (result.verification_failed) {
      const std::string& t = result.failure.text;
      update_download_state(m, id, "error", 0.0f, "Model verification failed: " + t, t, false);
    } else {
      const std::string& t = result.failure.text;
      update_download_state(m, id, "error", p, dovize::localize_error_message(t, kDownloadFallbackText), t, false);
    }
    return result;
  }
  report_model_ready(m, id);
  return result;
}

// Tells the outcome through the given emitter. An interruption sends nothing here, because
// download_model has already announced "paused" or "idle".
void emit_model_download_status(const EventEmitter& emit, const std::string& id,
                                const std::optional<std::string>& language, const std::optional<std::string>& source,
                                std::shared_ptr<ModelManager> manager) {
  auto result = download_model(*manager, id, language, source);
  if (result.ok()) {
    if (emit) (void)emit(kDownloadCompletedEvent, download_completed_event(id));
    return;
  }
  if (result.failure.interrupted) return;
  const std::string& text = result.failure.text;
  const float p = progress_now(*manager);
  const std::string message = dovize::localize_error_message(text, kDownloadFallbackText);
  if (emit) (void)emit(kDownloadStatusEvent, download_status_event(id, "error", p, message, false, text));
}

namespace {

// The threads are kept so that they can be joined. The manager is held weakly, so a finished entry
// still in the list does not keep it alive.
struct BackgroundDownloads {
  struct Task {
    std::thread thread;
    std::weak_ptr<ModelManager> manager;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::list<Task> tasks;
  size_t running = 0;

  ~BackgroundDownloads() {
    {
      // Set under the gate's mutex, so a sleeper that has just tested the flag cannot miss the
      // notification and sleep on.
      std::lock_guard lock(sleep_gate().mutex);
      sleep_gate().shutting_down = true;
    }
    sleep_gate().abort_transfers.store(true);
    sleep_gate().cv.notify_all();
    std::list<Task> all;
    {
      std::lock_guard lock(mutex);
      // The list is emptied into a local one because a finishing task takes this mutex; joining
      // while holding it would deadlock.
      all.swap(tasks);
    }
    for (auto& t : all)
      if (auto m = t.manager.lock()) exchange_download_control(*m, DownloadControl::Pause);
    for (auto& t : all)
      if (t.thread.joinable()) t.thread.join();
  }
};

BackgroundDownloads& background() {
  static BackgroundDownloads b;
  return b;
}

}  // namespace

void start_background_download(EventEmitter emit, std::string id, std::optional<std::string> language,
                               std::optional<std::string> source, std::shared_ptr<ModelManager> manager) {
  (void)net::http_clients();  // built before the task list, so it outlives the tasks at exit
  auto& b = background();
  // Held until the new entry is in the list, so even a task that ends at once cannot count itself
  // out before then.
  std::lock_guard lock(b.mutex);
  for (auto it = b.tasks.begin(); it != b.tasks.end();) {
    if (it->finished->load()) {
      // Joining under the mutex is possible here: once `finished` is set, the thread is past its
      // last use of the lock apart from releasing it.
      it->thread.join();
      it = b.tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Taken before the lambda below moves `manager` away and leaves it empty.
  std::weak_ptr<ModelManager> weak = manager;
  ++b.running;
  b.tasks.push_back({std::thread([emit = std::move(emit), id = std::move(id), language = std::move(language),
                                  source = std::move(source), manager = std::move(manager), finished]() mutable {
                       // Moving the manager in and clearing the emitter releases both before the
                       // task reports itself finished, so after wait_for_background_downloads no
                       // task still holds them.
                       emit_model_download_status(emit, id, language, source, std::move(manager));
                       emit = nullptr;
                       auto& bg = background();
                       {
                         std::lock_guard l(bg.mutex);
                         --bg.running;
                         finished->store(true);
                       }
                       bg.cv.notify_all();
                     }),
                     weak, finished});
}

// Waits for the count, not for the threads: they are joined by the next start or at exit.
void wait_for_background_downloads() {
  auto& b = background();
  std::unique_lock lock(b.mutex);
  b.cv.wait(lock, [&] { return b.running == 0; });
}

}  // namespace dovize::asr
