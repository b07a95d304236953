#include "agent/confinement.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <ctime>
#include <tuple>
#include <utility>
#include <variant>

#include "agent/codex_runtime/lookup.hpp"
#include "agent/path_utils.hpp"
#include "core/paths.hpp"
#include "platform/default_handlers.hpp"

#ifndef DOVIZE_ORT_LIBRARY
#define DOVIZE_ORT_LIBRARY ""
#endif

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

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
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

// The walk below the settings' folders stops after this many entries, and
// does not go deeper than this.
constexpr std::size_t kWalkEntries = 4'000'000;
constexpr int kWalkDepth = 128;

// The places protected so far, and the folders whose links are yet to be
// followed.
class Collector {
 public:
  explicit Collector(Confinement& c) : c_(c) {}

  // A folder not walked (the data folder, hidden anyway).
  void skip(const fs::path& real) { walked_.insert(real); }

  void add(const fs::path& place, Protection why) {
    if (place.is_absolute()) c_.read_only.push_back({place.lexically_normal(), why});
  }

  // `place` (unless `itself` is off) and every link on the way to it
  // protected, with where they lead; its real place is returned.
  fs::path add_resolved(const fs::path& place, Protection why, bool itself = true) {
    if (!place.is_absolute()) return place;
    if (itself) add(place, why);
    Resolution r = resolve_links(place, folders_);
    if (r.links.empty()) return r.place;
    for (auto& link : r.links) c_.links.push_back(std::move(link));
    // A link to the home or a folder above it (wine's drive for "/") keeps
    // no more than the home's own rule does.
    if (c_.home && path_lies_within(*c_.home, r.place)) return {};
    add(r.place, why);
    return r.place;
  }

  // The links at every depth below `folder` (without going through them),
  // each with its chain and target protected, and the folders they lead to
  // walked the same way.
  // A folder the links lead to is walked only when it is not root's: the
  // system's folders are read-only as they are.
  void walk(const fs::path& folder, Protection why) {
    if (folder.empty()) return;
    std::vector<std::pair<fs::path, Protection>> pending{{folder, why}};
    bool first = true;
    while (!pending.empty()) {
      auto [next, reason] = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(next, ec);
      if (ec || walked_within(real)) continue;
      struct stat st {};
      if (!std::exchange(first, false) && (::stat(real.c_str(), &st) != 0 || st.st_uid == 0)) continue;
      walked_.insert(real);
      walk_one(real, reason, pending);
    }
  }

 private:
  bool walked_within(const fs::path& real) const {
    for (fs::path p = real;; p = p.parent_path()) {
      if (walked_.contains(p)) return true;
      if (p == p.root_path() || p.empty()) return false;
    }
  }

  void walk_one(const fs::path& top, Protection why, std::vector<std::pair<fs::path, Protection>>& pending) {
    struct stat root {};
    if (::stat(top.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return;
    std::vector<std::pair<fs::path, int>> stack{{top, 0}};
    while (!stack.empty() && entries_ < kWalkEntries) {
      auto [dir, level] = std::move(stack.back());
      stack.pop_back();
      const auto listed = listing(dir);
      if (!listed) continue;
      entries_ += listed->entries;
      for (const auto& name : listed->links) {
        const fs::path target = add_resolved(dir / name, why);
        if (is_folder(target)) pending.emplace_back(target, why);
      }
      // Another file system below (a network or FUSE mount) is not walked.
      if (level + 1 < kWalkDepth)
        for (const auto& [name, dev] : listed->folders)
          if (dev == root.st_dev) stack.emplace_back(dir / name, level + 1);
    }
  }

  // What a folder holds that the walk needs: its links, and its folders
  // with their devices.
  struct Listing {
    std::vector<std::string> links;
    std::vector<std::pair<std::string, dev_t>> folders;
    std::size_t entries = 0;
  };

  // The folder's listing, read again only when the folder changed since
  // (its identity, or its modification or change time: an entry added,
  // removed or renamed in it, a link among them replaced). A listing read
  // within a second of the folder's last change is not kept, as a change
  // in the same clock tick would leave its times as they were.
  static std::shared_ptr<const Listing> listing(const fs::path& dir) {
    struct Kept {
      dev_t dev;
      ino_t ino;
      timespec mtime, ctime;
      std::shared_ptr<const Listing> listed;
    };
    static std::mutex mu;
    static auto* kept = new std::map<fs::path, Kept>();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat here {};
    if (::fstat(fd, &here) != 0) {
      ::close(fd);
      return nullptr;
    }
    const auto same_time = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    {
      std::lock_guard lock(mu);
      if (auto it = kept->find(dir); it != kept->end() && it->second.dev == here.st_dev &&
                                     it->second.ino == here.st_ino && same_time(it->second.mtime, here.st_mtim) &&
                                     same_time(it->second.ctime, here.st_ctim)) {
        ::close(fd);
        return it->second.listed;
      }
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return nullptr;
    }
    auto listed = std::make_shared<Listing>();
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++listed->entries;
      unsigned char type = e->d_type;
      struct stat st {};
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_LNK)
        listed->links.emplace_back(name);
      else if (type == DT_DIR && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        listed->folders.emplace_back(std::string(name), st.st_dev);
    }
    ::closedir(d);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - std::max(here.st_mtim.tv_sec, here.st_ctim.tv_sec) > 1) {
      std::lock_guard lock(mu);
      (*kept)[dir] = Kept{here.st_dev, here.st_ino, here.st_mtim, here.st_ctim, listed};
    }
    return listed;
  }

