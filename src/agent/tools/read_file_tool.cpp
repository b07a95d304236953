// The read_file tool: files of the stores and the host, built-in skills,
// web pages and the virtual targets, one window at a time.
#include <nlohmann/json.hpp>

#include "agent/agent_host.hpp"
#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/http_request.hpp"
#include "agent/tools/plan.hpp"
#include "agent/tools/read_file.hpp"
#include "agent/tools/web_text.hpp"
#include "config/app_config.hpp"
#include "config/app_state.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

using nlohmann::json;

constexpr const char* kSystemNote =
    "\n\n[System note] Fields left blank in this note mean the user has not provided that information: treat them as "
    "missing; never infer or invent a value.";

// A note of the knowledge store: a Markdown file outside hidden folders;
// outside `knowledge` the core slot names do not count.
bool is_knowledge_note(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string folder = path.parent_path().filename().string();
  if (path.extension() != ".md" || name.starts_with('.') || folder.starts_with('.')) return false;
  if (folder != "knowledge")
    for (const char* core : {"user.md", "dictionary.md", "preference.md", "style.md"})
      if (name == core) return false;
  return true;
}

std::string first_lines_joined(std::string_view text, std::size_t n) { return first_lines(text, n); }

class ReadFileTool final : public Tool {
 public:
  explicit ReadFileTool(AgentFetchSettings fetch) : fetch_(std::move(fetch)) {}

  std::string name() const override { return "read_file"; }

