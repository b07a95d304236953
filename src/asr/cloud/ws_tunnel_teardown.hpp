// Internal to the tunnel route: how a WebSocket over the tunnel's stream
// (plain or TLS) ends once the close frames are exchanged, or once the
// client fails the connection over a broken frame: the socket is closed, as
// on the HTTP client's route. Beast's own teardown reads on until the peer
// closes; when the peer has already hung up, that read fails with a reset
// and Beast reports the reset in place of the protocol error that made it
// close, and a reset reads as the end of the stream. Include this before
// the handshake header in the file that instantiates the stream; these
// overloads are more specialised than Beast's and so are chosen.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/core/role.hpp>

#include <utility>

namespace boost::beast {

template <class TeardownHandler>
void async_teardown(role_type, tcp_stream& stream, TeardownHandler&& handler) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
  net::post(stream.get_executor(),
            beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::system::error_code{}));
}

template <class TeardownHandler>
void async_teardown(role_type, ssl_stream<tcp_stream>& stream, TeardownHandler&& handler) {
  boost::system::error_code ignored;
  get_lowest_layer(stream).socket().close(ignored);
  net::post(stream.get_executor(),
            beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::system::error_code{}));
}

}  // namespace boost::beast