  Confinement& c_;
  std::set<fs::path> walked_;
  // The real folders met while resolving (no link among them).
  std::set<fs::path> folders_;
  std::size_t entries_ = 0;
};

// The folders the dynamic loader looks in for a library this program
// loads by name: LD_LIBRARY_PATH, the program's run paths and the system's.
std::vector<fs::path> loader_search_dirs() {
  std::vector<fs::path> dirs;
  void* self = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (self == nullptr) return dirs;
  Dl_serinfo size{};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> buf(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && ::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
      for (unsigned i = 0; i < info->dls_cnt; ++i)
        if (const char* name = info->dls_serpath[i].dls_name; name && name[0] == '/') dirs.emplace_back(name);
  }
  ::dlclose(self);
  return dirs;
}

// The identities of the data folders this process has found, by the path
// the settings give.
std::optional<FileId> first_found(const fs::path& data_dir) {
  static std::mutex mu;
  static std::map<fs::path, FileId> found;
  std::lock_guard lock(mu);
  if (auto it = found.find(data_dir); it != found.end()) return it->second;
  std::error_code ec;
  const fs::path real = fs::canonical(data_dir, ec);
  if (ec || !is_folder(real)) return std::nullopt;
  auto id = file_id(real);
  if (id) found.emplace(data_dir, *id);
  return id;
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

Resolution resolve_links(const fs::path& path) {
  std::set<fs::path> folders;
  return resolve_links(path, folders);
}

Resolution resolve_links(const fs::path& path, std::set<fs::path>& folders) {
  Resolution r;
  std::vector<fs::path> rest;
  for (const auto& part : path.lexically_normal().relative_path()) rest.push_back(part);
  std::reverse(rest.begin(), rest.end());
  fs::path at = "/";
  int hops = 0;
  bool missing = false;
  while (!rest.empty()) {
    const fs::path part = std::move(rest.back());
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / part;
    if (!missing && folders.contains(next)) {
      at = std::move(next);
      continue;
    }
    struct stat st {};
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      missing = true;
      at = next;
      continue;
    }
    if (S_ISDIR(st.st_mode)) folders.insert(next);
    if (!S_ISLNK(st.st_mode) || ++hops > 40) {
      at = next;
      continue;
    }
    r.links.push_back(next);
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      at = next;
      continue;
    }
    if (target.is_absolute()) at = "/";
    const fs::path relative = target.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
  }
  r.place = at.lexically_normal();
  return r;
}

std::optional<fs::path> data_folder_in_place(const Confinement& c) {
  if (!c.data_id) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(c.data_dir, ec);
  if (ec || !is_folder(real) || file_id(real) != c.data_id) return std::nullopt;
  return real;
}

