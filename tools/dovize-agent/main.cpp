// dovize-agent: drives the agent from the command line.
//
//   dovize-agent run FILE
//     One agent run from the JSON request in FILE (keys: request_text,
//     provider, model, endpoint, api_key or api_key_env, system_prompt, task,
//     screenshot, screenshot_path, wrap_visual_context, event_profile,
//     tools: "voice", "chat" or "none"). Prints every agent event as a JSON
//     line, then the path of the run record. Exits 1 when the run failed or
//     its record could not be written (the error on standard error).
//
// Both mask what leaves the process (log lines, errors, run records) by value
// as the application does: the secrets of the data folder's settings and the
// request's own key.
//
//   dovize-agent tool NAME JSON [--chat] [--request TEXT] [--voice-run]
//     One call of the tool NAME with the arguments JSON through the voice
//     (default) or chat registry; --request sets the user's request in the
//     tool context and --voice-run marks the context as a voice-assistant
//     run (shell lock on). Prints the result as JSON; exits 1 on a tool error.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run_api.hpp"
#include "agent/run_persist.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/context_tools.hpp"
#include "chat/turn_parts.hpp"
#include "config/app_state.hpp"
#include "config/config_audit.hpp"
#include "config/config_store.hpp"
#include "core/atomic_file.hpp"
#include "core/known_secrets.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "history/search_transcriptions.hpp"
#include "platform/fake/headless_shell.hpp"

namespace {

using nlohmann::json;
using namespace dovize;

int usage() {
  std::cerr << "usage: dovize-agent run FILE\n"
               "       dovize-agent tool NAME JSON [--chat] [--request TEXT] [--voice-run]\n";
  return 2;
}

std::shared_ptr<agent::ToolRegistry> registry_named(std::string_view name) {
  agent::register_system_tools();
  agent::register_context_tools();
  history::register_history_tools();
  if (name == "chat") return chat::build_chat_tool_registry();
  if (name == "none") return std::make_shared<agent::ToolRegistry>();
  return agent::build_voice_agent_registry();
}

// The secrets of the data folder's settings, known to the masks as the
// application knows them. Read without a word: what the tool prints is its
// answer.
void know_settings_secrets() {
  auto dir = config_dir();
  if (!dir) return;
  auto text = read_file(*dir / config::kConfigFileName);
  if (!text) return;
  auto settings = config::app_config_from_str(*text);
  if (!settings) return;
  secrets::set_known_secrets(secrets::SecretSource::settings, config::secret_values(*settings));
}

struct Surroundings {
  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};
  Surroundings() {
    auto state = config::AppState::create();
    app.manage(state);
    know_settings_secrets();
  }
};

std::string text_of(const json& request, const char* key, std::string fallback = "") {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
}
std::optional<std::string> optional_text(const json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int run_file(const std::string& file) {
  auto text = read_file(file);
  if (!text) {
    std::cerr << file << ": " << text.error() << "\n";
    return 2;
  }
  json request = json::parse(*text, nullptr, false);
  if (!request.is_object() || !request.contains("request_text")) {
    std::cerr << file << ": expected a JSON object with request_text\n";
    return 2;
  }
  Surroundings s;
  s.shell->set_event_listener([](const platform::RecordedEvent& e) {
    if (e.event == agent::kAgentEventName) std::cout << e.payload.dump() << std::endl;
  });
  agent::AgentRunRequest rq;
  rq.request_text = text_of(request, "request_text");
  rq.provider = text_of(request, "provider", "openai");
  rq.model = text_of(request, "model");
  rq.endpoint = text_of(request, "endpoint");
  rq.api_key = text_of(request, "api_key");
  if (auto env = optional_text(request, "api_key_env"))
    if (const char* value = std::getenv(env->c_str())) rq.api_key = value;
  secrets::set_known_secrets(secrets::SecretSource::request, {rq.api_key});
  rq.system_prompt = text_of(request, "system_prompt");
  rq.task = optional_text(request, "task");
  rq.screenshot = optional_text(request, "screenshot");
  rq.screenshot_path = optional_text(request, "screenshot_path");
  rq.wrap_visual_context = request.value("wrap_visual_context", false);
  const std::string profile = text_of(request, "event_profile", "voice_assistant");
  rq.event_profile = profile == "veziz_avovaz_learning" ? agent::AgentEventProfile::veziz_avovaz_learning
                     : profile == "assistant_chat"      ? agent::AgentEventProfile::assistant_chat
                                                        : agent::AgentEventProfile::voice_assistant;
  rq.app = s.app;
  auto registry = registry_named(text_of(request, "tools", "voice"));
  registry->configure_output_limits(rq.model);
  rq.registry = registry;
  auto context = agent::new_tool_context(s.app);
  if (!context) {
    std::cerr << context.error() << "\n";
    return 1;
  }
  context->user_request = rq.request_text;
  context->read_file_max_output_chars = registry->read_file_max_output_chars();
  rq.tool_context = std::make_shared<agent::ToolContext>(std::move(*context));
  const auto data_dir = rq.tool_context->data_dir;

  Runtime rt(2);
  auto done = rt.spawn(agent::run_agent(std::move(rq))).join(std::chrono::hours(1));
  if (!done || !done->ok()) {
    std::cerr << (done ? done->error() : std::string("the run did not end")) << "\n";
    return 1;
  }
  Result<agent::AgentRunOutcome>& out = **done;
  if (!out) {
    std::cerr << out.error() << "\n";
    return 1;
  }
  if (out->record_error) {
    std::cerr << "the run's record was not written: " << *out->record_error << "\n";
    return 1;
  }
  std::cout << agent::agent_run_path(data_dir, out->run_id).string() << std::endl;
  return 0;
}

int run_tool(int argc, char** argv) {
  const std::string name = argv[2];
  json arguments = json::parse(argv[3], nullptr, false);
  if (arguments.is_discarded()) {
    std::cerr << "the arguments are not JSON\n";
    return 2;
  }
  std::string registry = "voice";
  std::optional<std::string> request;
  bool voice_run = false;
  for (int i = 4; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--chat") {
      registry = "chat";
    } else if (a == "--voice-run") {
      voice_run = true;
    } else if (a == "--request" && i + 1 < argc) {
      request = argv[++i];
    } else {
      return usage();
    }
  }
  Surroundings s;
  auto context = agent::new_tool_context(s.app);
  if (!context) {
    std::cerr << context.error() << "\n";
    return 1;
  }
  context->user_request = request;
  context->voice_assistant_run = voice_run;
  context->shell_lock_enabled = voice_run;
  auto shared = std::make_shared<agent::ToolContext>(std::move(*context));
  std::shared_ptr<const agent::ToolRegistry> tools = registry_named(registry);

  Runtime rt(2);
  auto done = rt.spawn(agent::execute_tool(tools, name, std::move(arguments), shared)).join(std::chrono::hours(1));
  if (!done || !done->ok()) {
    std::cerr << (done ? done->error() : std::string("the call did not end")) << "\n";
    return 1;
  }
  auto& result = **done;
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  json out = {{"title", result->title},
              {"output", result->output},
              {"truncated", result->truncated},
              {"duration_ms", result->duration_ms}};
  if (!result->preview.empty()) out["preview"] = result->preview;
  if (result->extra) out["extra"] = *result->extra;
  std::cout << out.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "run" && argc == 3) return run_file(argv[2]);
  if (command == "tool" && argc >= 4) return run_tool(argc, argv);
  return usage();
}
