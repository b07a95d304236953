#include "agent/confinement.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>

#include "agent/path_utils.hpp"
#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

// The installed program's name: WebKit names the pages' folders after the
// running program, which is this one unless it was started under another.
constexpr std::string_view kProgramName = "dovize";

// Files in the home folder that a shell or an X session runs at its start
// or end, and the folders on PATH that a login adds when they exist.
constexpr std::array<std::string_view, 26> kHomeAutorun = {
    ".profile", ".bash_profile",    ".bash_login", ".bashrc", ".bash_logout", ".bash_aliases", ".bashrc.d",
    ".zshenv",  ".zprofile",        ".zshrc",      ".zlogin", ".zlogout",     ".kshrc",        ".mkshrc",
    ".cshrc",   ".tcshrc",          ".login",      ".logout", ".xprofile",    ".xsession",     ".xsessionrc",
    ".xinitrc", ".pam_environment", ".ssh",        "bin",     ".local/bin",
};
// Below $XDG_CONFIG_HOME: session autostart, systemd user units, the
// session environment, the default handlers, fish's start-up.
constexpr std::array<std::string_view, 5> kConfigAutorun = {"autostart", "systemd", "environment.d", "mimeapps.list",
                                                            "fish"};
// Below $XDG_DATA_HOME: desktop entries (and the older mimeapps.list among
// them), systemd user units, D-Bus services started on demand.
constexpr std::array<std::string_view, 3> kDataAutorun = {"applications", "systemd", "dbus-1"};

fs::path xdg_dir(const char* name, const fs::path& home, const char* fallback) {
  if (const char* value = std::getenv(name); value && value[0] == '/') return fs::path(value);
  return home / fallback;
}

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// `path` below `folder`, as a relative path ("." for the folder itself).
fs::path below(const fs::path& path, const fs::path& folder) {
  fs::path rel = path.lexically_relative(folder);
  return rel.empty() ? fs::path(".") : rel;
}

}  // namespace

std::vector<fs::path> page_data_dirs() {
  const fs::path home = agent_home_dir().value_or(fs::path("/"));
  std::vector<std::string> names{std::string(kProgramName)};
  if (const std::string self = program_invocation_short_name; !self.empty() && self != kProgramName)
    names.push_back(self);
  std::vector<fs::path> dirs;
  for (const fs::path& base :
       {xdg_dir("XDG_DATA_HOME", home, ".local/share"), xdg_dir("XDG_CACHE_HOME", home, ".cache")})
    for (const auto& name : names) dirs.push_back(base / name);
  return dirs;
}

Confinement confinement_for(const fs::path& data_dir) {
  Confinement c;
  c.data_dir = data_dir;
  c.also_hidden = page_data_dirs();
  const auto home = agent_home_dir();
  if (!home) return c;
  for (auto name : kHomeAutorun) c.autorun.push_back(*home / name);
  const fs::path config = xdg_dir("XDG_CONFIG_HOME", *home, ".config");
  for (auto name : kConfigAutorun) c.autorun.push_back(config / name);
  // Desktop-specific default handlers (gnome-mimeapps.list, ...).
  std::error_code ec;
  for (fs::directory_iterator it(config, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().ends_with("-mimeapps.list")) c.autorun.push_back(it->path());
  const fs::path data = xdg_dir("XDG_DATA_HOME", *home, ".local/share");
  for (auto name : kDataAutorun) c.autorun.push_back(data / name);
  // The folders on PATH inside the home: a program planted there runs in
  // place of the one the user meant.
  const fs::path real_home = fs::weakly_canonical(*home, ec);
  if (const char* path = std::getenv("PATH")) {
    std::string_view dirs = path;
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const fs::path dir = fs::path(std::string(dirs.substr(0, colon))).lexically_normal();
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      if (!dir.is_absolute()) continue;
      for (const fs::path& h : {*home, real_home})
        if (!h.empty() && path_lies_within(dir, h) && below(dir, h) != ".") c.autorun.push_back(dir);
    }
  }
  std::sort(c.autorun.begin(), c.autorun.end());
  c.autorun.erase(std::unique(c.autorun.begin(), c.autorun.end()), c.autorun.end());
  return c;
}

std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, word;
    if (!(fields >> id >> parent >> device >> root >> point >> options)) continue;
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    mounts.push_back({device, unescape_mount_field(root), unescape_mount_field(point), type});
  }
  return mounts;
}

std::vector<fs::path> mount_aliases(const fs::path& path, const std::vector<MountEntry>& mounts) {
  std::vector<fs::path> out{path};
  const auto self = identity(path);
  if (!self) return out;
  // The mount the path lies in: the deepest mount point above it, the last
  // one listed where several are stacked.
  const MountEntry* holder = nullptr;
  for (const auto& m : mounts)
    if (path_lies_within(path, m.mount_point) &&
        (!holder || std::distance(m.mount_point.begin(), m.mount_point.end()) >=
                        std::distance(holder->mount_point.begin(), holder->mount_point.end())))
      holder = &m;
  if (!holder) return out;
  const fs::path in_fs = (holder->root / below(path, holder->mount_point)).lexically_normal();
  for (const auto& m : mounts) {
    if (m.device != holder->device || !path_lies_within(in_fs, m.root)) continue;
    const fs::path alias = (m.mount_point / below(in_fs, m.root)).lexically_normal();
    if (std::find(out.begin(), out.end(), alias) != out.end()) continue;
    if (identity(alias) == self) out.push_back(alias);
  }
  return out;
}

}  // namespace dovize::agent
