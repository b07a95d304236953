/*
 * Locates the coding-agent program and proves that it can be used by running it, sorting each
 * failure into a kind with a message. check_codex_program takes the path from the lookup, runs
 * "--version" and then "app-server --help", and stops at the first failure. Both runs go through
 * run_codex_command, which moves the blocking wait off the coroutine's thread and classifies start
 * errors and time-outs, leaving exit codes to its caller. The launcher and output tests separate a
 * missing Node runtime from other failures.
 */
#include "agent/codex_runtime/discovery.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>

#include "agent/codex_runtime/lookup.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "platform/child_process.hpp"

namespace dovize::agent::codex {

namespace fs = std::filesystem;

namespace {

struct KindText {
  std::string_view id;
  std::string_view message;
};

// Indexed by the numeric value of CodexFailureKind, so the order must match the enum:
// stale_launcher is 2 and picks the third entry. A new kind needs an entry at the same position
// and a larger array size; a forgotten entry would leave empty texts without a compile error.
constexpr std::array<KindText, 9> kKinds = {{
    {"not_found", "未找到可用的 Codex CLI"},
    {"invalid_explicit_path", "指定的 Codex CLI 路径无效"},
    {"stale_launcher", "PATH 中的 codex 命令无法运行，请检查 PATH 或重新安装 Codex CLI"},
    {"missing_dependency", "已找到 Codex 启动器，但缺少它依赖的运行环境"},
    {"unsupported_version", "当前 Codex 版本不支持所需的 app-server 协议"},
    {"permission_denied", "没有权限运行找到的 Codex CLI"},
    {"launch_failed", "Codex CLI 启动失败"},
    {"launch_timeout", "Codex CLI 启动超时"},
    {"handshake_failed", "Codex CLI 可以启动，但 app-server 初始化失败"},
}};

std::string path_env() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The error_code form makes a missing or unreachable path count as false instead of throwing.
// Symbolic links are followed, so a linked program counts as a file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string_view codex_failure_id(CodexFailureKind kind) { return kKinds[static_cast<std::size_t>(kind)].id; }
std::string_view codex_failure_message(CodexFailureKind kind) { return kKinds[static_cast<std::size_t>(kind)].message; }

std::optional<std::string> process_output_text(std::string_view out, std::string_view err) {
  std::string o(unicode::trim(unicode::to_well_formed_utf8(out)));
  std::string e(unicode::trim(unicode::to_well_formed_utf8(err)));
  // Trimming comes first, so output of only whitespace counts as none: " a\n" and "b" give "a; b",
  // while "\n" and "b" give "b". Callers put their own text in place of nullopt.
  if (!o.empty() && !e.empty()) return o + "; " + e;
  if (!o.empty()) return o;
  if (!e.empty()) return e;
  return std::nullopt;
}

bool output_mentions_missing_node(std::string_view text) {
  const std::string t = unicode::ascii_lower(text);
  // The quoting around the name differs between env implementations and locales, hence three
  // forms. "/usr/bin/env: 'node': No such file or directory" is lower-cased, matches the second
  // form and the "no such file" test, and gives true.
  const bool env_node = contains(t, "env: node") || contains(t, "env: 'node'") || contains(t, "env: ‘node’");
  if (env_node && contains(t, "no such file")) return true;
  return contains(t, "node") &&
         (contains(t, "is not recognized") || contains(t, "cannot find") || contains(t, "could not find"));
}

bool launcher_needs_missing_node(const fs::path& program, std::string_view path) {
  std::error_code ec;
  const auto size = fs::file_size(program, ec);
  // The size is checked before reading, so a large native binary is never loaded into memory.
  // Exactly 1,048,576 bytes still passes. Here and below, a file that cannot be examined gives
  // false, and the caller then picks another kind.
  if (ec || size > 1'048'576) return false;
  std::ifstream in(program, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing the lengths rejects a short read or a file that changed size after it was measured.
  if (text.size() != size || text.rfind("#!", 0) != 0 || !unicode::is_valid_utf8(text)) return false;
  // The whole text is searched, not just the first line, so a shell script that calls node further
  // down also counts.
  if (!contains(unicode::ascii_lower(text), "node")) return false;
  if (regular_file(program.parent_path() / "node")) return false;
  return !path_dirs_match("node", search_path_dirs(path), {""}).has_value();
}

// The arguments are quoted but not escaped, so the result is for messages and not for running: `/p
// ["app-server", "--help"]`.
std::string command_display(const fs::path& program, const std::vector<std::string>& args) {
  std::string out = program.string() + " [";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + args[i] + "\"";
  }
  return out + "]";
}

Task<OrLaunchFailure<CodexCommandOutput>> run_codex_command(fs::path program, std::vector<std::string> args,
                                                            milliseconds limit) {
  // The job and the abort handler each hold the flag, so it stays valid for a job still running
  // after the coroutine is gone. Setting it is how an abort reaches the running command.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  platform::ChildCommand command{program, args, platform::current_environment(), false};
  // Named first: a capturing lambda made inside the co_await expression
  // would be destroyed twice by g++ 12.
  auto job = [command, limit, cancel] { return platform::run_command(command, limit, 1 << 20, cancel.get()); };
  std::function<void()> on_abort = [cancel] { cancel->store(true); };
  auto run = co_await run_blocking(std::move(job), std::move(on_abort));
  // Start errors are examined before the time-out and the exit code, which mean something only for
  // a process that started. Codes not named below stay launch_failed.
  if (!run.spawn.error_text.empty() || run.spawn.error != 0) {
    const int e = run.spawn.error;
    CodexFailureKind kind = CodexFailureKind::launch_failed;
    // ENOENT is ambiguous: the system reports it for a missing program and also for a script whose
    // "#!" interpreter does not exist. Looking for the file tells the two apart.
    if (e == ENOENT || e == ENOTDIR) {
      // A file that is there but cannot start is a launcher whose
      // interpreter is missing.
      if (regular_file(program))
        kind = launcher_needs_missing_node(program, path_env()) ? CodexFailureKind::missing_dependency
                                                                : CodexFailureKind::stale_launcher;
      else
        kind = CodexFailureKind::not_found;
    } else if (e == EACCES || e == EPERM) {
      kind = CodexFailureKind::permission_denied;
    }
    co_return CodexLaunchFailure{kind, "运行 " + program.string() + " 失败: " + run.spawn.error_text};
  }
  if (run.timed_out)
    co_return CodexLaunchFailure{CodexFailureKind::launch_timeout, command_display(program, args) + " 超时"};
  // A non-zero exit is still a normal result here, because its meaning depends on the arguments
  // that were run.
  co_return CodexCommandOutput{run.exit_code, std::move(run.out), std::move(run.err)};
}

// The options are held by reference and read again after the first run, so they must outlive the
// task.
Task<OrLaunchFailure<CodexProgramInfo>> check_codex_program(const CodexBridgeOptions& options) {
  auto found = find_codex_in_path();
  if (auto* f = std::get_if<CodexLookupFailure>(&found)) {
    co_return CodexLaunchFailure{f->kind == CodexLookupFailureKind::invalid_explicit_path
                                     ? CodexFailureKind::invalid_explicit_path
                                     : CodexFailureKind::not_found,
                                 f->message};
  }
  const fs::path program = std::get<fs::path>(found);
  const std::vector<std::string> version_args{"--version"};
  auto version = co_await run_codex_command(program, version_args, options.timeouts.check);
  if (auto* f = std::get_if<CodexLaunchFailure>(&version)) co_return *f;
  auto& v = std::get<CodexCommandOutput>(version);
  if (v.exit_code != 0) {
    auto text = process_output_text(v.out, v.err);
    CodexFailureKind kind = CodexFailureKind::stale_launcher;
    // With "#!/usr/bin/env node" the start itself succeeds, since env exists, and the missing
    // runtime shows only as a non-zero exit. Either the launcher file or the output can reveal it,
    // but the message gets its Node prefix only when the output says so.
    const bool node_output = text && output_mentions_missing_node(*text);
    if (launcher_needs_missing_node(program, path_env()) || node_output) kind = CodexFailureKind::missing_dependency;
    std::string message = command_display(program, version_args) + " 失败: " + text.value_or("无输出");
    if (node_output) message = "找到 Codex，但找不到 Node 运行时: " + message;
    co_return CodexLaunchFailure{kind, std::move(message)};
  }
  std::string version_text(unicode::trim(unicode::to_well_formed_utf8(v.out)));
  // Standard error is the fallback for the version text. If both are empty the version stays empty
  // and the check goes on.
  if (version_text.empty()) version_text = std::string(unicode::trim(unicode::to_well_formed_utf8(v.err)));
  std::vector<std::string> help_args{"app-server", "--help"};
  auto help = co_await run_codex_command(program, std::move(help_args), options.timeouts.check);
  if (auto* f = std::get_if<CodexLaunchFailure>(&help)) co_return *f;
  auto& h = std::get<CodexCommandOutput>(help);
  // Asking for help tests whether the subcommand is known without starting a server. As
  // "--version" has already worked, a failure here is put down to the version and not to the
  // launcher.
  if (h.exit_code != 0) {
    auto text = process_output_text(h.out, h.err);
    co_return CodexLaunchFailure{
        CodexFailureKind::unsupported_version,
        "Codex 命令存在，但不支持 app-server: " + text.value_or(program.string() + " app-server --help 失败")};
  }
  co_return CodexProgramInfo{program, std::move(version_text)};
}

// Only the fixed text of the kind survives; the detailed message with path and output is dropped.
// Callers that need the kind or the details use check_codex_program.
Task<Result<CodexProgramInfo>> resolve_codex_program(const CodexBridgeOptions& options) {
  auto checked = co_await check_codex_program(options);
  if (auto* f = std::get_if<CodexLaunchFailure>(&checked)) co_return err(std::string(codex_failure_message(f->kind)));
  co_return std::get<CodexProgramInfo>(std::move(checked));
}

}  // namespace dovize::agent::codex
