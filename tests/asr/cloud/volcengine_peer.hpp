// The Volcengine side of a scripted loopback peer: the frames it sends
// (responses, acknowledgements, error frames) and a reader of the frames a
// client sent, gunzipped and checked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "asr/cloud/volcengine_codec.hpp"

namespace dovize::asr::cloud::testing {

inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

inline std::string be32(uint32_t v) {
  return bytes({static_cast<int>(v >> 24 & 0xFF), static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 8 & 0xFF),
                static_cast<int>(v & 0xFF)});
}

inline uint32_t read_be32(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

inline std::string gzip(std::string_view s) { return *volcengine_gzip(s); }

// A server frame: header (flags in byte 1's low nibble), optional sequence,
// optional error code, payload size and payload.
inline std::string server_frame(int type, int flags, int compression, std::optional<int32_t> seq, std::string payload,
                                std::optional<int32_t> code = std::nullopt) {
  std::string f = bytes({0x11, type << 4 | flags, 0x10 | compression, 0});
  if (seq) f += be32(static_cast<uint32_t>(*seq));
  if (code) f += be32(static_cast<uint32_t>(*code));
  f += be32(static_cast<uint32_t>(payload.size()));
  f += payload;
  return f;
}

// A gzip JSON response with the service's sequence; `last` sets flag 0x2
// and negates the sequence.
inline std::string response_frame(const std::string& json, int32_t seq, bool last = false) {
  return server_frame(9, last ? 0x3 : 0x1, 1, last ? -seq : seq, gzip(json));
}

// The acknowledgement of the configuration frame: a response without
// content.
inline std::string ack_frame() { return server_frame(9, 0x1, 1, 1, ""); }

// A frame the client sent, as the peer reads it.
struct ClientFrame {
  int type = 0;
  int flags = 0;
  int32_t sequence = 0;
  std::string payload;  // gunzipped
};

// Reads a client frame; a test failure (and nothing) when it is not one.
inline std::optional<ClientFrame> read_client_frame(std::string_view data) {
  if (data.size() < 12) {
    ADD_FAILURE() << "client frame of " << data.size() << " bytes";
    return std::nullopt;
  }
  EXPECT_EQ(static_cast<uint8_t>(data[0]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>(data[2]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>(data[3]), 0x00);
  const uint32_t size = read_be32(data, 8);
  EXPECT_EQ(data.size(), 12 + size) << "exactly 12 bytes before the payload";
  auto plain = volcengine_gunzip(data.substr(12));
  if (!plain.ok()) {
    ADD_FAILURE() << plain.error();
    return std::nullopt;
  }
  ClientFrame f;
  f.type = static_cast<uint8_t>(data[1]) >> 4;
  f.flags = static_cast<uint8_t>(data[1]) & 0x0F;
  f.sequence = static_cast<int32_t>(read_be32(data, 4));
  f.payload = std::move(*plain);
  return f;
}

}  // namespace dovize::asr::cloud::testing
