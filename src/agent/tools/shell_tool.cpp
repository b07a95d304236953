// The shell tool: the refusals, then the command under the run's limits.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/confinement.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/shell_runner.hpp"
#include "core/blocking_pool.hpp"
#include "core/paths.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;

// What the tool's text says of the home: where new files go, with an
// example folder that exists (~/Documents where there is one, else the
// first visible folder), and whether its files are read-only too.
std::string home_note() {
  std::string note = "The home folder itself and its hidden files and folders are read-only, ";
  const auto home = agent_home_dir();
  std::vector<std::string> folders;
  std::size_t files = 0;
  std::error_code ec;
  if (home)
    for (std::filesystem::directory_iterator it(*home, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_hidden_name(name) || it->is_symlink(ec)) continue;
      if (it->is_directory(ec))
        folders.push_back(name);
      else if (it->is_regular_file(ec))
        ++files;
    }
  std::sort(folders.begin(), folders.end());
  if (std::find(folders.begin(), folders.end(), "Documents") != folders.end())
    folders.insert(folders.begin(), "Documents");
  if (folders.empty())
    note +=
        "and it has no visible folder: make new files and folders in /tmp (mkdir -p /tmp/proj, git clone into "
        "/tmp/proj).";
  else
    note += "so make new files and folders inside a visible folder of it (mkdir -p ~/" + folders.front() +
            "/proj, git clone into ~/" + folders.front() + "/), not directly in the home.";
  if (files > kHomeFilesBoundBack)
    note += " The files directly in the home are read-only too, as there are more than " +
            std::to_string(kHomeFilesBoundBack) + " of them: work on copies in a folder.";
  return note;
}

class ShellTool final : public Tool {
 public:
  explicit ShellTool(ShellLimits limits) : limits_(limits) {}

  std::string name() const override { return std::string(kShellToolName); }

  ToolDefinition definition() const override {
    return {
        name(),
        "Execute a shell command in the user's home directory (60s timeout). " + home_note() +
            "\n\nLocked by default \u2014 available "
            "only when the user's spoken command explicitly asks to run a command / use the terminal, or an enabled "
            "user skill instructs it; locked calls are rejected. Commands that name a denylisted program (rm, sudo, "
            "shutdown, \u2026), subshells, and background processes are blocked; other commands that delete files "
            "(find -delete, scripts) are not. Never touch app data (memory/, skills/, "
            "transcriptions) with shell \u2014 use read_file/write_file/edit_file.",
        json{{"type", "object"},
             {"required", {"command"}},
             {"properties", {{"command", {{"type", "string"}, {"description", "Shell command to execute"}}}}}}};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    if (!arguments.is_object() || !arguments.contains("command") || !arguments["command"].is_string())
      co_return err("Missing required parameter: command");
    const std::string command = arguments["command"];
    ShellGuard guard;
    guard.home = agent_home_dir();
    if (context) {
      guard.data_dir = context->data_dir;
      guard.host_lock = context->shell_lock_enabled;
      guard.user_command = std::string(user_request_text(*context));
      guard.voice_skill_read = context->enabled_skill_loaded && context->enabled_skill_loaded->load();
    }
    if (auto refusal = shell_refusal(command, guard)) co_return err(std::move(*refusal));
    const std::filesystem::path cwd = guard.home ? *guard.home : guard.data_dir;
    // The data folder is hidden whatever the command names: the checks
    // above are the friendly refusal, the sandbox is the boundary.
    // A call without a context still hides the data folder the settings name.
    auto configured = config_dir_path();
    ShellSandbox sandbox;
    sandbox.confinement = confinement_for(guard.data_dir.empty() && configured.ok() ? *configured : guard.data_dir);
    if (configured.ok() && *configured != sandbox.confinement.data_dir)
      sandbox.confinement.also_hidden.push_back(*configured);
    // A call given up by the loop stops its process group.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ShellLimits limits = limits_;
    // Named first: a temporary lambda inside a co_await is mis-destroyed by GCC 12.
    auto job = [command, cwd, sandbox, limits, cancel] {
      return run_shell_command(command, cwd, sandbox, limits, cancel.get());
    };
    std::function<void()> on_abort = [cancel] { cancel->store(true); };
    auto outcome = co_await run_blocking(std::move(job), std::move(on_abort));
    if (outcome.sandbox_error) co_return err(std::move(*outcome.sandbox_error));
    if (outcome.start_error) co_return err("Command execution failed: " + *outcome.start_error);
    if (outcome.timed_out)
      co_return err("Command timed out after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.limit).count()) +
                    " seconds");
    co_return shell_tool_result(command, outcome.text);
  }

 private:
  ShellLimits limits_;
};

}  // namespace

std::shared_ptr<const Tool> make_shell_tool(ShellLimits limits) { return std::make_shared<const ShellTool>(limits); }

}  // namespace dovize::agent
