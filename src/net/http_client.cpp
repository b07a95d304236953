/*
 * Sends HTTP requests through libcurl and opens raw connections for other protocols. send decides
 * who follows redirects and calls send_once for one exchange; send_once checks the headers, tests
 * that libcurl is loaded, sets up an easy handle and drives it, while on_header and on_body fill a
 * Transfer on its stack. Settings and the pool live in the Impl that copies of a client share;
 * guards reach a transfer through a thread-local pointer that send_guarded sets for the length of
 * one call. Failures come back as texts whose fixed wording classify_transport_error reads, so the
 * two must change together.
 */
#include "core/unicode.hpp"
#include "net/curl_library.hpp"
#include "net/guarded_send.hpp"
#include "net/http_client.hpp"
#include "net/reason_phrase.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace dovize::net {
namespace {

using unicode::ascii_iequals;

bool has_control_break(std::string_view text) {
  // The length 3 is needed: built from the bare literal, the view would end before the NUL and a
  // NUL in the text would pass unnoticed.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Only decides which of the two messages header_refusal gives. Names in the fixed list count as
// key headers even when the request did not list them as credentials.
bool is_key_header(std::string_view name, const std::vector<std::string>& credential_headers) {
  for (std::string_view known : {"authorization", "proxy-authorization", "x-api-key", "api-key", "x-goog-api-key"})
    if (ascii_iequals(name, known)) return true;
  return std::any_of(credential_headers.begin(), credential_headers.end(),
                     [&](const std::string& c) { return ascii_iequals(c, name); });
}

// Why a header cannot go out, or nothing. A value never appears in the text:
// it may be a key.
std::optional<std::string> header_refusal(const HeaderList& headers,
                                          const std::vector<std::string>& credential_headers) {
  for (const auto& [name, value] : headers) {
    // The name is tested first, because the messages further down quote it: a name with a line
    // break must not get into an error text.
    if (name.empty() || has_control_break(name))
      return std::string("a header name is empty or contains a line break or NUL character");
    if (!has_control_break(value)) continue;
    if (is_key_header(name, credential_headers))
      return "the API key sent in the " + name +
             " header contains a line break or NUL character; check the API key setting";
    return "the value of the " + name +
           " header contains a line break or NUL character; check the setting it comes from";
  }
  return std::nullopt;
}

}  // namespace

std::string url_for_messages(std::string_view url) {
  // Query strings can carry keys and user information a password: neither
  // goes into an error text.
  std::string out(url.substr(0, url.find_first_of("?#")));
  // The user information ends at the last @ that comes before the path, so an @ inside the path
  // stays. For u:p@host/a@b?k=1 the query is cut first; with no scheme host_start is 0, the path
  // starts at 8, the search backwards from there finds the @ at 3, and four characters are erased,
  // which leaves host/a@b.
  auto scheme_end = out.find("://");
  std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto path_start = out.find('/', host_start);
  auto at = out.rfind('@', path_start == std::string::npos ? std::string::npos : path_start);
  if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  return out;
}

// A client's connections, DNS answers and TLS sessions are shared by its
// transfers. The share, and libcurl itself, are set up by the first transfer:
// the clients built at start cost nothing until one is used.
struct HttpClient::Impl {
  ClientBuilder settings;
  // Guards the one attempt to make the share. If that attempt yields null it is not repeated, and
  // send_once answers "cannot create transfer" for this client from then on.
  std::once_flag share_once;
  CURLSH* share_ = nullptr;
  // One mutex for each kind of data libcurl can lock, indexed by curl_lock_data.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  explicit Impl(ClientBuilder b) : settings(std::move(b)) {}
  ~Impl() {
    // Runs while the mutexes still exist, since members are destroyed after the destructor body;
    // the cleanup may still call lock and unlock. The pointer is null for a client that never sent
    // anything.
    if (share_) curl_share_cleanup(share_);
  }
  // The share keeps this object's address as its callback data, so an Impl must stay where it was
  // built.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Only once libcurl is loaded.
  CURLSH* share() {
    std::call_once(share_once, [this] {
      share_ = curl_share_init();
      if (!share_) return;
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share_;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access mode libcurl passes is ignored: shared access takes the mutex exclusively as
    // well. Locks of different kinds do not wait for each other.
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

std::string HttpResponse::header(std::string_view name) const {
  // A repeated header yields its first value, and a missing one the same empty string as a header
  // without a value; search headers directly where that difference matters.
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return {};
}

std::string status_line(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

TransportFailure classify_transport_error(std::string_view text) {
  // The closing bracket and colon tie each match to the place right after the URL, where send_once
  // and connect_raw put the cause. "...): timed out: no response head within 500 ms" gives
  // timeout, "...): invalid header: ..." falls through to other, and a text without the common
  // prefix, such as a guard's refusal or a multipart error, normally gives none.
  if (text.find("): timed out") != std::string_view::npos) return TransportFailure::timeout;
  if (text.find("): connection failed") != std::string_view::npos) return TransportFailure::connect;
  if (text.find("): cancelled") != std::string_view::npos) return TransportFailure::cancelled;
  if (text.rfind("error sending request for url (", 0) == 0) return TransportFailure::other;
  return TransportFailure::none;
}

Result<HttpClient> ClientBuilder::build() const {
  // A custom proxy is checked by libcurl, which is loaded for it; without
  // the library the client is built and its first transfer says why it
  // cannot run.
  if (proxy_rule == ProxyRule::custom && curl_load_failure().empty()) {
    CURLU* u = curl_url();
    // With CURLU_NON_SUPPORT_SCHEME this tests the form of the URL only: a scheme this libcurl
    // cannot speak is accepted here and shows up in the first transfer.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, proxy_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return err(std::string("builder error: invalid proxy URL: ") + curl_url_strerror(rc));
  }
  // The builder is copied into the Impl, so changing it afterwards does not touch clients already
  // built.
  return HttpClient(std::make_shared<HttpClient::Impl>(*this));
}

ProxyRule HttpClient::proxy_rule() const { return impl_ ? impl_->settings.proxy_rule : ProxyRule::direct; }

namespace {

bool cancel_requested(const HttpRequest& request) {
  // Either flag is enough and a null pointer means not cancelled. The flags are read again during
  // the transfer, so they must outlive it.
  return (request.cancel && request.cancel->load()) || (request.caller_cancel && request.caller_cancel->load());
}

// The state libcurl's callbacks share with send_once for one exchange. It holds a pointer to the
// request, and the easy handle holds pointers to it, so both must stay in place until the handle
// is cleaned up.
struct Transfer {
  const HttpRequest* request;
  HttpResponse response;
  // Set when a caller's callback returned false. libcurl then reports a write error, and this flag
  // lets send_once tell that wanted stop from a real failure.
  bool aborted_by_reader = false;
  long head_status = 0;
  bool head_delivered = false;
  bool final_head = false;  // the head of the response the transfer ends with has arrived
  bool follows = true;      // libcurl follows redirects itself
  std::optional<std::string> refused_address{};
};

// The guards of the send_guarded call running on this thread, if any.
thread_local const SendGuards* t_guards = nullptr;

// libcurl calls this before it connects a socket of its own making, after name lookup, so the
// check sees the numeric address. It reads t_guards without a null test: it may be installed only
// when check_address is set, and must run on the thread that called send_guarded.
curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (auto refusal = t_guards->check_address(&address->addr)) {
    // The text is kept here because libcurl's own result would only say that the connection
    // failed; send_once returns this text instead.
    t->refused_address = std::move(refusal);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool is_followed_redirect(long status, const HeaderList& headers) {
  // Other 3xx answers, such as 304, are final responses, and so is one of these five when it has
  // no Location header.
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) { return ascii_iequals(h.first, "location"); });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  // Claims the bytes of a redirect answer as handled and drops them, so neither the callbacks nor
  // the collected body see them while send follows redirects itself.
  if (!t->follows && is_followed_redirect(t->head_status, t->response.headers)) return size * n;
  // The head is handed over on the first body bytes, not at the end of the headers, which is why a
  // response without a body never triggers the call.
  if (t->request->on_response_head && !t->head_delivered) {
    t->head_delivered = true;
    if (!t->request->on_response_head(t->head_status, t->response.headers)) {
      t->aborted_by_reader = true;
      // Any return value other than the number of bytes offered makes libcurl end the transfer
      // with a write error.
      return 0;
    }
  }
  if (t->request->on_body_chunk) {
    if (!t->request->on_body_chunk(chunk)) {
      t->aborted_by_reader = true;
      return 0;
    }
  } else {
    t->response.body.append(chunk);
  }
  return size * n;
}

// libcurl calls this once for each complete header line, including the status line and the blank
// line that closes a head.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new response (after 100-continue or a redirect)
    auto space = line.find(' ');
    // Takes the three characters after the first space: in "HTTP/1.1 200 OK" the space is at 8 and
    // characters 9 to 11 give 200. A line without a space gives 0, which never counts as a final
    // head.
    t->head_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim answer such as 100 does not end the wait for the head. Nor does a redirect that
    // libcurl will follow; when send follows redirects, the redirect's head is the final one of
    // this exchange.
    if (t->head_status >= 200 && (!t->follows || !is_followed_redirect(t->head_status, t->response.headers)))
      t->final_head = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Cuts the line ending along with trailing spaces, so " text/plain \r\n" is stored as
    // "text/plain".
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, the same code the loop in
  // send_once sets, so both ways of noticing a cancel read as "cancelled".
  return cancel_requested(*t->request) ? 1 : 0;
}

}  // namespace

namespace {

// The client's proxy rule on one transfer.
void apply_proxy_rule(CURL* curl, const ClientBuilder& s) {
  switch (s.proxy_rule) {
    case ProxyRule::system:
      break;  // libcurl reads the proxy environment itself
    case ProxyRule::direct:
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      break;
    case ProxyRule::custom:
      curl_easy_setopt(curl, CURLOPT_PROXY, s.proxy_url.c_str());
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
      break;
  }
}

// Scheme, host and port of a URL; empty when it does not parse.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // Asks for the scheme's default port when the URL has none, so an https URL with :443 and one
    // without a port compare as the same origin.
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (scheme && host) out = std::string(scheme) + "://" + host + ":" + (port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  // Scheme and host are compared without regard to case, so a redirect that only changes their
  // spelling keeps its credentials.
  return unicode::ascii_lower(out);
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  const bool checks_redirects = t_guards && t_guards->check_redirect;
  // Without credentials or a redirect check libcurl follows redirects itself. An address check
  // alone also goes this way, since on_open_socket still sees the connections opened for later
  // hops.
  if (request.credential_headers.empty() && !checks_redirects) return send_once(request, true, nullptr);
  // Redirects are followed here, so that a credential stays with its origin.
  constexpr int kMaxRedirects = 10;
  // A working copy: URL, method, body and headers change from hop to hop, while the original
  // request keeps the full limits and the list of credential names.
  HttpRequest hop = request;
  const auto start = std::chrono::steady_clock::now();
  for (int redirects = 0;; ++redirects) {
    if (request.head_timeout.count() > 0) {
      auto left = request.head_timeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // The time already spent on earlier hops is taken off, so the limit covers the whole chain:
      // with 1000 ms allowed and 400 ms gone, the next hop gets 600. The floor of 1 ms matters
      // because 0 would mean no limit at all.
      hop.head_timeout = std::max(left, std::chrono::milliseconds(1));
    }
    if (request.timeout.count() > 0) {
      auto left = request.timeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      hop.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    std::string location;
    auto sent = send_once(hop, false, &location);
    if (!sent || !is_followed_redirect(sent->status, sent->headers) || location.empty()) return sent;
    // Tested after the answer came in, so ten redirects are followed in up to eleven exchanges,
    // and the error appears when the eleventh is a redirect too.
    if (redirects == kMaxRedirects)
      return err("error sending request for url (" + url_for_messages(request.url) +
                 "): request failed: Maximum (10) redirects followed");
    // The target is shown to the check before anything is sent to it, and a refusal is returned
    // word for word.
    if (checks_redirects)
      if (auto refusal = t_guards->check_redirect(location)) return err(std::move(*refusal));
    // Compared with the hop just made, not with the first URL. The headers are removed from the
    // working copy for good: going from A to B and back to A, the last request also goes without
    // them.
    if (origin_of(location) != origin_of(hop.url))
      std::erase_if(hop.headers, [&](const auto& h) {
        return std::any_of(request.credential_headers.begin(), request.credential_headers.end(),
                           [&](const std::string& name) { return ascii_iequals(h.first, name); });
      });
    const long status = sent->status;
    // A 303 goes on as a GET without a body, a 301 or 302 only if the method was POST. 307 and 308
    // repeat the method and the body.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
      hop.multipart.clear();
    }
    hop.url = std::move(location);
  }
}

Result<HttpResponse> HttpClient::send_once(const HttpRequest& request, bool follow, std::string* location) const {
  if (!impl_) return err("error sending request for url (" + url_for_messages(request.url) + "): no HTTP client");
  const ClientBuilder& s = impl_->settings;
  // Client defaults are checked along with the request's own headers, and before libcurl is
  // needed, so a broken key is reported even where the library cannot be loaded.
  for (const HeaderList* list : {&s.default_headers, &request.headers})
    if (auto refusal = header_refusal(*list, request.credential_headers))
      return err("error sending request for url (" + url_for_messages(request.url) + "): invalid header: " + *refusal);
  if (const std::string& failure = curl_load_failure(); !failure.empty())
    return err("error sending request for url (" + url_for_messages(request.url) + "): request failed: " + failure);
  CURLSH* share = impl_->share();
  // No easy handle is made when the share is missing, so the single test below covers both
  // failures.
  CURL* curl = share ? curl_easy_init() : nullptr;
  if (!curl)
    return err("error sending request for url (" + url_for_messages(request.url) + "): cannot create transfer");
  Transfer transfer{&request, {}, false};
  transfer.follows = follow;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which a program with several threads needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  // Counts only when libcurl follows redirects itself; the loop in send has its own limit of the
  // same size, and the two should stay equal.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(s.pool_idle_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, s.pool_max_idle_per_host);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // Despite its name this switches the progress callback on: without the 0 libcurl never calls
  // on_progress.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (request.timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // libcurl counts this limit in whole seconds, so the time is rounded up: 1500 ms becomes 2 s and
  // 1 ms becomes 1 s. The transfer fails when it stays below 1 byte per second for that long.
  if (request.read_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, (request.read_timeout.count() + 999) / 1000)));
  }
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, request.ca_file.c_str());
  }
  // The second option covers redirects libcurl follows itself. When send follows them, the hop
  // carries https_only along and the first option holds for its URL.
  if (request.https_only) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }

  apply_proxy_rule(curl, s);

  curl_mime* mime = nullptr;
  // For GET and HEAD neither body nor multipart is looked at; a request that has to send data
  // needs another method.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.multipart.empty()) {
      mime = curl_mime_init(curl);
      for (const auto& part : request.multipart) {
        curl_mimepart* p = curl_mime_addpart(mime);
        CURLcode mc = p ? curl_mime_name(p, part.name.c_str()) : CURLE_OUT_OF_MEMORY;
        if (mc == CURLE_OK) mc = curl_mime_data(p, part.data.data(), part.data.size());
        // The file name turns the part from a text field into a file upload; without a content
        // type libcurl picks one itself.
        if (mc == CURLE_OK && part.file_name) mc = curl_mime_filename(p, part.file_name->c_str());
        if (mc == CURLE_OK && part.content_type) mc = curl_mime_type(p, part.content_type->c_str());
        // Only the form and the easy handle exist so far, so these two are all there is to free.
        // The header and pin lists are built later; whoever moves them up has to free them here as
        // well.
        if (mc != CURLE_OK) {
          curl_mime_free(mime);
          curl_easy_cleanup(curl);
          return err("error building multipart form for url (" + url_for_messages(request.url) +
                     "): " + curl_easy_strerror(mc));
        }
      }
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else if (request.method != "DELETE" || !request.body.empty()) {
      // libcurl keeps this pointer and does not copy the data. The request outlives the blocking
      // call, so the bytes stay valid; the explicit size lets the body contain NUL bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  // t_guards is read on the calling thread, which also runs the transfer, so the callback finds
  // the same guards.
  if (t_guards && t_guards->check_address) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  curl_slist* pinned = nullptr;
  if (t_guards)
    for (const auto& entry : t_guards->resolve) pinned = curl_slist_append(pinned, entry.c_str());
  if (pinned) curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
  curl_slist* headers = nullptr;
  auto has_header = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return ascii_iequals(h.first, name); });
  };
  // A header of the request replaces the client's default of the same name instead of being sent
  // beside it.
  for (const auto& [k, v] : s.default_headers)
    if (!has_header(k)) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // libcurl drops "Name:" and sends "Name;" as a header with an empty value.
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // Removes the Expect header libcurl adds to larger uploads, so the body is sent without waiting
  // for a 100 answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  // The transfer runs on a private multi handle so that the time allowed for
  // the head and a cancel request are looked at every few milliseconds.
  const auto head_deadline = request.head_timeout.count() > 0 ? std::chrono::steady_clock::now() + request.head_timeout
                                                              : std::chrono::steady_clock::time_point::max();
  // Connections belong to the client's share, so they can be reused after this short-lived multi
  // handle is gone.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, curl);
  CURLcode rc = CURLE_OK;
  bool head_timed_out = false;
  bool body_timed_out = false;
  auto body_deadline = std::chrono::steady_clock::time_point::max();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        done = true;
      }
    // A finished transfer is accepted before cancel and the deadlines are looked at, so an answer
    // that arrived in this turn is not thrown away as late.
    if (done) break;
    if (cancel_requested(request)) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    long wait_ms = 50;
    // The head limit stops counting once final_head is set, and the body limit below takes over;
    // at most one of them applies in a turn.
    if (!transfer.final_head && head_deadline != std::chrono::steady_clock::time_point::max()) {
      if (now >= head_deadline) {
        head_timed_out = true;
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      // The division cuts off fractions, so 1 is added: with 0.4 ms left the wait is 1 ms, not 0,
      // which would make the loop spin. With 30 ms left it waits up to 31 instead of 50.
      auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline - now).count() + 1;
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left_ms));
    }
    if (transfer.final_head && request.body_timeout.count() > 0) {
      // Set once, in the first turn that sees the final head. With 200 ms allowed and the head
      // seen at 1000, the deadline is 1200 and data arriving later does not move it.
      if (body_deadline == std::chrono::steady_clock::time_point::max()) body_deadline = now + request.body_timeout;
      if (now >= body_deadline) {
        body_timed_out = true;
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(body_deadline - now).count() + 1;
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left_ms));
    }
    // Returns early when the socket has activity, so the wait only bounds how late a cancel or a
    // deadline is noticed.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (location) {
    char* target = nullptr;
    // The target string belongs to the easy handle, so it has to be copied before the cleanup
    // below.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) *location = target;
  }
  // libcurl wants the easy handle detached before either handle is destroyed. The lists and the
  // form are freed only once the transfer that uses them has ended; the free functions accept null
  // for those never made.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_slist_free_all(pinned);
  curl_mime_free(mime);
  // Comes before the result code is looked at, so a refusal decides the outcome and its text goes
  // out without the usual prefix.
  if (transfer.refused_address) return err(std::move(*transfer.refused_address));

  // A stop asked for by on_response_head or on_body_chunk is no failure: the caller gets the
  // response with its status and headers.
  if (rc != CURLE_OK && !transfer.aborted_by_reader) {
    std::string detail =
        head_timed_out   ? "no response head within " + std::to_string(request.head_timeout.count()) + " ms"
        : body_timed_out ? "body not read within " + std::to_string(request.body_timeout.count()) + " ms"
                         : (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    // A cancel is left out on purpose of this branch: it fails the send even if the head and part
    // of the body had arrived. Otherwise the body collected so far is returned with the error
    // beside it.
    if (request.report_body_errors && transfer.final_head && rc != CURLE_ABORTED_BY_CALLBACK) {
      transfer.response.status = status;
      transfer.response.body_timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      transfer.response.body_error = "error reading response body: " + detail;
      return std::move(transfer.response);
    }
    std::string cause;
    // These words are the ones classify_transport_error searches for. A code not listed here ends
    // up as TransportFailure::other.
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        cause = "timed out";
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        cause = "connection failed";
        break;
      case CURLE_ABORTED_BY_CALLBACK:
        cause = "cancelled";
        break;
      default:
        cause = "request failed";
        break;
    }
    return err("error sending request for url (" + url_for_messages(request.url) + "): " + cause + ": " + detail);
  }
  transfer.response.status = status;
  return std::move(transfer.response);
}

