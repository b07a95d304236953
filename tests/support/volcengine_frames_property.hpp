// A property of a reader of outside data (see support/outside_decoders.hpp).
#pragma once

#include "support/outside_decoders.hpp"
#include "asr/cloud/volcengine_codec.hpp"
#include "asr/cloud/volcengine_records.hpp"

namespace dovize::testing {

// The Volcengine binary frames: any bytes read as a frame give a response
// or an error; a server response framed around the input (as the service
// frames it: message type 9, a sequence, gzip) reads back as the input's
// JSON read alone, with the frame's sequence and last flag; the gzip of the
// input unpacks to the input.
inline std::optional<std::string> volcengine_frames_fault(std::string_view input) {
  using namespace dovize::asr::cloud;
  (void)volcengine_parse_response(input);
  auto packed = volcengine_gzip(input);
  if (!packed) return "gzip failed: " + packed.error();
  auto unpacked = volcengine_gunzip(*packed);
  if (!unpacked || *unpacked != input) return std::string("gzip did not round-trip");
  (void)volcengine_gunzip(input);
  const int32_t sequence = static_cast<int32_t>(input.size() % 1000) + 1;
  for (bool last : {false, true}) {
    auto frame = volcengine_request_frame(sequence, 9, input, last);
    if (!frame) return "framing failed: " + frame.error();
    auto read = volcengine_parse_response(*frame);
    const std::size_t brace = input.find('{');
    if (brace == std::string_view::npos) {
      if (!read) return "an acknowledgement frame read as an error: " + read.error();
      continue;
    }
    auto alone = volcengine_read_response(input.substr(brace));
    if (alone.ok() != read.ok()) return std::string("the framed response read otherwise than its JSON");
    if (!read) continue;
    ServerResponse expected = *alone;
    expected.header_sequence = last ? -sequence : sequence;
    expected.is_last = last;
    if (!(*read == expected)) return std::string("the framed response lost its header or content");
  }
  return std::nullopt;
}

}  // namespace dovize::testing
