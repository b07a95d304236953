// The tool interface and the registry through which every tool call runs:
// lookup by name, the rate limit, timing, the log line, output cleaning and
// the output caps. Also the catalogue of tool factories from which the
// voice assistant's registry is assembled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_result.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::agent {

// The per-run context every tool receives; the agent loop defines it and
// this layer only passes it through.
struct ToolContext;

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the arguments' JSON schema (an object schema)
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual ToolDefinition definition() const = 0;
  virtual Task<Result<ToolResult>> execute(nlohmann::json arguments, std::shared_ptr<ToolContext> context) const = 0;
};

inline constexpr std::size_t kToolRateMaxCalls = 50;
inline constexpr std::uint64_t kToolRateWindowSecs = 600;
inline constexpr std::size_t kDefaultMaxOutputChars = 16000;
inline constexpr std::size_t kDefaultReadFileMaxOutputChars = 24000;

class ToolRegistry {
 public:
  explicit ToolRegistry(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // A second tool of the same name replaces the first and keeps its place.
  void register_tool(std::shared_ptr<const Tool> tool);
  // Sets both caps from the model's context window and logs them.
  void configure_output_limits(std::string_view model_id);

  const std::vector<std::string>& names() const { return order_; }
  std::shared_ptr<const Tool> find(std::string_view name) const;
  std::vector<ToolDefinition> definitions() const;

  std::size_t max_output_chars() const { return max_output_chars_; }
  std::size_t read_file_max_output_chars() const { return read_file_max_output_chars_; }
  std::size_t max_calls() const { return max_calls_; }
  std::uint64_t window_secs() const { return window_secs_; }

  // Takes a slot in the rate window, or refuses with the rate-limit text.
  Status tool_rate_limit() const;

  const Clock& clock() const { return *clock_; }

 private:
  const Clock* clock_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::shared_ptr<const Tool>> tools_;
  mutable std::mutex rate_mutex_;
  mutable std::vector<std::chrono::steady_clock::time_point> recent_calls_;
  std::size_t max_calls_ = kToolRateMaxCalls;
  std::uint64_t window_secs_ = kToolRateWindowSecs;
  std::size_t max_output_chars_ = kDefaultMaxOutputChars;
  std::size_t read_file_max_output_chars_ = kDefaultReadFileMaxOutputChars;
};

// The two tools that page their own output: never cleaned, larger cap.
bool is_reading_tool(std::string_view name);

// Runs one call: lookup, rate limit, the tool, timing and its log line,
// cleaning and the cap. A tool's error text passes through unchanged.
Task<Result<ToolResult>> execute_tool(std::shared_ptr<const ToolRegistry> registry, std::string name,
                                      nlohmann::json arguments, std::shared_ptr<ToolContext> context);

// Inline base64 data URIs and long lines without spaces replaced; any other
// text comes back byte for byte.
std::string clean_tool_output(std::string_view output);

// The output shortened to at most `limit` characters (head, or head and
// tail when the end looks important) with the truncation note.
std::string truncate_tool_output(std::string_view output, std::size_t limit);

// The function declarations sent to the model, in registration order:
// [{"type":"function","function":{"name","description","parameters"}}].
nlohmann::json tool_definitions_json(const std::vector<ToolDefinition>& definitions);

// ---- the catalogue ------------------------------------------------------------
// Tools are built by their own subsystems; each registers a factory under
// its tool name, and the registry builders take them in their fixed order.
using ToolFactory = std::function<std::shared_ptr<const Tool>()>;
void register_tool_factory(std::string name, ToolFactory factory);
std::shared_ptr<const Tool> make_catalogue_tool(std::string_view name);

// The voice assistant's tools in their order (those the catalogue holds).
const std::vector<std::string_view>& voice_agent_tool_names();
inline constexpr std::string_view kRecentContextToolName = "load_latest_veziz_avovaz_segment_context";

std::shared_ptr<ToolRegistry> build_voice_agent_registry(const Clock& clock = SystemClock::instance());
void add_recent_context_tool(ToolRegistry& registry);

}  // namespace dovize::agent
