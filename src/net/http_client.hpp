// HTTP client on libcurl. A client is a cheap shared handle: copies share
// one connection pool. Requests are blocking; run them off the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace dovize::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a text field, or a file when it
// has a file name. The boundary and the part headers are the client's.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// Every header name and value is checked before anything goes out: one that
// holds CR, LF or NUL (an API key pasted with a line break) fails the send
// with "error sending request for url (<url>): invalid header: " and names
// what the value came from (the API key for a credential header).
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // When not empty, the body is these parts as multipart/form-data, in
  // order, and `body` is not sent.
  std::vector<MultipartPart> multipart;
  // Zero means no limit. Every caller sets the limits of its own requests.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // When set, the body is handed over as it arrives instead of collected;
  // returning false aborts the transfer.
  std::function<bool(std::string_view)> on_body_chunk;
  // When set, called once with the status and headers of the final response
  // before its first body byte reaches on_body_chunk (not called for a
  // response without a body); returning false aborts the transfer.
  std::function<bool(long status, const HeaderList& headers)> on_response_head;
  // When non-zero, the transfer fails as timed out after this long without
  // receiving any data.
  std::chrono::milliseconds read_timeout{0};
  // When set and true, the transfer is aborted.
  const std::atomic<bool>* cancel = nullptr;
  // A second flag with the same effect, for a transfer that answers to two
  // parties: the caller's Stop here, the abort of the task that runs the
  // transfer in `cancel` (see send_async).
  const std::atomic<bool>* caller_cancel = nullptr;
  // When non-zero, the time allowed for connecting, sending the request and
  // receiving the head of the final response; reading the body afterwards is
  // not under it. Passing it fails as timed out.
  std::chrono::milliseconds head_timeout{0};
  // When non-zero, the time allowed for reading the body, counted afresh
  // from the arrival of the final head. Passing it fails as timed out.
  std::chrono::milliseconds body_timeout{0};
  // When set, a transfer that fails after the final head arrived still
  // answers with that head; the failure is in HttpResponse::body_error.
  bool report_body_errors = false;
  // Further trust anchors (a PEM file, a private CA) beside the system's;
  // empty for none. Certificates are always verified.
  std::string ca_file;
  // When set, only https is spoken, redirects included.
  bool https_only = false;
  // Names of the headers that carry a credential: a redirect to another
  // origin (scheme, host or port) is followed without them. The bodies of
  // the redirect answers never reach on_body_chunk.
  std::vector<std::string> credential_headers;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // names as received
  std::string body;
  // Only with HttpRequest::report_body_errors: the body could not be read
  // to its end ("error reading response body: <cause>").
  std::optional<std::string> body_error;
  // With body_error: a time limit ended the reading (timeout, body_timeout
  // or read_timeout), not the peer or the connection.
  bool body_timed_out = false;
  // First header of that name, compared without regard to ASCII case.
  std::string header(std::string_view name) const;
};

// What went wrong below HTTP: the text of a failed send starts with
// "error sending request for url (<url>): " and names the cause.
// The URL without query, fragment and user information, for error texts.
std::string url_for_messages(std::string_view url);

// The status code, a blank and its standard reason phrase ("200 OK"), or
// "<unknown status code>" in place of the phrase.
std::string status_line(long status);

enum class TransportFailure { none, timeout, connect, cancelled, other };
TransportFailure classify_transport_error(std::string_view error_text);

// How a client chooses its proxy.
enum class ProxyRule {
  system,  // the environment's proxy settings (http_proxy, https_proxy, all_proxy, no_proxy)
  direct,  // no proxy at all, whatever the environment says
  custom,  // one proxy for every scheme
};

struct ClientBuilder {
  HeaderList default_headers;
  std::chrono::seconds pool_idle_timeout{300};
  long pool_max_idle_per_host = 5;
  std::chrono::seconds tcp_keepalive{30};
  ProxyRule proxy_rule = ProxyRule::system;
  std::string proxy_url;  // for ProxyRule::custom

  // Fails when the custom proxy text is not a URL the client can use.
  Result<class HttpClient> build() const;
};

// A connection the client opened for a protocol it does not speak itself
// (a WebSocket): its proxy rule and proxy URL apply, a CONNECT tunnel is
// made through any HTTP(S) proxy, and TLS to an https target is done.
// Every call on one connection must come from one thread at a time.
class RawConnection {
 public:
  enum class Io { done, again, closed, failed };
  struct IoResult {
    Io state = Io::done;
    std::size_t bytes = 0;
    std::string error;  // for failed
    int code = 0;       // the client's own code, for failed
  };
  virtual ~RawConnection() = default;
  virtual IoResult send(const void* data, std::size_t size) = 0;
  virtual IoResult recv(void* data, std::size_t size) = 0;
  // The socket to wait on for readiness; -1 when there is none.
  virtual int socket_fd() const = 0;
};

struct RawConnectOptions {
  RawConnectOptions() = default;
  // Further trust anchors (PEM) for the target and for an HTTPS proxy;
  // verification is always on.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{0};
  // When set and true, the connect is aborted.
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr std::string_view kFailedAtTheProxy = " (at the proxy)";

class HttpClient {
 public:
  // Blocking: opens the connection to the URL's host (http or https).
  // Failures read "error sending request for url (...): <cause>: <text>",
  // the library's generic text, ending in kFailedAtTheProxy when the
  // connection that could not be made was the proxy's (which is not named).
  Result<std::unique_ptr<RawConnection>> connect_raw(const std::string& url, const RawConnectOptions& options) const;
  HttpClient() = default;  // an empty handle; send() fails
  Result<HttpResponse> send(const HttpRequest& request) const;
  bool valid() const { return impl_ != nullptr; }
  ProxyRule proxy_rule() const;
  // Two handles are the same client when they share one pool.
  bool same_client(const HttpClient& other) const { return impl_ == other.impl_; }

  struct Impl;

 private:
  friend struct ClientBuilder;
  // One exchange; with `follow` false a redirect answer is the response and
  // `location` its resolved target.
  Result<HttpResponse> send_once(const HttpRequest& request, bool follow, std::string* location) const;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace dovize::net
