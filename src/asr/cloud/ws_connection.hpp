// An open WebSocket as a duplex stream of messages, the same on every route
// of the connector. A connection may be used from two tasks at once, one
// receiving and one sending; each half runs one operation at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::asr::cloud {

using WsHeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsCloseFrame {
  WsCloseFrame() = default;
  WsCloseFrame(uint16_t c, std::string r) : code(c), reason(std::move(r)) {}
  uint16_t code = 1000;
  std::string reason;
};

// The value types below have constructors and so are no aggregates: GCC 12
// mishandles aggregate temporaries and parameters of coroutines.
class WsMessage {
 public:
  enum class Kind { Text, Binary, Ping, Pong, Close, Frame };
  Kind kind = Kind::Text;
  std::string data;                   // the payload (the raw bytes for Frame)
  std::optional<WsCloseFrame> close;  // Close only; none means no close frame

  WsMessage() = default;
  WsMessage(Kind k, std::string d, std::optional<WsCloseFrame> c = std::nullopt)
      : kind(k), data(std::move(d)), close(std::move(c)) {}

  static WsMessage text(std::string t) { return {Kind::Text, std::move(t)}; }
  static WsMessage binary(std::string b) { return {Kind::Binary, std::move(b)}; }
  static WsMessage ping(std::string p = {}) { return {Kind::Ping, std::move(p)}; }
  static WsMessage pong(std::string p = {}) { return {Kind::Pong, std::move(p)}; }
  static WsMessage closing(std::optional<WsCloseFrame> frame = std::nullopt) {
    return {Kind::Close, {}, std::move(frame)};
  }
  static WsMessage frame(std::string raw) { return {Kind::Frame, std::move(raw)}; }
};

// RFC 6455 section 7.4 classes of a close code; the number is always kept.
enum class CloseCodeClass { Named, Reserved, Registered, PrivateUse, Invalid };
CloseCodeClass classify_close_code(uint16_t code);

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // The next message; nothing at the end of the stream. Pings are answered
  // by the connection itself and reported as Ping messages after the fact.
  // With `idle_limit`, the wait fails with kWsIdleTimeoutText once that long
  // passed without any frame (a control frame restarts it); the connection
  // is then closed.
  virtual Task<Result<std::optional<WsMessage>>> receive(
      std::optional<std::chrono::milliseconds> idle_limit = std::nullopt) = 0;
  // Writes one message whole (ready, start, flush). A Close message starts
  // the closing handshake; a raw frame is refused and the connection stays
  // usable.
  virtual Task<Status> send(WsMessage message) = 0;
  // Sends a close 1000 unless one was sent, and releases the connection.
  virtual Task<Status> close() = 0;
  // Ends the connection at once, without a closing handshake: whatever
  // waits on it ends (a pending read with the end of the stream). From any
  // thread; dropping the connection does it too.
  virtual void drop() = 0;

  // The service's address as failures name it ("api.example.com:443"), set
  // by the connector once the connection is open.
  const std::string& address() const { return address_; }
  void set_address(std::string address) { address_ = std::move(address); }

 private:
  std::string address_;
};

inline constexpr const char* kWsIdleTimeoutText = "WebSocket read timed out";
// How long the closing handshake waits for the peer's Close frame before the
// socket is dropped: a peer that went silent never holds a close.
inline constexpr std::chrono::milliseconds kWsCloseHandshakeLimit{2000};
inline constexpr const char* kWsRawFrameText = "Raw WebSocket frames are not supported on this route";

// The two halves of one connection, for a receiving and a sending task.
struct WsHalves {
  std::shared_ptr<WsConnection> receiver;
  std::shared_ptr<WsConnection> sender;
};
inline WsHalves split(std::unique_ptr<WsConnection> connection) {
  std::shared_ptr<WsConnection> shared(std::move(connection));
  return {shared, shared};
}

// The limits of each way of opening the tunnel stream.
struct WsTunnelLimits {
  WsTunnelLimits() = default;
  WsTunnelLimits(std::chrono::milliseconds d, std::chrono::milliseconds h, std::chrono::milliseconds s)
      : direct(d), http_proxy(h), socks5(s) {}
  std::chrono::milliseconds direct{10000};
  std::chrono::milliseconds http_proxy{10000};
  std::chrono::milliseconds socks5{10000};
};

// The server's answer to the upgrade request.
struct WsHandshakeResponse {
  WsHandshakeResponse() = default;
  unsigned status = 0;
  unsigned version = 11;  // 11 for HTTP/1.1
  WsHeaderList headers;
  std::string body;  // on a refusal, where the route reads one
  std::string header(std::string_view name) const;
};

struct WsConnectResult {
  WsConnectResult() = default;
  std::unique_ptr<WsConnection> connection;  // set on success
  WsHandshakeResponse response;              // on success, and on an HTTP refusal
  std::string error;                         // the display text of a failure
  bool http_error = false;                   // the upgrade was answered with another status than 101
  // The connection to the service was not made: refused or unreachable, or
  // not made within the connector's limit, directly or as a proxy answered
  // (never a proxy that could not be reached). `error` names the service's
  // address in the user's words.
  bool unreachable = false;

  bool ok() const { return connection != nullptr; }
  static WsConnectResult failure(std::string text) {
    WsConnectResult r;
    r.error = std::move(text);
    return r;
  }
};

}  // namespace dovize::asr::cloud
