#include "platform/desktop_files.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/paths.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::platform {
namespace fs = std::filesystem;

namespace {

Result<fs::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return err(std::string("cannot find the home folder for ") + variable);
  return fs::path(home) / fallback;
}

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Status write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  create_private_dir(path.parent_path(), ec);
  if (ec) return err("cannot create " + path.parent_path().string() + ": " + ec.message());
  return write_file_atomic(path, text);
}

// Index of the Exec key inside the [Desktop Entry] group, or -1.
int exec_index(const std::vector<std::string>& lines) {
  bool in_entry = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (!l.empty() && l[0] == '[') {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    if (in_entry && l.rfind("Exec=", 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Result<fs::path> xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::string quote_exec_argument(const std::string& arg) {
  bool needs_quotes = arg.empty();
  for (char c : arg)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs_quotes = true;
  std::string out;
  if (!needs_quotes) {
    for (char c : arg) {
      if (c == '%')
        out += "%%";
      else
        out += c;
    }
    return out;
  }
  out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string exec_line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quote_exec_argument(a);
  }
  return out;
}

Result<AutostartEntry> AutostartEntry::for_user() {
  DOVIZE_TRY_ASSIGN(auto config, xdg_config_home());
  return AutostartEntry(config / "autostart");
}

Status AutostartEntry::enable(const std::string& program) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Dovize\n"
      "Exec=" +
      exec_line({program, "--autostart"}) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return write_text(path(), text);
}

Status AutostartEntry::disable() {
  std::error_code ec;
  fs::remove(path(), ec);
  if (ec) return err("cannot remove " + path().string() + ": " + ec.message());
  return {};
}

bool AutostartEntry::is_enabled() const {
  std::error_code ec;
  return fs::is_regular_file(path(), ec);
}

Result<std::optional<std::string>> AutostartEntry::read_exec() const {
  if (!is_enabled()) return std::optional<std::string>{};
  DOVIZE_TRY_ASSIGN(auto text, read_text(path()));
  auto lines = split_lines(text);
  int i = exec_index(lines);
  if (i < 0) return std::optional<std::string>{};
  return std::optional<std::string>(lines[static_cast<std::size_t>(i)].substr(5));
}

Status AutostartEntry::write_exec(const std::string& exec) {
  DOVIZE_TRY_ASSIGN(auto text, read_text(path()));
  auto lines = split_lines(text);
  int i = exec_index(lines);
  if (i < 0) return err("the autostart entry has no Exec line");
  lines[static_cast<std::size_t>(i)] = "Exec=" + exec;
  return write_text(path(), join_lines(lines));
}

Result<bool> fix_autostart_entry(AutostartEntry& entry) {
  auto exec = entry.read_exec();
  if (!exec.ok()) return err("Failed to read registry value: " + exec.error());
  if (!exec->has_value()) return false;  // autostart is off
  const std::string& old_text = **exec;
  if (old_text.find("--autostart") != std::string::npos) return false;
  std::string new_text = std::string(unicode::trim(old_text)) + " --autostart";
  log::info("[AutostartFix] Fixing registry: '{}' -> '{}'", old_text, new_text);
  auto written = entry.write_exec(new_text);
  if (!written.ok()) return err("Failed to write registry value: " + written.error());
  return true;
}

Result<UrlSchemeTarget> UrlSchemeTarget::for_user() {
  DOVIZE_TRY_ASSIGN(auto data, xdg_data_home());
  DOVIZE_TRY_ASSIGN(auto config, xdg_config_home());
  return UrlSchemeTarget{data / "applications", config / "mimeapps.list"};
}

Status register_url_scheme(const UrlSchemeTarget& target, const std::string& scheme, const std::string& program) {
  for (char c : scheme) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok || scheme.empty()) return err("invalid URL scheme: " + scheme);
  }
  const std::string handler = "dovize-url-handler.desktop";
  const std::string mime = "x-scheme-handler/" + scheme;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Dovize\n"
      "Exec=" +
      exec_line({program}) +
      " %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=" +
      mime + ";\n";
  DOVIZE_TRY(write_text(target.applications_dir / handler, entry));

  // Make it the default handler, keeping every other line of mimeapps.list.
  std::vector<std::string> lines;
  if (auto existing = read_text(target.mimeapps_list); existing.ok()) lines = split_lines(*existing);
  bool in_defaults = false, found_group = false, done = false;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (!l.empty() && l[0] == '[') {
      if (in_defaults && !done) {
        out.push_back(mime + "=" + handler);
        done = true;
      }
      in_defaults = l == "[Default Applications]";
      found_group = found_group || in_defaults;
      out.push_back(l);
      continue;
    }
    if (in_defaults && l.rfind(mime + "=", 0) == 0) {
      if (!done) out.push_back(mime + "=" + handler);
      done = true;
      continue;
    }
    out.push_back(l);
  }
  if (!done) {
    if (!found_group) {
      if (!out.empty() && !out.back().empty()) out.push_back("");
      out.push_back("[Default Applications]");
    }
    out.push_back(mime + "=" + handler);
  }
  return write_text(target.mimeapps_list, join_lines(out));
}

}  // namespace dovize::platform