namespace {

// Owns the easy handle that connect_raw connected; destroying the object closes the connection.
// The handle does no HTTP any more and only carries bytes, through TLS where the target uses it.
class CurlRawConnection final : public RawConnection {
 public:
  explicit CurlRawConnection(CURL* curl) : curl_(curl) {}
  ~CurlRawConnection() override { curl_easy_cleanup(curl_); }

  IoResult send(const void* data, std::size_t size) override {
    std::size_t n = 0;
    // May take fewer bytes than offered. The count is returned in bytes, and the caller has to
    // send the rest itself.
    CURLcode rc = curl_easy_send(curl_, data, size, &n);
    return result_of(rc, n);
  }
  IoResult recv(void* data, std::size_t size) override {
    std::size_t n = 0;
    CURLcode rc = curl_easy_recv(curl_, data, size, &n);
    // libcurl reports the peer's orderly close as success with 0 bytes. Passed on as done, it
    // would look like an empty read and a reader could loop forever.
    if (rc == CURLE_OK && n == 0) return {Io::closed, 0, {}};
    return result_of(rc, n);
  }
  int socket_fd() const override {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return -1;
    return static_cast<int>(fd);
  }

 private:
  static IoResult result_of(CURLcode rc, std::size_t n) {
    if (rc == CURLE_OK) return {Io::done, n, {}};
    // Nothing could be moved right now: wait for socket_fd to become ready and repeat the call.
    if (rc == CURLE_AGAIN) return {Io::again, 0, {}};
    return {Io::failed, 0, curl_easy_strerror(rc), static_cast<int>(rc)};
  }
  CURL* curl_;
};

int on_connect_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  // A caller that gave no cancel flag passes null here, which means carry on.
  return (cancel && cancel->load()) ? 1 : 0;
}

}  // namespace