  ToolDefinition definition() const override {
    auto integer = [](std::string d) { return json{{"type", "integer"}, {"description", std::move(d)}}; };
    return {
        name(),
        "Read a file or virtual resource.\n\nPATHS:\n- Absolute path or ~/... : host files \u2014 only when the user's "
        "spoken command referred to that file/folder/path; otherwise rejected. Knowledge base and virtual resources "
        "below are always available.\n- Relative path : resolved to $HOME (matches shell cwd) \u2014 same rule as "
        "absolute paths\n- memory/... : Shortcut prefix for application memory files (core slots plus knowledge notes "
        "under memory/knowledge/)\n- skills/... : Shortcut prefix for skill definitions on disk\n- builtin://<name> : "
        "Read-only compiled-in built-in skill (looked up by name)\n- screenshot : Capture current screen\n- config : "
        "App configuration (keys masked)\n- browser : Current browser tab URL, title (macOS only)\n- devices : Audio "
        "input devices\n- status : App runtime status\n- https://... : Fetch web page as text\n\nNote: clipboard is a "
        "separate tool (not a virtual path here). Use clipboard.read_text/write_text.\n\nText files: returns raw file "
        "content without line-number prefixes, so text copied from read_file can be used directly as "
        "edit_file.old_text. Continuation notices are appended only when output is truncated or line-limited.\n\n"
        "Safety: files opened via fs-safe (rejects symlinks, caps at 5MB). Symlink / TooLarge errors indicate a "
        "safety or resource issue \u2014 tell the user, do not retry with shell.\n\nWhen offset/limit are omitted, "
        "reads as much relevant text as the current model budget allows, so medium-sized files can be loaded in one "
        "call. Use offset/limit for explicit pagination in large files (limit defaults to 2000 when offset is "
        "provided).",
        json{{"type", "object"},
             {"required", {"path"}},
             {"properties",
              {{"path",
                {{"type", "string"},
                 {"description",
                  "Absolute path, ~/..., relative path (resolved to $HOME), memory/..., skills/..., or a virtual "
                  "keyword (screenshot/config/browser/devices/status/notification/https://.../builtin://<name>)"}}},
               {"offset",
                integer("0-based line offset to start reading from. Prefer values from continuation notices.")},
               {"limit", integer("Number of lines to read (default " + std::to_string(kReadDefaultLineLimit) + ")")},
               {"char_offset", integer("0-based character offset within the starting line. Only needed when a "
                                       "continuation notice includes it.")}}}}};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string())
      co_return err("Missing required parameter: path");
    const std::string text = arguments["path"];
    const fs::path data = context ? context->data_dir : fs::path();
    const std::size_t budget = context ? context->read_file_max_output_chars : kDefaultReadCharBudget;
    const PageRequest page = page_request_from(arguments, budget);
    auto resolved = resolve_agent_path(text, data, PathAccess::Read);
    if (!resolved.ok()) co_return err(resolved.error().text());
    const AgentPath& target = resolved.path();
    const bool locked = context && context->shell_lock_enabled;
    switch (target.kind) {
      case AgentPath::Kind::Memory: {
        const std::string file = file_name_text(target.path);
        if (locked && (file == "dictionary.md" || file == "style.md") &&
            target.path.parent_path() == fs::weakly_canonical(memory_dir_of(data))) {
          log::warn("[Agent] read_file blocked re-read of inlined core slot: {}", text);
          co_return err(
              "memory/dictionary.md and memory/style.md are already fully inlined in the system prompt \u2014 never "
              "re-read them (if the prompt has no such section, the file is empty). Information absent from the "
              "inlined content does not exist in these files: stop searching and notify the user via respond that it "
              "is missing.");
        }
        auto read = co_await read_paged(target.path, text, page, safe_options_for(target, data, true));
        if (read && is_knowledge_note(target.path)) read->output += kSystemNote;
        co_return read;
      }
      case AgentPath::Kind::Skills:
        if (context && context->enabled_skill_loaded && is_user_voice_assistant_skill_path(text))
          context->enabled_skill_loaded->store(true);
        co_return co_await read_paged(target.path, text, page, safe_options_for(target, data, true));
      case AgentPath::Kind::Host:
        if (host_files_locked(context))
          co_return err(
              "Host file access is locked for this run: the user's command did not mention any file, folder, or "
              "path. Do not retry with other paths. The knowledge base (memory/...) and virtual resources remain "
              "available; if the task needs that file, notify the user to name it explicitly.");
        co_return co_await read_paged(target.path, text, page, safe_options_for(target, data));
      case AgentPath::Kind::BuiltinSkill: {
        auto skill = builtin_skill_text(target.text);
        if (!skill) co_return err("Built-in skill not found: " + target.text);
        co_return page_text_lines(*skill, "builtin://" + target.text, page);
      }
      case AgentPath::Kind::Url: {
        auto job = [url = target.text, fetch = fetch_] { return read_web_page(url, fetch); };
        co_return co_await run_blocking(std::move(job));
      }
      case AgentPath::Kind::Config:
        co_return read_config(context);
      case AgentPath::Kind::Status:
        co_return read_status(context);
      case AgentPath::Kind::Browser: {
        ToolResult r;
        r.title = "browser";
        r.output = "Browser context is only supported on macOS.";
        r.preview = "unsupported platform";
        co_return r;
      }
      case AgentPath::Kind::Screenshot:
        co_return co_await read_screenshot(context);
      case AgentPath::Kind::Devices:
        co_return co_await read_devices(context);
      default:
        co_return err("Unknown path: " + text);
    }
  }

 private:
  static Task<Result<ToolResult>> read_paged(fs::path path, std::string text, PageRequest page, FsSafeOptions options) {
    options.cap = true;
    options.max_bytes = kReadFileLimit;
    auto job = [path, options] { return read_text_file_safe(path, options); };
    auto read = co_await run_blocking(std::move(job));
    if (!read.ok()) {
      const FsSafeError& e = read.error();
      switch (e.kind) {
        case FsSafeError::Kind::NotFound:
          co_return err("File not found: " + text);
        case FsSafeError::Kind::SymlinkNotAllowed:
          co_return err("Symlink blocked: " + text + ". Explain to the user; do not use shell to bypass.");
        case FsSafeError::Kind::NotRegularFile:
          co_return err("Not a regular file: " + text);
        case FsSafeError::Kind::Sealed:
        case FsSafeError::Kind::SealMissing:
        case FsSafeError::Kind::Protected:
          co_return err(confinement_refusal(e, text));
        case FsSafeError::Kind::IdentityChanged:
          co_return err("Path identity changed during read: " + text +
                        " (possible TOCTOU). Tell the user; do not retry blindly.");
        case FsSafeError::Kind::TooLarge:
          co_return err("File too large: " + std::to_string(e.size) + " bytes (max " + std::to_string(e.max) +
                        "). For large files use shell: `tail -n 200 <path>` (Unix) or `Get-Content -Tail 200 "
                        "'<path>'` (Windows).");
        default:
          co_return err("Failed to read file: " + e.text());
      }
    }
    co_return page_text_lines(read.value(), text, page);
  }

  static Result<ToolResult> read_web_page(const std::string& url, const AgentFetchSettings& settings) {
    AgentFetch fetch;
    fetch.url = url;
    fetch.max_bytes = kReadFileLimit;
    auto fetched = agent_fetch(fetch, settings);
    if (!fetched) {
      const std::string& e = fetched.error();
      if (e.starts_with("HTTP request failed: ")) return err("Failed to fetch URL: " + e.substr(21));
      return err(e);
    }
    if (fetched->over_limit)
      return err("Failed to read response body: the page is larger than " + std::to_string(kReadFileLimit) + " bytes");
    if (fetched->status < 200 || fetched->status > 299)
      return err("HTTP " + net::status_line(fetched->status) + " for URL: " + url);
    ToolResult r;
    r.title = url;
    r.output = html_to_text(decode_web_body(fetched->body, fetched->content_type));
    r.preview = first_lines_joined(r.output, 20);
    r.extra = json{{"status", fetched->status}};
    return r;
  }

  static Result<ToolResult> read_config(const std::shared_ptr<ToolContext>& context) {
    auto state = context && context->app.valid() ? context->app.state<config::AppState>() : nullptr;
    if (!state) return err("Config serialization error: no application state");
    json tree = json::parse(config::app_config_to_json(state->config_copy()), nullptr, false);
    if (tree.is_discarded()) return err("Config serialization error: the settings did not serialise");
    redact_config_json(tree);
    ToolResult r;
    r.title = "config";
    r.output = tree.dump(2, ' ', false, json::error_handler_t::replace);
    r.preview = first_lines_joined(r.output, 20);
    return r;
  }

  // The settings' audio device, "auto" when none is chosen.
  static std::string selected_audio_device(const std::shared_ptr<ToolContext>& context) {
    auto state = context && context->app.valid() ? context->app.state<config::AppState>() : nullptr;
    if (state)
      if (auto d = state->audio_device()) return *d;
    return "auto";
  }

  static Task<Result<ToolResult>> read_devices(std::shared_ptr<ToolContext> context) {
    std::shared_ptr<AgentHost> host = context ? context->host : nullptr;
    if (!host) co_return err("Failed to list audio devices: no audio host in this run");
    // The sound server answers on its own connection: a blocking call.
    auto job = [host] { return host->list_input_devices(); };
    auto devices = co_await run_blocking(std::move(job));
    if (!devices) co_return err("Failed to list audio devices: " + devices.error());
    ToolResult r;
    r.title = "devices";
    r.output = "Audio Input Devices:\n\n";
    for (const auto& d : *devices) r.output += "  - " + d.name + (d.is_default ? " [system default]" : "") + "\n";
    r.output += "\nCurrently selected: " + selected_audio_device(context) + "\n";
    r.output += "Total devices: " + std::to_string(devices->size()) + "\n";
    r.preview = std::to_string(devices->size()) + " audio devices";
    co_return r;
  }

  static Result<ToolResult> read_status(const std::shared_ptr<ToolContext>& context) {
    auto state = context && context->app.valid() ? context->app.state<config::AppState>() : nullptr;
    std::string recording = "idle";
    const std::string device = selected_audio_device(context);
    if (state) {
      if (state->is_recording->load())
        recording = "recording";
      else if (state->is_processing->load())
        recording = "processing";
    }
    ToolResult r;
    r.title = "status";
    r.output = "Application Status:\n\nRecording: " + recording + "\nAudio device: " + device + "\nPlatform: linux\n";
    r.preview = "Status: " + recording;
    return r;
  }

  static Task<Result<ToolResult>> read_screenshot(std::shared_ptr<ToolContext> context) {
    ToolResult r;
    r.title = "screenshot";
    if (!context || !context->screenshot_enabled) {
      r.output =
          "Screenshot is disabled by the user (\u8bbe\u7f6e\u2192\u6743\u9650\u2192\u300c\u7528\u4e8e\u5e2e"
          "\u6211\u8bf4\u300d\u5f00\u5173\u5df2\u5173\u95ed). Do not retry; proceed without visual context.";
      r.preview = "screenshot disabled by user";
      co_return r;
    }
    std::optional<PendingScreenCapture> pending;
    if (context->screenshot_prefetch) pending = context->screenshot_prefetch->take();
    if (pending) {
      auto joined = co_await pending->async_join();
      if (!joined.ok()) {
        log::warn("[Agent] Prefetch screenshot task join failed: {}", joined.error());
      } else if (!joined->ok()) {
        log::warn("[Agent] Prefetch screenshot failed, falling back to live capture: {}", joined->error());
      } else {
        const auto& shot = **joined;
        co_return screenshot_result(shot.image_base64, shot.saved_path, shot.full_screen);
      }
    }
    // A live capture: the window that last had the focus, else the screen.
    std::shared_ptr<AgentHost> host = context->host;
    if (!host) co_return err("Screenshot failed: no screen capture in this run");
    auto shot = co_await host->capture_screenshot(context->data_dir);
    if (!shot) co_return err(shot.error());
    co_return screenshot_result(shot->image_base64, shot->saved_path, shot->full_screen);
  }

  static ToolResult screenshot_result(const std::string& base64, const std::optional<std::string>& saved, bool screen) {
    ToolResult r;
    r.title = "screenshot";
    r.output = "Screenshot captured successfully.\nImage data: [base64 JPEG, " + std::to_string(base64.size()) +
               " bytes]\n" + (saved ? "Saved to " + *saved + "\n" : std::string()) +
               "Note: The image has been captured and is available for vision analysis.";
    r.preview = "Screenshot captured";
    json extra = {
        {"image_base64", base64}, {"mime", "image/jpeg"}, {"capture_scope", screen ? "screen" : "focused_window"}};
    if (saved) extra["screenshot_path"] = *saved;
    r.extra = std::move(extra);
    return r;
  }

  AgentFetchSettings fetch_;
};

}  // namespace

std::shared_ptr<const Tool> make_read_file_tool(AgentFetchSettings fetch) {
  return std::make_shared<const ReadFileTool>(std::move(fetch));
}

}  // namespace dovize::agent
