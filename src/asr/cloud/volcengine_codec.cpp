#include "asr/cloud/volcengine_codec.hpp"

#include <zlib.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace {

// One deflate stream per thread, reset for every payload: the compressor's
// tables are set up once, not per frame.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `data` into the scratch buffer; the view stays valid until the
  // next call on this thread.
  Result<std::string_view> compress(std::string_view data) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return err("gzip compression failed");
    const uLong bound = deflateBound(&zs_, static_cast<uLong>(data.size()));
    if (scratch_.size() < bound) scratch_.resize(bound);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    zs_.next_out = reinterpret_cast<Bytef*>(scratch_.data());
    zs_.avail_out = static_cast<uInt>(scratch_.size());
    const int rc = deflate(&zs_, Z_FINISH);
    if (rc != Z_STREAM_END) return err("gzip finish failed");
    return std::string_view(scratch_.data(), zs_.total_out);
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  std::string scratch_;
};

Deflater& deflater() {
  thread_local Deflater d;
  return d;
}

void put_be32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t get_be32(std::string_view d, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Result<std::string> build_frame(int32_t sequence, uint8_t message_type, std::string_view payload, bool is_last) {
  const int32_t number = is_last ? -sequence : sequence;
  auto packed = deflater().compress(payload);
  if (!packed.ok()) return std::move(packed).take_error();
  const std::string_view body = *packed;
  std::string frame(12 + body.size(), '\0');
  frame[0] = 0x11;
  frame[1] = static_cast<char>((message_type << 4) | 0x1 | (is_last ? 0x2 : 0x0));
  frame[2] = 0x11;
  frame[3] = 0x00;
  put_be32(frame.data() + 4, static_cast<uint32_t>(number));
  put_be32(frame.data() + 8, static_cast<uint32_t>(body.size()));
  std::memcpy(frame.data() + 12, body.data(), body.size());
  return frame;
}

// The message of an error frame's payload: the first string member among
// "message", "error", "error_message" and "err_msg" of a JSON object, else the
// payload as text; trimmed.
std::string error_payload_message(std::string_view payload) {
  auto doc = dovize::json::parse_outside(payload, false);
  if (doc.is_object()) {
    for (const char* name : {"message", "error", "error_message", "err_msg"}) {
      auto it = doc.find(name);
      if (it != doc.end() && it->is_string()) return std::string(unicode::trim(it->get_ref<const std::string&>()));
    }
  }
  return std::string(unicode::trim(unicode::to_well_formed_utf8(payload)));
}

}  // namespace

Result<std::string> volcengine_gzip(std::string_view data) {
  auto packed = deflater().compress(data);
  if (!packed.ok()) return std::move(packed).take_error();
  return std::string(*packed);
}

Result<std::string> volcengine_gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return err("gzip decompression failed: cannot start the decompressor");
  std::string out;
  out.resize(std::max<std::size_t>(data.size() * 4, 256));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string reason;
  for (;;) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      reason = "unexpected end of file";
    } else {
      reason = zs.msg ? zs.msg : "invalid gzip data";
    }
    break;
  }
  const std::size_t produced = zs.total_out;
  inflateEnd(&zs);
  if (!reason.empty()) return err("gzip decompression failed: " + reason);
  out.resize(produced);
  return out;
}

Result<std::string> volcengine_request_frame(int32_t sequence, uint8_t message_type, std::string_view payload,
                                             bool is_last) {
  return build_frame(sequence, message_type, payload, is_last);
}

Result<std::string> volcengine_audio_frame(int32_t sequence, std::string_view pcm, bool is_last) {
  return build_frame(sequence, kVolcengineAudioOnlyRequest, pcm, is_last);
}

Status volcengine_stream_send(VolcengineStreamState& state, std::string_view pcm, bool is_last,
                              const VolcengineFramePush& push) {
  if (!state.alive || !state.alive->load()) return err(kVolcengineConnectionLostText);
  auto frame = volcengine_audio_frame(state.sequence, pcm, is_last);
  if (!frame.ok()) return std::move(frame).take_error();
  if (!push(std::move(*frame))) return err(kVolcengineConnectionLostText);
  if (!is_last) ++state.sequence;
  return {};
}

