// The shell tool: the refusals, then the command under the run's limits.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/confinement.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/plan.hpp"
#include "agent/tools/shell_runner.hpp"
#include "core/blocking_pool.hpp"
#include "core/paths.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The most places in the home's visible folders that the tool's text names
// as read-only, and the longest path it writes out for one.
constexpr std::size_t kReadOnlyNamed = 6;
constexpr std::size_t kNamedPathChars = 120;

std::string home_path_text(const fs::path& path, const fs::path& home) {
  return truncate_chars(path == home ? "~" : "~/" + path.lexically_relative(home).string(), kNamedPathChars);
}

// Why a protected place makes a visible folder read-only for commands.
std::string protection_text(Protection why) {
  switch (why) {
    case Protection::settings:
      return "the home's settings lead there (a link or a second name of a hidden file), and programs read them at "
             "their start";
    case Protection::program:
      return "it holds code that Dovize runs or loads";
    case Protection::on_path:
      return "it holds a program on PATH";
    case Protection::handler:
      return "it holds a program the desktop starts for links or folders";
  }
  return {};
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// What the tool's text says of the places in the home's visible folders
// that are read-only for commands all the same, and why: the protected
// places there (a missing one by the folder it would appear in), the
// folders of the links on the way to them, and the visible entries that
// link to folders outside the places commands can write. The first few by
// name, each with the folder above those it holds.
std::string read_only_note(const Confinement& c) {
  if (!c.home) return {};
  const fs::path& home = *c.home;
  const std::vector<fs::path> roots = writable_roots();
  // Whether `real` lies in a visible entry of the home that is no link.
  const auto in_visible_entry = [&](const fs::path& real) {
    if (real == home || !path_lies_within(real, home)) return false;
    const fs::path first = *real.lexically_relative(home).begin();
    struct stat st {};
    return !is_hidden_name(first) && ::lstat((home / first).c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
  };
  std::map<fs::path, std::string> found;
  const auto within_found = [&](const fs::path& place) {
    for (fs::path p = place; p != home && !p.empty(); p = p.parent_path())
      if (found.contains(p)) return true;
    return false;
  };
  const auto note = [&](const fs::path& place, std::string why) {
    if (within_found(place)) return;
    // A folder noted later than places inside it takes their room.
    auto it = found.lower_bound(place);
    while (it != found.end() && path_lies_within(it->first, place)) it = found.erase(it);
    found.emplace(place, std::move(why));
  };
  for (const auto& place : c.read_only) {
    if (!in_visible_entry(place.path) || within_found(place.path)) continue;
    fs::path at = place.path;
    while (at != home && !present(at)) at = at.parent_path();
    if (at != home) note(at, protection_text(place.why));
  }
  for (const auto& link : c.links)
    if (in_visible_entry(link.parent_path()))
      note(link.parent_path(), "it holds a link on the way to the home's settings or to a program");
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (is_hidden_name(it->path().filename()) || !it->is_symlink(link_ec)) continue;
    const fs::path target = fs::canonical(it->path(), link_ec);
    if (link_ec || !fs::is_directory(target, link_ec) || in_visible_entry(target) ||
        std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return path_lies_within(target, root); }))
      continue;
    if (path_lies_within(target, home))
      note(it->path(), "it links into " + home_path_text(target, home) + ", read-only with the home's hidden entries");
    else
      note(it->path(), "it links to " + truncate_chars(target.string(), kNamedPathChars) +
                           ", outside the places commands can write" +
                           (::access(target.c_str(), W_OK) == 0 ? " (write_file and edit_file can write there)" : ""));
  }
  std::string text;
  std::size_t named = 0;
  for (const auto& [place, why] : found) {
    if (named++ == kReadOnlyNamed) break;
    text += " " + home_path_text(place, home) + " is read-only for commands: " + why + ".";
  }
  if (found.size() > kReadOnlyNamed)
    text += " So are " + std::to_string(found.size() - kReadOnlyNamed) + " more places in the home's folders.";
  return text;
}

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

// The note as the last shell call of this process found the home (a
// text of the tool's should not cost a search of the home at every run),
// or, before one, as a search finds it now.
struct KeptNote {
  std::mutex mu;
  std::optional<fs::path> home;
  std::string text;
};
KeptNote& kept_note() {
  static auto* kept = new KeptNote();
  return *kept;
}
void keep_read_only_note(const Confinement& c) {
  std::string text = read_only_note(c);
  KeptNote& kept = kept_note();
  std::lock_guard lock(kept.mu);
  kept.home = c.home.value_or(fs::path());
  kept.text = std::move(text);
}
std::string read_only_note() {
  std::error_code ec;
  const auto home = agent_home_dir();
  const fs::path real = home ? fs::weakly_canonical(*home, ec) : fs::path();
  {
    KeptNote& kept = kept_note();
    std::lock_guard lock(kept.mu);
    if (kept.home == real) return kept.text;
  }
  auto configured = config_dir_path();
  const Confinement c = confinement_for(configured.ok() ? *configured : fs::path());
  keep_read_only_note(c);
  return read_only_note(c);
}

class ShellTool final : public Tool {
 public:
  explicit ShellTool(ShellLimits limits) : limits_(limits) {}

  std::string name() const override { return std::string(kShellToolName); }

  ToolDefinition definition() const override {
    return {
        name(),
        "Execute a shell command in the user's home directory (60s timeout). " + home_note() + read_only_note() +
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
    keep_read_only_note(sandbox.confinement);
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
    co_return shell_tool_result(command, outcome.text, outcome.refusal_note);
  }

 private:
  ShellLimits limits_;
};

}  // namespace

std::shared_ptr<const Tool> make_shell_tool(ShellLimits limits) { return std::make_shared<const ShellTool>(limits); }

}  // namespace dovize::agent
