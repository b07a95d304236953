// Reassembling a streamed model reply: server-sent events cut from the
// received bytes, each event folded into one accumulator (chat-completions
// chunks or Responses events), the whole text so far after every event, and
// at the end one non-streamed reply document of the same dialect, read by
// the ordinary reply readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/model_wire/replies.hpp"
#include "core/result.hpp"

namespace dovize::chat {

struct SseEvent {
  std::optional<std::string> event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// The bytes after the last complete event. The scan for the next delimiter
// resumes where the previous one stopped, so a large event arriving in many
// small pieces is scanned once.
class SseBuffer {
 public:
  std::string_view pending() const { return std::string_view(bytes_).substr(start_); }

  // Appends the bytes and gives the raw text of every event they complete,
  // in order (views into the buffer, good until the next call); fails on
  // the first event that is not UTF-8, as sse_line_parser does.
  Status take_events(std::string_view received, std::vector<std::string_view>& raw);
  // The next event is complete but not UTF-8: the next call fails on it.
  bool holds_fault() const { return holds_fault_; }

 private:
  std::string bytes_;
  std::size_t start_ = 0;  // first byte of the next event
  std::size_t scan_ = 0;   // no delimiter begins before this offset
  bool holds_fault_ = false;
};

// Appends the bytes and returns the events they complete, in order; an
// event that is not UTF-8 fails with
// "Chat streaming SSE UTF-8 parse failed: <cause>". Events complete before
// the faulty one are given first and the fault is held for the next call, so
// a reader that stops at an earlier event (the "[DONE]" mark) never reads
// it, whether the bytes came at once or in pieces.
Result<std::vector<SseEvent>> sse_line_parser(SseBuffer& buffer, std::string_view received);

// Rust-style description of the first UTF-8 fault ("invalid utf-8 sequence
// of N bytes from index I", "incomplete utf-8 byte sequence from index I"),
// or nothing for valid text.
std::optional<std::string> utf8_fault(std::string_view bytes);

struct PendingChatToolCall {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> name;
};

struct PendingResponseCall {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
};

struct StreamAccumulator {
  std::string text;
  std::optional<std::string> response_id;
  std::optional<nlohmann::json> usage;
  std::map<std::uint64_t, PendingChatToolCall> chat_tool_calls;
  // In order of first appearance, with an index by key.
  std::vector<std::pair<std::string, PendingResponseCall>> response_calls;
  std::unordered_map<std::string, std::size_t> response_call_index;
};

// Both return the whole text so far, or nothing while it is empty.
std::optional<std::string> parse_chat_completions_chunk(StreamAccumulator& acc, const nlohmann::json& chunk);
std::optional<std::string> parse_responses_stream_event(StreamAccumulator& acc, const nlohmann::json& event);

// The same, telling only whether the text changed (no copy of it).
bool apply_chat_completions_chunk(StreamAccumulator& acc, const nlohmann::json& chunk);
bool apply_responses_stream_event(StreamAccumulator& acc, const nlohmann::json& event);

std::optional<std::string> responses_call_key(const nlohmann::json& event, const nlohmann::json* item);
PendingResponseCall* find_pending_response_call(StreamAccumulator& acc, const nlohmann::json& event);

Result<nlohmann::json> assemble_response_from_stream(StreamAccumulator acc);
Result<ai::ModelReply> assemble_chat_completion_from_stream(StreamAccumulator acc, bool chat_completions,
                                                            std::string provider_id);

// The reader of one streamed body: feed it the bytes as they arrive; it
// reports the text after every event that changed it, stops at "[DONE]",
// and finishes with the assembled reply.
class StreamReader {
 public:
  explicit StreamReader(std::string provider_id);
  // Fails with the framing or JSON text. `on_text` gets every changed text
  // before the next event is read.
  template <class OnText>
  Status feed(std::string_view bytes, OnText&& on_text) {
    if (done_) return {};
    if (auto taken = buffer_.take_events(bytes, raw_); !taken) return taken;
    for (std::string_view raw : raw_) {
      auto changed = handle(raw);
      if (!changed) return Error{changed.error()};
      if (done_) return {};
      if (*changed) on_text(acc_.text);
    }
    if (buffer_.holds_fault()) return buffer_.take_events({}, raw_);
    return {};
  }
  bool done() const { return done_; }
  // The whole text so far.
  const std::string& text() const { return acc_.text; }
  Result<ai::ModelReply> finish();

 private:
  // Whether the raw event's data changed the text (and it is not empty).
  Result<bool> handle(std::string_view raw);
  std::string provider_;
  bool chat_completions_;
  bool done_ = false;
  SseBuffer buffer_;
  StreamAccumulator acc_;
  // Kept from event to event, so that reading allocates only as the
  // largest event grows.
  std::vector<std::string_view> raw_;
  std::string lines_, data_;
};

}  // namespace dovize::chat