namespace {

// Whether curl's detail of a failed connection ("Failed to connect to <host>
// port <port> after <n> ms: ...") names another host than the URL's: the
// proxy's. A detail in another form names none.
bool tried_another_host(std::string_view detail, const std::string& url) {
  constexpr std::string_view kTried = "Failed to connect to ";
  if (!detail.starts_with(kTried)) return false;
  detail.remove_prefix(kTried.size());
  // For "Failed to connect to relay port 3128 after 2 ms: ..." this yields "relay"; if the URL's
  // host is "api", the connection that failed was the proxy's.
  const std::string_view tried = detail.substr(0, detail.find(" port "));
  CURLU* u = curl_url();
  char* host = nullptr;
  bool other = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string_view name(host);
    // The URL parser returns an IPv6 host in square brackets, so they are taken off before
    // comparing. The view points into host, which is why host is freed only after the comparison.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    other = !unicode::ascii_iequals(name, tried);
  }
  curl_free(host);
  curl_url_cleanup(u);
  return other;
}

}  // namespace

Result<std::unique_ptr<RawConnection>> HttpClient::connect_raw(const std::string& url,
                                                               const RawConnectOptions& options) const {
  const std::string shown = url_for_messages(url);
  if (!impl_) return err("error sending request for url (" + shown + "): no HTTP client");
  const ClientBuilder& s = impl_->settings;
  if (const std::string& failure = curl_load_failure(); !failure.empty())
    return err("error sending request for url (" + shown + "): request failed: " + failure);
  // This handle is not attached to the client's share: a raw connection is the caller's alone and
  // never goes back to the pool.
  CURL* curl = curl_easy_init();
  if (!curl) return err("error sending request for url (" + shown + "): cannot create transfer");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Stops after the connection, the tunnel and TLS are set up, without sending an HTTP request to
  // the target; curl_easy_send and curl_easy_recv work only on a handle connected this way.
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  // Asks an HTTP proxy for a CONNECT tunnel for plain http targets too, as the proxy would
  // otherwise expect ordinary HTTP requests.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // WebSocket framing needs HTTP/1.1 on the wire.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive.count()));
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, options.ca_file.c_str());
  }
  if (options.connect_timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_connect_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options.cancel);
  apply_proxy_rule(curl, s);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // The generic text only: curl's own detail names hosts and proxies.
    std::string cause =
        rc == CURLE_OPERATION_TIMEDOUT ? "timed out"
        : (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
            ? "connection failed"
        : rc == CURLE_ABORTED_BY_CALLBACK ? "cancelled"
                                          : "request failed";
    // The detail in errbuf is used only to decide whose connection failed, and is not shown. A
    // proxy name that does not resolve has its own code; a refused connection has the same code
    // for proxy and target, so the host in the text has to tell them apart.
    const bool at_proxy =
        rc == CURLE_COULDNT_RESOLVE_PROXY || (rc == CURLE_COULDNT_CONNECT && tried_another_host(errbuf, url));
    curl_easy_cleanup(curl);
    return err("error sending request for url (" + shown + "): " + cause + ": " + curl_easy_strerror(rc) +
               (at_proxy ? std::string(kFailedAtTheProxy) : std::string()));
  }
  // From here the returned object owns the handle; on the failure path above it was cleaned up
  // here.
  return std::unique_ptr<RawConnection>(std::make_unique<CurlRawConnection>(curl));
}

Result<HttpResponse> send_guarded(const HttpClient& client, const HttpRequest& request, const SendGuards& guards) {
  // The send is blocking and runs on this thread: its transfers find the
  // guards here, and the request type stays as every caller knows it.
  struct Scope {
    // The previous pointer is put back when the scope ends, also by an exception, so a guarded
    // send made from inside another one's callback leaves the outer guards in force afterwards.
    const SendGuards* saved;
    explicit Scope(const SendGuards* g) : saved(std::exchange(t_guards, g)) {}
    ~Scope() { t_guards = saved; }
  } scope(&guards);
  return client.send(request);
}

}  // namespace dovize::net
