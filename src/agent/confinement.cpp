#include "agent/confinement.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <variant>

#include "agent/codex_runtime/lookup.hpp"
#include "agent/path_utils.hpp"
#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

// The installed program's name: WebKit names the pages' folders after the
// running program, which is this one unless it was started under another.
constexpr std::string_view kProgramName = "dovize";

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

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the link at `link` leads, through every link on the way (the place
// need not exist); nothing when `link` is not a link.
std::optional<fs::path> link_target(fs::path link) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    fs::path next = fs::read_symlink(link, ec);
    if (ec) return hops == 0 ? std::nullopt : std::optional<fs::path>(link);
    if (next.is_relative()) next = link.parent_path() / next;
    next = fs::weakly_canonical(next, ec);
    if (ec) return std::nullopt;
    link = std::move(next);
  }
  return link;
}

// The files this process runs code from: its program and the libraries it
// loaded.
std::vector<fs::path> mapped_programs() {
  std::vector<fs::path> files;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, file;
    if (!(fields >> range >> perms >> offset >> device >> inode) || perms.find('x') == std::string::npos) continue;
    std::getline(fields >> std::ws, file);
    if (file.empty() || file.front() != '/' || file.ends_with(" (deleted)")) continue;
    if (std::find(files.begin(), files.end(), file) == files.end()) files.emplace_back(file);
  }
  return files;
}

// The package a launcher's file belongs to: the folder below node_modules
// that holds it (a scoped name's two), else the file's own folder.
fs::path package_of(const fs::path& file) {
  const fs::path folder = file.parent_path();
  const std::vector<fs::path> parts(folder.begin(), folder.end());
  fs::path at;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    if (parts[i] != "node_modules") continue;
    fs::path package = at / parts[i + 1];
    if (parts[i + 1].native().starts_with('@') && i + 2 < parts.size()) package /= parts[i + 2];
    return package;
  }
  return folder;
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

bool is_hidden_name(const fs::path& name) {
  const std::string& n = name.native();
  return n.size() > 1 && n[0] == '.' && n != "..";
}

Confinement confinement_for(const fs::path& data_dir) {
  Confinement c;
  c.data_dir = data_dir;
  c.also_hidden = page_data_dirs();
  const auto home = agent_home_dir();
  std::error_code ec;
  const auto add = [&c](const fs::path& place, Protection why) {
    if (place.is_absolute()) c.read_only.push_back({place.lexically_normal(), why});
  };
  if (home) {
    const fs::path real = fs::weakly_canonical(*home, ec);
    if (!ec && real != real.root_path() && is_folder(real)) c.home = real;
  }
  // The links among the settings: the hidden entries of the home, the
  // entries of the hidden folders and of the XDG folders.
  const auto add_links_in = [&](const fs::path& folder) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (auto target = link_target(it->path())) add(*target, Protection::settings);
  };
  if (c.home) {
    for (fs::directory_iterator it(*c.home, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_hidden_name(it->path().filename())) continue;
      if (auto target = link_target(it->path())) add(*target, Protection::settings);
      if (is_folder(it->path())) {
        std::error_code inner;
        for (fs::directory_iterator in(it->path(), inner), stop; !inner && in != stop; in.increment(inner))
          if (auto target = link_target(in->path())) add(*target, Protection::settings);
      }
    }
  }
  const fs::path base = home.value_or(fs::path("/"));
  for (const fs::path& folder :
       {xdg_dir("XDG_CONFIG_HOME", base, ".config"), xdg_dir("XDG_DATA_HOME", base, ".local/share"),
        xdg_dir("XDG_STATE_HOME", base, ".local/state")}) {
    add(folder, Protection::settings);
    if (auto target = link_target(folder)) add(*target, Protection::settings);
    add_links_in(folder);
  }
  for (const char* list : {"XDG_CONFIG_DIRS", "XDG_DATA_DIRS"})
    if (const char* value = std::getenv(list))
      for (const fs::path& folder : search_path_dirs(value)) add(folder, Protection::settings);

  // The programs: this one, its folder and what it loaded; the folders on
  // PATH (and those a login adds when they exist); the coding agent.
  if (const fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec && self.is_absolute())
    add(self.parent_path(), Protection::program);
  for (const fs::path& file : mapped_programs()) add(file, Protection::program);
  if (const char* path = std::getenv("PATH"))
    for (const fs::path& folder : search_path_dirs(path)) {
      add(folder, Protection::program);
      if (auto target = link_target(folder)) add(*target, Protection::program);
    }
  if (home) {
    add(*home / "bin", Protection::program);
    add(*home / ".local" / "bin", Protection::program);
  }
  const CodexLookup lookup = find_codex_in_path();
  if (const auto* launcher = std::get_if<fs::path>(&lookup)) {
    add(*launcher, Protection::program);
    if (auto target = link_target(*launcher)) {
      // A link: the folder it lies in holds it in place.
      add(launcher->parent_path(), Protection::program);
      add(*target, Protection::program);
      add(package_of(*target), Protection::program);
    }
  }
  std::sort(c.read_only.begin(), c.read_only.end(), [](const ProtectedPlace& a, const ProtectedPlace& b) {
    return std::tie(a.path, a.why) < std::tie(b.path, b.why);
  });
  c.read_only.erase(std::unique(c.read_only.begin(), c.read_only.end(),
                                [](const ProtectedPlace& a, const ProtectedPlace& b) { return a.path == b.path; }),
                    c.read_only.end());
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