Confinement confinement_for(const fs::path& data_dir) {
  Confinement c;
  c.data_dir = data_dir;
  if (!data_dir.empty()) c.data_id = first_found(data_dir);
  c.also_hidden = page_data_dirs();
  const auto home = agent_home_dir();
  std::error_code ec;
  Collector places(c);
  if (home) {
    const fs::path real = fs::weakly_canonical(*home, ec);
    if (!ec && real != real.root_path() && is_folder(real)) c.home = real;
  }
  if (const fs::path data = fs::canonical(data_dir, ec); !ec) places.skip(data);
  // The settings: the hidden entries of the home, the XDG folders, and
  // every link below them.
  if (c.home) {
    for (fs::directory_iterator it(*c.home, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_hidden_name(it->path().filename())) continue;
      // The entry itself is read-only with the home.
      places.walk(places.add_resolved(it->path(), Protection::settings, false), Protection::settings);
    }
  }
  const fs::path base = home.value_or(fs::path("/"));
  for (const fs::path& folder :
       {xdg_dir("XDG_CONFIG_HOME", base, ".config"), xdg_dir("XDG_DATA_HOME", base, ".local/share"),
        xdg_dir("XDG_STATE_HOME", base, ".local/state")})
    places.walk(places.add_resolved(folder, Protection::settings), Protection::settings);
  // The system's folders are root's: only the user's own are walked.
  const auto walk_unless_roots = [&](const fs::path& real, Protection why) {
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 && st.st_uid != 0) places.walk(real, why);
  };
  for (const char* list : {"XDG_CONFIG_DIRS", "XDG_DATA_DIRS"})
    if (const char* value = std::getenv(list))
      for (const fs::path& folder : search_path_dirs(value))
        walk_unless_roots(places.add_resolved(folder, Protection::settings), Protection::settings);

  // The programs: this one, its folder, what it loaded and the folders
  // that came from; the folders on PATH (and those a login adds when they
  // exist) with every link in them; the coding agent.
  if (const fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec && self.is_absolute())
    places.add(self.parent_path(), Protection::program);
  for (const fs::path& file : mapped_programs()) {
    places.add(file, Protection::program);
    places.add(file.parent_path(), Protection::program);
  }
  if (const char* path = std::getenv("PATH"))
    for (const fs::path& folder : search_path_dirs(path))
      places.walk(places.add_resolved(folder, Protection::program), Protection::program);
  if (home) {
    places.walk(places.add_resolved(*home / "bin", Protection::program), Protection::program);
    places.add_resolved(*home / ".local" / "bin", Protection::program);
  }
  const CodexLookup lookup = find_codex_in_path();
  if (const auto* launcher = std::get_if<fs::path>(&lookup)) {
    const fs::path target = places.add_resolved(*launcher, Protection::program);
    if (target != *launcher) {
      // A link: the folder it lies in holds it in place.
      places.add(launcher->parent_path(), Protection::program);
      places.add(package_of(target), Protection::program);
    }
  }
  // The code it may load later: ONNX Runtime where the build put it and
  // where a lookup by name would find it, the folders beside it that its
  // providers come from, and every folder the loader looks in.
  std::vector<fs::path> runtimes;
  if (const fs::path built = DOVIZE_ORT_LIBRARY; built.is_absolute()) runtimes.push_back(built);
  for (const fs::path& folder : loader_search_dirs()) {
    places.add_resolved(folder, Protection::program);
    runtimes.push_back(folder / "libonnxruntime.so.1");
  }
  for (const fs::path& file : runtimes) {
    std::error_code missing;
    if (!fs::exists(file, missing)) continue;
    const fs::path real = places.add_resolved(file, Protection::program);
    places.add_resolved(file.parent_path(), Protection::program);
    places.add(real.parent_path(), Protection::program);
  }
  // The programs the desktop starts for the addresses and folders the app
  // and the agent open, and the folders they lie in.
  for (const fs::path& program : platform::default_handler_programs()) {
    const fs::path real = places.add_resolved(program, Protection::program);
    places.add(real.parent_path(), Protection::program);
  }

  std::sort(c.read_only.begin(), c.read_only.end(), [](const ProtectedPlace& a, const ProtectedPlace& b) {
    return std::tie(a.path, a.why) < std::tie(b.path, b.why);
  });
  c.read_only.erase(std::unique(c.read_only.begin(), c.read_only.end(),
                                [](const ProtectedPlace& a, const ProtectedPlace& b) { return a.path == b.path; }),
                    c.read_only.end());
  std::sort(c.links.begin(), c.links.end());
  c.links.erase(std::unique(c.links.begin(), c.links.end()), c.links.end());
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

namespace {

// The mount `path` (canonical) lies in: the deepest mount point above it,
// the last one listed where several are stacked; and the path within its
// file system.
std::optional<std::pair<const MountEntry*, fs::path>> holder_of(const fs::path& path,
                                                                const std::vector<MountEntry>& mounts) {
  const MountEntry* holder = nullptr;
  for (const auto& m : mounts)
    if (path_lies_within(path, m.mount_point) &&
        (!holder || std::distance(m.mount_point.begin(), m.mount_point.end()) >=
                        std::distance(holder->mount_point.begin(), holder->mount_point.end())))
      holder = &m;
  if (!holder) return std::nullopt;
  return std::make_pair(holder, (holder->root / below(path, holder->mount_point)).lexically_normal());
}

}  // namespace

std::vector<fs::path> mount_aliases(const fs::path& path, const std::vector<MountEntry>& mounts) {
  std::vector<fs::path> out{path};
  const auto self = file_id(path);
  const auto held = self ? holder_of(path, mounts) : std::nullopt;
  if (!held) return out;
  const auto& [holder, in_fs] = *held;
  for (const auto& m : mounts) {
    if (m.device != holder->device || !path_lies_within(in_fs, m.root)) continue;
    const fs::path alias = (m.mount_point / below(in_fs, m.root)).lexically_normal();
    if (std::find(out.begin(), out.end(), alias) != out.end()) continue;
    if (file_id(alias) == self) out.push_back(alias);
  }
  return out;
}

std::vector<fs::path> mounted_parts(const fs::path& path, const std::vector<MountEntry>& mounts) {
  std::vector<fs::path> out;
  const auto held = holder_of(path, mounts);
  if (!held) return out;
  const auto& [holder, in_fs] = *held;
  for (const auto& m : mounts) {
    if (m.device != holder->device || m.root == in_fs || !path_lies_within(m.root, in_fs)) continue;
    if (path_lies_within(m.mount_point, path)) continue;
    const auto part = file_id(path / below(m.root, in_fs));
    if (part && file_id(m.mount_point) == part && std::find(out.begin(), out.end(), m.mount_point) == out.end())
      out.push_back(m.mount_point);
  }
  return out;
}

}  // namespace dovize::agent
