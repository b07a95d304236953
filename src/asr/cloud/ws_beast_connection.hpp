// Internal: the WsConnection over a Beast WebSocket stream, for the tunnel
// stream (plain or TLS) and the HTTP client's connection alike. Every
// operation runs on the stream's own strand, so a receiving and a sending
// task may use it at once.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>

#include "asr/cloud/ws_connection.hpp"

namespace dovize::asr::cloud::detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

std::optional<WsCloseFrame> close_frame_of(const websocket::close_reason& reason);
websocket::close_reason close_reason_of(const std::optional<WsCloseFrame>& frame);
// The end of a stream rather than a failure.
bool is_end_of_stream(const boost::system::error_code& ec);
// The error text of an upgrade answered with another status than 101, the
// same on every route: "HTTP error: 401 Unauthorized (the service refused
// the API key)", "HTTP error: 503 Service Unavailable".
std::string upgrade_refusal_text(unsigned status);

template <class Stream>
class BeastWsConnection final : public WsConnection {
 public:
  struct State {
    template <class... Args>
    explicit State(Args&&... args) : ws(std::forward<Args>(args)...) {}
    websocket::stream<Stream> ws;
    std::shared_ptr<void> keep;  // what the stream needs to outlive it (the TLS context)
    std::deque<WsMessage> control;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool ended = false;
    bool close_sent = false;
    // What ended the stream on the peer's side (its end, a reset, the idle
    // limit): a write that fails afterwards reports it rather than the
    // socket this side then dropped.
    boost::system::error_code end_cause;
    std::chrono::milliseconds close_limit = kWsCloseHandshakeLimit;
    // The HTTP client's WebSocket has no close without a status: there a
    // Close message without a frame goes out as 1000 with an empty reason.
    bool frameless_close_is_normal = false;
  };

  explicit BeastWsConnection(std::shared_ptr<State> state) : st_(std::move(state)) {
    State* raw = st_.get();
    st_->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
      raw->last_activity = std::chrono::steady_clock::now();
      if (kind == websocket::frame_type::ping) raw->control.push_back(WsMessage::ping(std::string(payload)));
      if (kind == websocket::frame_type::pong) raw->control.push_back(WsMessage::pong(std::string(payload)));
    });
  }
  // Whatever is still pending ends; the socket is released with the state.
  ~BeastWsConnection() override { drop(); }

  void drop() override {
    auto st = st_;
    boost::asio::post(st->ws.get_executor(), [st] { drop_socket(*st); });
  }

  // Each operation runs on the stream's strand; run_on carries a time limit
  // of the caller there and drops it once the operation has ended.
  Task<Result<std::optional<WsMessage>>> receive(std::optional<std::chrono::milliseconds> idle_limit) override {
    co_return co_await run_on(st_->ws.get_executor(), do_receive(st_, idle_limit));
  }
  Task<Status> send(WsMessage message) override {
    co_return co_await run_on(st_->ws.get_executor(), do_send(st_, std::move(message)));
  }
  Task<Status> close() override { co_return co_await run_on(st_->ws.get_executor(), do_close(st_)); }

 private:
  static Task<boost::system::error_code> read_one(std::shared_ptr<State> st, beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    co_await st->ws.async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec;
  }
  static Task<void> idle_watch(std::shared_ptr<State> st, std::chrono::milliseconds limit) {
    for (;;) {
      auto due = st->last_activity + limit;
      auto now = std::chrono::steady_clock::now();
      if (now >= due) co_return;
      co_await sleep_for(due - now);
    }
  }
  static void drop_socket(State& st, boost::system::error_code cause = {}) {
    st.ended = true;
    if (cause && !st.end_cause) st.end_cause = cause;
    boost::system::error_code ec;
    beast::get_lowest_layer(st.ws).socket().close(ec);
  }

  static Task<Result<std::optional<WsMessage>>> do_receive(std::shared_ptr<State> st,
                                                           std::optional<std::chrono::milliseconds> idle) {
    using Out = Result<std::optional<WsMessage>>;
    if (!st->control.empty()) {
      auto m = std::move(st->control.front());
      st->control.pop_front();
      co_return Out(std::optional<WsMessage>(std::move(m)));
    }
    if (st->ended) co_return Out(std::optional<WsMessage>());
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    st->last_activity = std::chrono::steady_clock::now();
    if (idle) {
      auto r = co_await dovize::detail::race(read_one(st, buffer), idle_watch(st, *idle));
      if (!r) {
        drop_socket(*st, boost::asio::error::timed_out);
        co_return Out(err(kWsIdleTimeoutText));
      }
      ec = *r;
    } else {
      ec = co_await read_one(st, buffer);
    }
    if (ec == websocket::error::closed) {
      st->ended = true;
      co_return Out(std::optional<WsMessage>(WsMessage::closing(close_frame_of(st->ws.reason()))));
    }
    if (is_end_of_stream(ec)) {
      drop_socket(*st, ec);
      co_return Out(std::optional<WsMessage>());
    }
    if (ec) {
      drop_socket(*st, ec);
      co_return Out(err(ec.message()));
    }
    std::string data = beast::buffers_to_string(buffer.data());
    co_return Out(std::optional<WsMessage>(st->ws.got_text() ? WsMessage::text(std::move(data))
                                                             : WsMessage::binary(std::move(data))));
  }

  static Task<Status> do_send(std::shared_ptr<State> st, WsMessage m) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    switch (m.kind) {
      case WsMessage::Kind::Frame:
        co_return err(kWsRawFrameText);
      case WsMessage::Kind::Text:
      case WsMessage::Kind::Binary:
        st->ws.text(m.kind == WsMessage::Kind::Text);
        co_await st->ws.async_write(asio::buffer(m.data), asio::redirect_error(asio::use_awaitable, ec));
        break;
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong: {
        if (m.data.size() > 125) co_return err("WebSocket control frame payload too long");
        websocket::ping_data payload(m.data.data(), m.data.size());
        if (m.kind == WsMessage::Kind::Ping)
          co_await st->ws.async_ping(payload, asio::redirect_error(asio::use_awaitable, ec));
        else
          co_await st->ws.async_pong(payload, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      case WsMessage::Kind::Close: {
        st->close_sent = true;
        if (!m.close && st->frameless_close_is_normal) m.close = WsCloseFrame(1000, "");
        ec = co_await close_handshake(st, close_reason_of(m.close));
        if (is_end_of_stream(ec)) ec = {};
        break;
      }
    }
    if (ec && st->end_cause) ec = st->end_cause;
    if (ec) co_return err(ec.message());
    co_return ok_status();
  }

  // Sends the close frame and awaits the peer's, for at most the handshake
  // limit: then the socket is dropped, which ends the wait. The watchdog
  // runs on the stream's strand, beside no other use of the stream.
  static Task<boost::system::error_code> close_handshake(std::shared_ptr<State> st, websocket::close_reason reason) {
    boost::asio::steady_timer watchdog(st->ws.get_executor(), st->close_limit);
    std::weak_ptr<State> weak = st;
    watchdog.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto held = weak.lock()) drop_socket(*held);
    });
    boost::system::error_code ec;
    co_await st->ws.async_close(reason, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    watchdog.cancel();
    co_return ec;
  }

  static Task<Status> do_close(std::shared_ptr<State> st) {
    if (!st->close_sent && st->ws.is_open()) {
      st->close_sent = true;
      (void)co_await close_handshake(st, websocket::close_reason(websocket::close_code::normal));
    }
    drop_socket(*st);
    co_return ok_status();
  }

  std::shared_ptr<State> st_;
};

}  // namespace dovize::asr::cloud::detail
