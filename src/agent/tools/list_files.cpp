// list_files: the application's own stores (the note list of `memory`, the
// folders below it and `skills`); host folders are left to the shell.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/plan.hpp"
#include "core/blocking_pool.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "memory/notes.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

using nlohmann::json;

bool names_memory_root(std::string_view text) {
  std::string t(unicode::trim(text));
  while (!t.empty() && t.back() == '/') t.pop_back();
  while (!t.empty() && t.back() == '\\') t.pop_back();
  while (t.ends_with("/.")) t.resize(t.size() - 2);
  return unicode::ascii_lower(t) == "memory";
}

std::string root_line(const fs::path& folder, std::string_view name) {
  std::string line = "  " + std::string(name) + "/";
  std::error_code ec;
  if (!fs::exists(folder, ec)) return line + "  (empty)";
  std::size_t n = 0;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return line + "  (" + std::to_string(n) + " items)";
}

ToolResult listing(const std::string& text, const std::vector<std::string>& lines, const std::string& empty_suffix) {
  ToolResult result;
  result.title = text;
  if (lines.empty()) {
    result.output = text + empty_suffix;
  } else {
    result.output = text + ":";
    for (const auto& l : lines) result.output += "\n" + l;
  }
  for (std::size_t i = 0; i < lines.size() && i < 10; ++i) result.preview += (i ? "\n" : "") + lines[i];
  return result;
}

// The folder is opened beneath its store and read through that descriptor,
// so no link, in the chain or at the end, moves the listing elsewhere.
Result<ToolResult> list_folder(const AgentPath& target, const std::string& text) {
  FsSafeOptions options;
  options.root = target.root;
  auto opened = open_folder_safe(target.path, options);
  if (!opened.ok()) {
    const FsSafeError& e = opened.error();
    switch (e.kind) {
      case FsSafeError::Kind::NotFound: {
        ToolResult result;
        result.title = text;
        result.output = text + " (directory does not exist)";
        result.preview = "Directory not found";
        return result;
      }
      case FsSafeError::Kind::NotRegularFile:
        return err("'" + text + "' is not a directory");
      case FsSafeError::Kind::SymlinkNotAllowed:
        return err("Symlink blocked: " + text + ". Explain to the user; do not use shell to bypass.");
      case FsSafeError::Kind::Io:
        return err("Failed to read directory: " + e.detail);
      default:
        return err("Failed to read directory: " + e.text());
    }
  }
  const int fd = ::fcntl(opened.value().fd(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    std::string reason = last_os_error_text();
    if (fd >= 0) ::close(fd);
    return err("Failed to read directory: " + reason);
  }
  std::vector<std::string> lines;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        std::string reason = last_os_error_text();
        ::closedir(dir);
        return err("Failed to read entry: " + reason);
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string line = "  " + std::string(name);
    struct stat own {};
    if (::fstatat(::dirfd(dir), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link shows its own size: its target is not looked at.
      if (S_ISDIR(own.st_mode))
        line += "/";
      else
        line += "  (" + std::to_string(own.st_size) + " bytes)";
    }
    lines.push_back(std::move(line));
  }
  ::closedir(dir);
  std::sort(lines.begin(), lines.end());
  return listing(text, lines, " (empty directory)");
}

std::string utc_date(memory::Timestamp t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

class ListFilesTool final : public Tool {
 public:
  std::string name() const override { return "list_files"; }

  ToolDefinition definition() const override {
    return {name(),
            "List files and directories inside application data.\n\nSupported roots: memory/ (structured metadata: "
            "title / updated date / type) and skills/.\n\nFor host directories (Desktop, Documents, logs, etc.), use "
            "`shell` with platform-appropriate commands: `ls -la <path>` on macOS/Linux, `dir <path>` or "
            "`Get-ChildItem <path>` on Windows. list_files does not enumerate host paths.",
            json{{"type", "object"},
                 {"properties",
                  {{"path",
                    {{"type", "string"},
                     {"description",
                      "Directory path to list (memory/ or skills/). Defaults to listing both root directories. For "
                      "host directories use shell: `ls -la <path>` (Unix) or `dir <path>` (Windows)."}}}}}}};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    const fs::path data = context ? context->data_dir : fs::path();
    std::string text;
    if (arguments.is_object() && arguments.contains("path") && arguments["path"].is_string()) text = arguments["path"];
    auto job = [text, data] { return run(text, data); };
    co_return co_await run_blocking(std::move(job));
  }

  static Result<ToolResult> run(const std::string& text, const fs::path& data) {
    if (text.empty()) {
      ToolResult result;
      result.title = "workspace";
      result.output = "Workspace root:\n" + root_line(memory_dir_of(data), "memory") + "\n" +
                      root_line(skills_dir_of(data), "skills") + "\n";
      result.preview = "Listed workspace root";
      return result;
    }
    auto resolved = resolve_agent_path(text, data, PathAccess::Read);
    if (!resolved.ok()) return err(resolved.error().text());
    const AgentPath& target = resolved.path();
    if (target.kind == AgentPath::Kind::Host)
      return err("list_files does not enumerate host paths. Use `shell` instead: `ls -la " + text +
                 "` (macOS/Linux) or `dir " + text + "` (Windows).");
    if (target.kind == AgentPath::Kind::Memory && names_memory_root(text)) {
      std::vector<std::string> lines;
      if (auto notes = memory::list_memory_notes(); notes.ok()) {
        for (const auto& note : *notes) {
          const bool core = note.type != memory::MemoryType::note;
          lines.push_back("  [" + std::string(core ? "core" : "note") + "] \"" + note.title +
                          "\"  (updated: " + utc_date(note.updated_at) + ")");
        }
      }
      if (lines.empty()) {
        ToolResult result;
        result.title = text;
        result.output = text + " (no memory files)";
        result.preview = "No memory files found";
        return result;
      }
      return listing(text, lines, "");
    }
    if (target.kind == AgentPath::Kind::Memory || target.kind == AgentPath::Kind::Skills)
      return list_folder(target, text);
    return err("Cannot list '" + text +
               "'. Use memory/ or skills/ for application data, or shell commands for host directories.");
  }
};

}  // namespace

std::shared_ptr<const Tool> make_list_files_tool() { return std::make_shared<const ListFilesTool>(); }

}  // namespace dovize::agent