ServerResponse volcengine_ack_response(std::optional<int32_t> header_sequence, bool is_last) {
  ServerResponse r;
  r.message = "ack";
  r.header_sequence = header_sequence;
  r.is_last = is_last;
  return r;
}

Result<ServerResponse> volcengine_parse_response(std::string_view data) {
  const std::size_t len = data.size();
  if (len < 8) {
    log::debug("[VolcengineASR] Short response ({} bytes), treating as ACK", len);
    return volcengine_ack_response(std::nullopt, false);
  }
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(data[i]); };
  const std::size_t header_size = std::size_t{byte(0) & 0x0Fu} * 4;
  const unsigned message_type = byte(1) >> 4;
  const unsigned flags = byte(1) & 0x0Fu;
  const unsigned serialization = byte(2) >> 4;
  const unsigned compression = byte(2) & 0x0Fu;
  log::debug("[VolcengineASR] Response raw header: [{:#04x}, {:#04x}, {:#04x}, {:#04x}], len={}, header_size={}",
             byte(0), byte(1), byte(2), byte(3), len, header_size);
  log::debug("[VolcengineASR] Response parsed: msg_type={:#x}, flags={:#x}, serialization={}, compression={}",
             message_type, flags, serialization, compression);
  if (len < header_size) {
    log::debug("[VolcengineASR] Response too short ({} bytes, need header {}), treating as ACK", len, header_size);
    return volcengine_ack_response(std::nullopt, false);
  }

  std::size_t offset = header_size;
  std::optional<int32_t> header_sequence;
  if ((flags & 0x1u) != 0 && len >= header_size + 4) {
    header_sequence = static_cast<int32_t>(get_be32(data, offset));
    log::debug("[VolcengineASR] Sequence: {}", *header_sequence);
    offset += 4;
  }
  if ((flags & 0x4u) != 0) offset += 4;

  const bool is_error = message_type == kVolcengineErrorMessage;
  int32_t error_code = 0;
  if (is_error) {
    if (len < offset + 8) return err(volcengine_error_message(0, ""));
    error_code = static_cast<int32_t>(get_be32(data, offset));
    log::debug("[VolcengineASR] Error code from header: {}", error_code);
    offset += 4;
  }
  const bool is_last = (flags & 0x2u) != 0;

  if (len < offset + 4) {
    log::debug("[VolcengineASR] No payload size field ({} bytes, need {}), treating as ACK", len, offset + 4);
    return volcengine_ack_response(header_sequence, is_last);
  }
  const std::size_t payload_size = get_be32(data, offset);
  const std::size_t payload_start = offset + 4;
  log::debug("[VolcengineASR] Payload size: {} bytes (payload_offset={})", payload_size, payload_start);

  if (payload_size <= 1) {
    if (is_error) return err(volcengine_error_message(error_code, ""));
    log::debug("[VolcengineASR] Minimal payload ({} bytes), treating as ACK", payload_size);
    return volcengine_ack_response(header_sequence, is_last);
  }
  if (len < payload_start + payload_size)
    return err(fmt::format("Incomplete response: expected {} bytes (header {} + payload {}), got {}",
                           payload_start + payload_size, payload_start, payload_size, len));

  std::string_view payload = data.substr(payload_start, payload_size);
  std::string inflated;
  if (compression == 1) {
    auto plain = volcengine_gunzip(payload);
    if (!plain.ok()) return std::move(plain).take_error();
    inflated = std::move(*plain);
    payload = inflated;
  }

  if (is_error) return err(volcengine_error_message(error_code, error_payload_message(payload)));

  const std::size_t brace = payload.find('{');
  if (brace == std::string_view::npos) {
    log::debug("[VolcengineASR] No JSON in payload ({} bytes), treating as ACK", payload.size());
    return volcengine_ack_response(header_sequence, is_last);
  }
  auto response = volcengine_read_response(payload.substr(brace));
  if (!response.ok()) {
    log::debug("[VolcengineASR] JSON parse failed: {}, payload_bytes={}", response.error(), payload.size());
    return err("Failed to parse response: " + response.error());
  }
  log::debug("[VolcengineASR] Parsed response: code={}, message={}, sequence={}", response->code, response->message,
             response->sequence);
  response->header_sequence = header_sequence;
  response->is_last = is_last;
  return response;
}

}  // namespace dovize::asr::cloud
