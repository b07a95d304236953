/*
 * Reads a model's streamed answer and rebuilds from it the body a call without streaming would
 * give. SseBuffer cuts the received bytes into raw events, StreamReader::handle parses each one
 * and adds its pieces to a StreamAccumulator, and finish assembles the reply. Two wire forms are
 * handled, chat-completions chunks and Responses events, and the provider id decides between them
 * once for the whole stream. Raw events are views into the buffer, so they must be used before the
 * next take_events call, and finish comes last because it gives the accumulator away.
 */
#include "chat/reply_stream.hpp"

#include <cstring>

#include "core/json/message.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"

namespace dovize::chat {
namespace {

using nlohmann::json;

// The pointer borrows from `value`. A missing key and a value that is not an object both give
// null; a key whose value is JSON null gives a real pointer, so callers that care test is_null
// themselves.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member of another type reads as absent, so a chunk with an unexpected shape is passed over
// where get_ref would throw.
const std::string* string_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Unicode white space at the start of a line value.
std::string_view trim_leading(std::string_view s) { return unicode::trim_start(s); }

// The reader's description without the library's prefix.
std::string parse_error_text(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Turns the JSON library's exception into an Error, so the callers below can return it or put
// their own words in front.
Result<json> parse_json_text(std::string_view text) {
  try {
    return dovize::json::parse_outside(text);
  } catch (const json::exception& e) {
    return Error{parse_error_text(e)};
  }
}

// The event's name and data from its raw text: CR LF line ends become LF
// (most events have none and are read in place, else `lines` holds the
// text), "event:" names it, "data:" values that are not empty are joined
// with LF (in place for one value, else in `data`). No data, no event.
bool event_fields(std::string_view raw, std::string& lines, std::string& data, std::optional<std::string_view>& name,
                  std::string_view& value) {
  std::string_view rest = raw;
  if (raw.find('\r') != std::string_view::npos) {
    lines.clear();
    lines.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Drops a CR just when an LF follows directly; a lone CR stays part of the line.
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      lines.push_back(raw[i]);
    }
    // From here on `name` and `value` can point into `lines`, not into `raw`, so the caller must
    // keep both alive while it uses them.
    rest = lines;
  }
  name.reset();
  std::size_t values = 0;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A leading colon marks a comment line in server-sent events. Fields other than "event:" and
    // "data:" are passed over too.
    if (!line.empty() && line[0] != ':') {
      if (line.size() >= 6 && line.starts_with("event:")) {
        name = trim_leading(line.substr(6));
      } else if (line.size() >= 5 && line.starts_with("data:")) {
        std::string_view v = trim_leading(line.substr(5));
        if (!v.empty()) {
          if (values == 0) {
            value = v;
          } else {
            // The first value is kept as a view and copied when a second one arrives. Values a, b,
            // c build "a", then "a LF b", then "a LF b LF c". Because assign replaces the old
            // content, the caller need not clear `data` between events.
            if (values == 1) data.assign(value);
            data.push_back('\n');
            data.append(v);
          }
          ++values;
        }
      }
    }
    // Tested after the line was handled, so a last line without LF still counts.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The view is taken after the last append, since growing `data` can move its memory and leave an
  // earlier view dangling. With no values `value` is not set, so callers must look at the result
  // first.
  if (values > 1) value = data;
  return values > 0;
}

// The strings that event_fields may point into are local, so name and data are copied into the
// event before they go out of scope.
void parse_event(std::string_view raw, std::vector<SseEvent>& out) {
  std::string lines, data;
  std::optional<std::string_view> name;
  std::string_view value;
  if (!event_fields(raw, lines, data, name, value)) return;
  SseEvent e;
  if (name) e.event = std::string(*name);
  e.data = std::string(value);
  out.push_back(std::move(e));
}

// Finds the call for a key or adds an empty one. The list keeps the order of first arrival and the
// index maps a key to its position, so the size must be read before the new entry is appended: the
// third new key gets position 2. Use the reference before another call is added, since that may
// move the entries.
PendingResponseCall& response_call(StreamAccumulator& acc, const std::string& key) {
  auto it = acc.response_call_index.find(key);
  if (it != acc.response_call_index.end()) return acc.response_calls[it->second].second;
  acc.response_call_index.emplace(key, acc.response_calls.size());
  acc.response_calls.emplace_back(key, PendingResponseCall{});
  return acc.response_calls.back().second;
}

std::optional<std::string> text_so_far(const StreamAccumulator& acc) {
  if (acc.text.empty()) return std::nullopt;
  return acc.text;
}

// Arguments that are empty or white space are a call without parameters.
std::string arguments_or_empty_object(const std::string& arguments) {
  return unicode::is_blank(arguments) ? std::string("{}") : arguments;
}

bool has_content(const std::optional<std::string>& s) { return s && !unicode::is_blank(*s); }

}  // namespace

// Returns a description of the first fault, or nothing for well-formed text. The index in the
// message is where the faulty sequence starts, not the byte that broke it.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Skips plain ASCII eight bytes at a time; the bound keeps the check from reading past the
    // end.
    if (i + 8 <= n && unicode::eight_ascii_bytes(s + i)) {
      i += 8;
      continue;
    }
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const int width = static_cast<int>(unicode::utf8_well_formed_lead_length(b));
    // The second byte's range narrows where a lead would otherwise allow overlong forms,
    // surrogates or values past U+10FFFF.
    const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    // A width of 0 means the byte cannot start a sequence, for instance a continuation byte on its
    // own.
    if (width == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    for (int k = 1; k < width; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : is_cont(c);
      // k counts the bytes that were acceptable before the bad one. E2 82 41 fails at k = 2,
      // "sequence of 2 bytes"; E0 80 fails at k = 1, because after E0 the second byte must be at
      // least A0. E2 82 at the end of the text is reported above as incomplete.
      if (!ok) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

// Appends the received bytes and hands out each complete event as a view into bytes_. start_ marks
// the first byte not yet handed out and scan_ how far the search has come. The next call may erase
// or grow the buffer, so earlier views must not be used after it.
Status SseBuffer::take_events(std::string_view received, std::vector<std::string_view>& raw) {
  raw.clear();
  // Drop consumed bytes before growing, so the buffer holds one event's worth.
  if (start_ > 0 && (start_ >= bytes_.size() || start_ > 65536)) {
    bytes_.erase(0, start_);
    // Both offsets move by the same amount: start_ 70000 and scan_ 70010 become 0 and 10. Waiting
    // for 65536 consumed bytes, or for an empty rest, avoids shifting the tail on each call.
    scan_ -= start_;
    start_ = 0;
  }
  bytes_.append(received);
  while (true) {
    // A delimiter may begin up to three bytes before the new data.
    std::size_t from = scan_ > start_ + 3 ? scan_ - 3 : start_;
    // Both delimiters, LF LF and CR LF CR LF, have an LF as their second
    // byte: look only at the LFs.
    std::size_t found = std::string::npos, length = 0;
    const char* data = bytes_.data();
    const std::size_t size = bytes_.size();
    for (std::size_t j = from; j < size;) {
      const void* lf = std::memchr(data + j, '\n', size - j);
      if (!lf) break;
      j = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
      // The LF found can be the first of LF LF, in which case the event ends right before it.
      if (j + 1 < size && data[j + 1] == '\n') {
        found = j;
        length = 2;
        break;
      }
      // j > from keeps the look back inside the searched range. For "data: x" followed by CR LF CR
      // LF, j is 8, so found is 7 and length 4, and the next event starts at 11.
      if (j > from && data[j - 1] == '\r' && j + 2 < size && data[j + 1] == '\r' && data[j + 2] == '\n') {
        found = j - 1;
        length = 4;
        break;
      }
      ++j;
    }
    // The unfinished event stays in the buffer, and the next call does not search it again from
    // its start. Text that is not closed by an empty line is not handed out.
    if (found == std::string::npos) {
      scan_ = bytes_.size();
      break;
    }
    const std::string_view event = std::string_view(bytes_).substr(start_, found - start_);
    // Checked on the complete event, not on the received piece, because a character may be split
    // between two network reads.
    if (auto fault = utf8_fault(event)) {
      // If a good event A precedes a faulty B, this call returns A and leaves start_ at B. The
      // next call finds B again with `raw` empty and returns the error.
      if (!raw.empty()) {
        holds_fault_ = true;  // the events before it go first
        scan_ = start_;
        return {};
      }
      holds_fault_ = false;
      // Steps over the faulty event, so a later call continues with the one after it.
      start_ = found + length;
      scan_ = start_;
      return Error{"Chat streaming SSE UTF-8 parse failed: " + *fault};
    }
    start_ = found + length;
    scan_ = start_;
    raw.push_back(event);
  }
  return {};
}

// Copies the events out, so the result outlives the next change to the buffer. Events without data
// are left out, and a UTF-8 error returns before anything is parsed.
Result<std::vector<SseEvent>> sse_line_parser(SseBuffer& buffer, std::string_view received) {
  std::vector<std::string_view> raw;
  DOVIZE_TRY(buffer.take_events(received, raw));
  std::vector<SseEvent> events;
  for (std::string_view r : raw) parse_event(r, events);
  return events;
}

// Returns the whole text collected so far, not the piece this chunk added, and does so even when
// the chunk added none.
std::optional<std::string> parse_chat_completions_chunk(StreamAccumulator& acc, const json& chunk) {
  apply_chat_completions_chunk(acc, chunk);
  return text_so_far(acc);
}

bool apply_chat_completions_chunk(StreamAccumulator& acc, const json& chunk) {
  const std::size_t before = acc.text.size();
  if (const std::string* id = string_member(chunk, "id")) acc.response_id = *id;
  // Read before the choices, because the chunk that carries usage can have an empty choices array.
  // A null is skipped so that it does not overwrite counts already received.
  if (const json* usage = member(chunk, "usage"); usage && !usage->is_null()) acc.usage = *usage;
  const json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return false;
  const json* delta = member((*choices)[0], "delta");
  if (!delta) return false;
  if (const std::string* content = string_member(*delta, "content")) acc.text += *content;
  const json* calls = member(*delta, "tool_calls");
  if (calls && calls->is_array()) {
    for (const json& call : *calls) {
      // A missing, negative or non-integer index counts as 0, so those pieces all join the call at
      // index 0.
      std::uint64_t index = 0;
      if (const json* i = member(call, "index"); i && i->is_number_integer()) {
        if (i->is_number_unsigned())
          index = i->get<std::uint64_t>();
        else if (i->get<std::int64_t>() >= 0)
          index = static_cast<std::uint64_t>(i->get<std::int64_t>());
      }
      PendingChatToolCall& pending = acc.chat_tool_calls[index];
      if (const std::string* id = string_member(call, "id")) pending.id = *id;
      if (const json* function = member(call, "function")) {
        if (const std::string* name = string_member(*function, "name")) pending.name = *name;
        // Arguments arrive in fragments and are appended, while id and name are replaced: {"a"
        // followed by :1} gives {"a":1}.
        if (const std::string* args = string_member(*function, "arguments")) pending.arguments += *args;
      }
    }
  }
  // Text is just appended in this function, so comparing sizes is enough to see a change.
  return acc.text.size() != before;
}

// Picks the key that ties the events of one call together. The item's own id comes first, since
// later argument events repeat it as item_id; output_index is the last resort, so index 2 gives
// "output_2" whether it is stored signed or unsigned.
std::optional<std::string> responses_call_key(const json& event, const json* item) {
  if (item) {
    if (const std::string* id = string_member(*item, "id")) return *id;
    if (const std::string* id = string_member(*item, "call_id")) return *id;
  }
  if (const std::string* id = string_member(event, "item_id")) return *id;
  if (const json* index = member(event, "output_index"); index && index->is_number_integer()) {
    if (index->is_number_unsigned()) return "output_" + std::to_string(index->get<std::uint64_t>());
    if (index->get<std::int64_t>() >= 0) return "output_" + std::to_string(index->get<std::int64_t>());
  }
  return std::nullopt;
}

// An event with a key gets its entry even when none exists yet, so arguments that come before
// their item are kept. Without a key a single pending call is taken as the target; with none or
// several the result is null and the caller drops the piece.
PendingResponseCall* find_pending_response_call(StreamAccumulator& acc, const json& event) {
  if (auto key = responses_call_key(event, nullptr)) return &response_call(acc, *key);
  if (acc.response_calls.size() == 1) return &acc.response_calls.front().second;
  return nullptr;
}

std::optional<std::string> parse_responses_stream_event(StreamAccumulator& acc, const json& event) {
  apply_responses_stream_event(acc, event);
  return text_so_far(acc);
}

bool apply_responses_stream_event(StreamAccumulator& acc, const json& event) {
  const std::string* type = string_member(event, "type");
  if (!type) return false;
  const std::size_t before = acc.text.size();
  bool replaced = false;
  const std::string& t = *type;
  if (t == "response.created" || t == "response.completed") {
    if (const json* response = member(event, "response")) {
      // A response object without an id clears the one stored earlier, and the assembled reply
      // then uses its fallback id.
      if (const std::string* id = string_member(*response, "id"))
        acc.response_id = *id;
      else
        acc.response_id.reset();
      if (t == "response.completed")
        if (const json* usage = member(*response, "usage"); usage && !usage->is_null()) acc.usage = *usage;
    }
  } else if (t == "response.output_text.delta" || t == "response.refusal.delta") {
    if (const std::string* delta = string_member(event, "delta")) acc.text += *delta;
  } else if (t == "response.output_text.done") {
    if (const std::string* text = string_member(event, "text")) {
      // The finished text replaces the collected pieces. A change of the same length, such as
      // "cat" to "cut", would escape the size comparison at the end, so it is noted here.
      replaced = *text != acc.text;
      acc.text = *text;
    }
  } else if (t == "response.output_item.added" || t == "response.output_item.done") {
    const json* item = member(event, "item");
    const std::string* item_type = item ? string_member(*item, "type") : nullptr;
    if (item_type && *item_type == "function_call") {
      if (auto key = responses_call_key(event, item)) {
        PendingResponseCall& call = response_call(acc, *key);
        if (const std::string* s = string_member(*item, "id")) call.id = *s;
        if (const std::string* s = string_member(*item, "call_id")) call.call_id = *s;
        if (const std::string* s = string_member(*item, "name")) call.name = *s;
        // The finished item carries the full arguments, so they replace the collected pieces;
        // appending would double them.
        if (t == "response.output_item.done")
          if (const std::string* s = string_member(*item, "arguments")) call.arguments = *s;
      }
    }
  } else if (t == "response.function_call_arguments.delta") {
    if (const std::string* delta = string_member(event, "delta"))
      if (PendingResponseCall* call = find_pending_response_call(acc, event)) call->arguments += *delta;
  }
  return replaced || acc.text.size() != before;
}

// Builds a Responses body with the text as first output item, followed by the calls in order of
// first arrival. One call with unreadable arguments fails the whole reply.
Result<json> assemble_response_from_stream(StreamAccumulator acc) {
  json output = json::array();
  if (!acc.text.empty())
    output.push_back(json{
        {"type", "message"},
        {"role", "assistant"},
        {"status", "completed"},
        {"content", json::array({json{{"type", "output_text"}, {"text", acc.text}, {"annotations", json::array()}}})}});
  for (auto& [key, call] : acc.response_calls) {
    // `id` stands in when no call_id came at all. If the chosen one is blank or absent, the fixed
    // fallback is used.
    const std::optional<std::string>& chosen = call.call_id ? call.call_id : call.id;
    const std::string call_id = has_content(chosen) ? *chosen : std::string("call_stream_fallback");
    const std::string name = has_content(call.name) ? *call.name : std::string("unknown_tool");
    std::string arguments = arguments_or_empty_object(call.arguments);
    // Parsed just to prove that the arguments are complete JSON, for instance not cut off after
    // {"a":. The text itself goes into the reply unchanged.
    if (auto parsed = parse_json_text(arguments); !parsed)
      return Error{"Responses streaming function arguments JSON parse failed: " + parsed.error()};
    output.push_back(json{{"type", "function_call"},
                          {"id", call.id ? *call.id : call_id},
                          {"call_id", call_id},
                          {"name", name},
                          {"arguments", std::move(arguments)},
                          {"status", "completed"}});
  }
  return json{{"id", acc.response_id.value_or("resp_stream")},
              {"object", "response"},
              {"status", "completed"},
              {"output", std::move(output)},
              {"output_text", acc.text},
              {"usage", acc.usage ? *acc.usage : json(nullptr)}};
}

Result<ai::ModelReply> assemble_chat_completion_from_stream(StreamAccumulator acc, bool chat_completions,
                                                            std::string provider_id) {
  // Both branches return the body with the provider id, so a later reader can tell which form it
  // has.
  if (!chat_completions) {
    auto body = assemble_response_from_stream(std::move(acc));
    if (!body) return Error{body.error()};
    return ai::ModelReply{std::move(provider_id), std::move(*body)};
  }
  json calls = json::array();
  for (auto& [index, call] : acc.chat_tool_calls) {
    std::string arguments = arguments_or_empty_object(call.arguments);
    if (auto parsed = parse_json_text(arguments); !parsed)
      return Error{"Chat streaming tool arguments JSON parse failed: " + parsed.error()};
    calls.push_back(json{{"id", has_content(call.id) ? *call.id : std::string("call_stream_fallback")},
                         {"type", "function"},
                         {"function",
                          {{"name", has_content(call.name) ? *call.name : std::string("unknown_tool")},
                           {"arguments", std::move(arguments)}}}});
  }
  // Remembered before `calls` is moved into the message, since finish_reason still needs it below.
  const bool has_calls = !calls.empty();
  // A reply without text gets a null content, not an empty string, as is usual beside tool calls.
  json message{{"role", "assistant"}, {"content", acc.text.empty() ? json(nullptr) : json(acc.text)}};
  if (has_calls) message["tool_calls"] = std::move(calls);
  // finish_reason is derived from the presence of calls; a reason sent in the stream is not
  // recorded.
  json body{{"id", acc.response_id.value_or("chatcmpl_stream")},
            {"object", "chat.completion"},
            {"choices", json::array({json{{"index", 0},
                                          {"message", std::move(message)},
                                          {"finish_reason", has_calls ? "tool_calls" : "stop"}}})},
            {"usage", acc.usage ? *acc.usage : json(nullptr)}};
  return ai::ModelReply{std::move(provider_id), std::move(body)};
}

// chat_completions_ reads provider_, since the parameter has been moved from by then. Members are
// initialised in their order of declaration, so provider_ must be declared first. The exact id
// "openai" selects Responses events; other ids select chat-completions chunks.
StreamReader::StreamReader(std::string provider_id)
    : provider_(std::move(provider_id)), chat_completions_(provider_ != "openai") {}

// Takes one raw event and returns true when the visible text changed and is not empty, so a piece
// of a tool call gives false. The event name is not used here: Responses events are told apart by
// the "type" in their JSON.
Result<bool> StreamReader::handle(std::string_view raw) {
  std::optional<std::string_view> name;
  std::string_view field;
  // lines_ and data_ are members so that their memory is reused from event to event. `field` may
  // point into them and is valid until the next call.
  if (!event_fields(raw, lines_, data_, name, field)) return false;
  const std::string_view data = unicode::trim(field);
  // The end mark is not JSON, so it must be recognised before the parse, which would report it as
  // an error.
  if (data == "[DONE]") {
    done_ = true;
    return false;
  }
  auto value = parse_json_text(data);
  if (!value) return Error{"Chat streaming JSON parse failed: " + value.error()};
  const bool changed =
      chat_completions_ ? apply_chat_completions_chunk(acc_, *value) : apply_responses_stream_event(acc_, *value);
  return changed && !acc_.text.empty();
}

// Call it once, after the last event: the accumulator is moved into the assembly, and a second
// call would not find the collected pieces there. provider_ is copied and stays usable.
Result<ai::ModelReply> StreamReader::finish() {
  done_ = true;
  return assemble_chat_completion_from_stream(std::move(acc_), chat_completions_, provider_);
}

}  // namespace dovize::chat
