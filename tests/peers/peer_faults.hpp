// How a peer on 127.0.0.1 misbehaves, and the raw moves it is made of, for
// any protocol over TCP (plain or TLS): a peer that goes silent, drips its
// answer, breaks off mid-answer, hangs up without the protocol's goodbye,
// resets the connection or never answers the goodbye. A protocol's stand-in
// plays its well-behaved exchange up to the point where the fault strikes
// (see each fault) and then makes the fault's move with these helpers.
//
//   for (PeerFault f : kPeerFaults) {
//     SCOPED_TRACE(peer_fault_name(f));
//     ...  // the stand-in plays `f`; the client must end at its own limit
//   }
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace dovize::testing {

enum class PeerFault {
  silent,              // accepts, then sends nothing at all (reads on, never answers a goodbye)
  first_then_silent,   // answers the client's first message, then nothing
  half_then_silent,    // after the first answer, half of the next one, then nothing
  drip,                // after the first answer, the next one a byte a second
  hang_up,             // after the first answer, ends the connection without the protocol's goodbye
  never_answer_close,  // the whole exchange, but the client's goodbye is never answered
  reset,               // after the first answer, resets the connection (RST)
};

inline constexpr PeerFault kPeerFaults[] = {
    PeerFault::silent, PeerFault::first_then_silent, PeerFault::half_then_silent,
    PeerFault::drip,   PeerFault::hang_up,           PeerFault::never_answer_close,
    PeerFault::reset,
};

inline const char* peer_fault_name(PeerFault f) {
  switch (f) {
    case PeerFault::silent:
      return "silent";
    case PeerFault::first_then_silent:
      return "first_then_silent";
    case PeerFault::half_then_silent:
      return "half_then_silent";
    case PeerFault::drip:
      return "drip";
    case PeerFault::hang_up:
      return "hang_up";
    case PeerFault::never_answer_close:
      return "never_answer_close";
    case PeerFault::reset:
      return "reset";
  }
  return "?";
}

// The gap between two bytes of a dripped answer.
inline constexpr std::chrono::milliseconds kDripGap{1000};

// Drops the connection with a reset: the client's next read or write fails
// with "Connection reset by peer".
inline void reset_connection(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// Ends the connection in order (FIN both ways) without any closing word of
// the protocol above it.
inline void hang_up(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
}

// Writes the first half of `bytes` (at least one byte); false when the
// write failed.
template <class Stream>
bool write_half(Stream& stream, std::string_view bytes) {
  boost::system::error_code ec;
  const std::size_t half = bytes.size() > 1 ? bytes.size() / 2 : bytes.size();
  boost::asio::write(stream, boost::asio::buffer(bytes.data(), half), ec);
  return !ec;
}

// Writes `bytes` one at a time `gap` apart until all went, a write failed
// or `stopping` holds; true when all went.
template <class Stream>
bool drip(Stream& stream, std::string_view bytes, const std::function<bool()>& stopping,
          std::chrono::milliseconds gap = kDripGap) {
  for (char c : bytes) {
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(&c, 1), ec);
    if (ec) return false;
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping && stopping()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

// Reads and drops whatever comes until the client hangs up or the server
// shuts the connection: the client's writes never block, and nothing it
// sends (a goodbye included) is answered.
template <class Stream>
void drain(Stream& stream) {
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    stream.read_some(boost::asio::buffer(buffer), ec);
    if (ec) return;
  }
}

}  // namespace dovize::testing
