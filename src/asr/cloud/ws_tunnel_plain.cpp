// The tunnel route's ws:// stream, and the frame helpers every Beast
// connection shares.
#include <boost/asio/ssl/error.hpp>

#include "asr/cloud/ws_tunnel_teardown.hpp"
#include "asr/cloud/ws_tunnel_handshake.hpp"

namespace dovize::asr::cloud::detail {

// A code of none stands for a close without a status, which becomes an empty optional, not a frame
// with code 0. The reason is copied out by pointer and length, so the result does not depend on
// Beast's object.
std::optional<WsCloseFrame> close_frame_of(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return WsCloseFrame{static_cast<uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
}

websocket::close_reason close_reason_of(const std::optional<WsCloseFrame>& frame) {
  if (!frame) return websocket::close_reason(websocket::close_code::none);
  websocket::close_reason r(static_cast<std::uint16_t>(frame->code));
  // Beast's reason string has a fixed capacity of 123 bytes, what a control frame's 125 leave
  // after the two-byte code, so a frame's reason has to fit in that.
  r.reason = frame->reason;
  return r;
}

// A TLS peer that drops the connection without a close_notify gives stream_truncated, and a hard
// hang-up gives connection_reset; both count as an end here, like a plain eof.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
         ec == boost::asio::ssl::error::stream_truncated || ec == boost::asio::error::connection_reset;
}

std::string upgrade_refusal_text(unsigned status) {
  std::string text = "HTTP error: " + net::status_line(status);
  if (status == 401) text += " (the service refused the API key)";
  return text;
}

Task<WsConnectResult> ws_tunnel_plain_handshake(TcpSocket socket, const WsRequest& request, const WsTarget& target,
                                                const WsConnectOptions& options, WsTunnelTiming timing) {
  using Conn = BeastWsConnection<beast::tcp_stream>;
  auto st = std::make_shared<Conn::State>(beast::tcp_stream(std::move(socket)));
  // Set before the handshake, which takes over the state.
  st->close_limit = options.close_handshake;
  co_return co_await tunnel_handshake<beast::tcp_stream>(std::move(st), request, target, timing);
}

}  // namespace dovize::asr::cloud::detail
