// A WebSocket stand-in that plays one protocol's well-behaved exchange with
// one of the misbehaviours of peer_faults.hpp: the handler of a WsPeer or a
// MemberPeer script. The exchange is the protocol's (what the peer sends
// once the upgrade is done, and its answer to each client message); the
// fault decides where the peer stops behaving:
//   silent              nothing is sent, everything read and dropped;
//   first_then_silent   the opening and the answer to the first message;
//   half_then_silent    then half of the next frame it would send;
//   drip                then that frame a byte a second;
//   hang_up, reset      then the connection ends without a Close frame, or
//                       is reset;
//   never_answer_close  the whole exchange, but after its last answer
//                       nothing is read as a WebSocket again: the client's
//                       Close is never answered.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "peers/peer_faults.hpp"
#include "peers/ws_peer.hpp"

namespace dovize::testing {

struct WsAnswer {
  std::vector<WsPeerIo::Message> messages;
  bool last = false;  // the exchange's last answer (the final text): nothing more is answered
};

struct WsExchange {
  std::vector<WsPeerIo::Message> opening;
  std::function<WsAnswer(const WsPeerIo::Message&)> answer;
};

// The bytes of one unmasked server frame carrying `m` whole.
inline std::string ws_frame_bytes(const WsPeerIo::Message& m) {
  std::string f(1, static_cast<char>(m.text ? 0x81 : 0x82));
  const std::size_t n = m.data.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return f + m.data;
}

inline void play_ws_fault(WsPeerIo& io, PeerFault fault, const WsExchange& exchange) {
  if (fault == PeerFault::silent) return io.drain();
  auto send = [&](const std::vector<WsPeerIo::Message>& messages) {
    for (const auto& m : messages)
      if (!io.write(m.text, m.data)) return false;
    return true;
  };
  if (!send(exchange.opening)) return;
  bool answered_first = false;
  for (;;) {
    auto m = io.read();
    if (!m) return;
    WsAnswer a = exchange.answer(*m);
    if (answered_first && (fault == PeerFault::half_then_silent || fault == PeerFault::drip)) {
      if (a.messages.empty()) continue;  // the next frame it would send is still to come
      const std::string frame = ws_frame_bytes(a.messages.front());
      if (fault == PeerFault::half_then_silent ? io.write_half(frame) : io.drip(frame)) io.drain();
      return;
    }
    if (!send(a.messages)) return;
    if (fault == PeerFault::never_answer_close) {
      if (a.last) return io.drain();
      continue;
    }
    if (std::exchange(answered_first, true)) continue;
    switch (fault) {
      case PeerFault::first_then_silent:
        return io.drain();
      case PeerFault::hang_up:
        return io.hang_up();
      case PeerFault::reset:
        return io.reset();
      default:
        break;
    }
  }
}

}  // namespace dovize::testing
