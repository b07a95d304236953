#include "agent/confinement.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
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
#include <sys/sysmacros.h>
#include <unistd.h>
#include <ctime>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "agent/codex_runtime/lookup.hpp"
#include "agent/folder_listing.hpp"
#include "agent/other_names.hpp"
#include "agent/path_utils.hpp"
#include "agent/path_walk.hpp"
#include "agent/program_package.hpp"
#include "agent/write_supervision.hpp"
#include "core/library_search.hpp"
#include "core/paths.hpp"
#include "platform/default_handlers.hpp"

#ifndef DOVIZE_ORT_LIBRARY
#define DOVIZE_ORT_LIBRARY ""
#endif

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

using path_walk::below;
using path_walk::file_id;
using path_walk::Looked;
using path_walk::push_parts;
using path_walk::resolve_from;
using path_walk::Trail;

// The installed program's name: WebKit names the pages' folders after the
// running program, which is this one unless it was started under another.
constexpr std::string_view kProgramName = "dovize";

fs::path xdg_dir(const char* name, const fs::path& home, const char* fallback) {
  if (const char* value = std::getenv(name); value && value[0] == '/') return fs::path(value);
  return home / fallback;
}

// The folders that the user's own installs put programs in and the
// user's shell adds to PATH, where they exist: a program started from the
// desktop's menu has none of them on its own PATH.
std::vector<fs::path> user_program_folders(const fs::path& home) {
  static constexpr const char* kFolders[] = {".local/bin",      "bin",      ".bun/bin", ".cargo/bin", "go/bin",
                                             ".npm-global/bin", ".deno/bin"};
  std::vector<fs::path> folders;
  for (const char* folder : kFolders) folders.push_back(home / folder);
  // pnpm's home, where its global programs are linked.
  if (const char* pnpm = std::getenv("PNPM_HOME"); pnpm && pnpm[0] == '/') {
    fs::path folder = fs::path(pnpm).lexically_normal();
    folders.push_back(folder.has_filename() ? folder : folder.parent_path());
  } else {
    folders.push_back(xdg_dir("XDG_DATA_HOME", home, ".local/share") / "pnpm");
  }
  std::erase_if(folders, [](const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) != 0;
  });
  return folders;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The walk below the settings' folders stops after this many entries, and
// does not go deeper than this.
constexpr std::size_t kWalkEntries = 4'000'000;
constexpr int kWalkDepth = 128;
// The search for the other names of files reads at most this many entries
// (fewer where DOVIZE_SHELL_NAME_SEARCH_ENTRIES says so, for the tests).
constexpr std::size_t kNameSearchEntries = 500'000;
std::size_t name_search_entries() {
  const char* value = std::getenv("DOVIZE_SHELL_NAME_SEARCH_ENTRIES");
  const unsigned long long lower = value ? std::strtoull(value, nullptr, 10) : 0;
  return lower > 0 && lower < kNameSearchEntries ? static_cast<std::size_t>(lower) : kNameSearchEntries;
}
// The scripts of a folder on PATH in a writable place are read for their
// interpreters up to this many entries of it.
constexpr std::size_t kScriptsRead = 4096;

// The package a file belongs to: the folder below node_modules that holds
// it (a scoped name's two); empty when it lies in none.
fs::path npm_package_of(const fs::path& file) {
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
  return {};
}

// The device a file system's mount table names, "major:minor".
std::string device_name(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// A folder whose files are a cache's or a store's: their other names (a
// package manager's hard links into a project, a local clone's objects)
// are not counted. Links in them are followed all the same.
bool is_store(const fs::path& parent, const FolderListing& listed, const std::string& name) {
  if (name == "objects")
    // A repository's objects: in its .git folder, or a bare one's.
    return parent.filename() == ".git" ||
           (listed.counted_file("HEAD") && listed.kind_of("refs") == FolderListing::Kind::folder);
  // pnpm's store in the data folder, or at the top of a disk.
  return (name == "store" && parent.filename() == "pnpm") || name == ".pnpm-store";
}

// The places protected so far, the folders whose links are yet to be
// followed, and the files with more than one name among them.
class Collector {
 public:
  Collector(Confinement& c, std::vector<fs::path> roots) : c_(c), roots_(std::move(roots)) {
    for (const auto& m : read_mounts()) mounts_[m.mount_point.native()] = m.device;
  }

  // A folder not walked (the data folder, hidden anyway).
  void skip(const fs::path& real) { walked_[real] = NameCount::all; }
  // A folder whose files' names count at every depth (the settings), and
  // one whose do not (a cache).
  void count_names_in(const fs::path& real) { counted_roots_.insert(real.native()); }
  void leave_out(const fs::path& real) { stores_.insert(real.native()); }

  void add(const fs::path& place, Protection why) {
    if (!place.is_absolute()) return;
    const std::string& p = place.native();
    const bool normal = p.find("//") == std::string::npos && p.find("/./") == std::string::npos &&
                        p.find("/..") == std::string::npos && (p.size() == 1 || p.back() != '/') && !p.ends_with("/.");
    c_.read_only.push_back({normal ? place : place.lexically_normal(), why});
  }

  // `place` (unless `itself` is off) and every link on the way to it
  // protected, with where they lead; its real place is returned. A
  // program's file in an npm package keeps the package.
  fs::path add_resolved(const fs::path& place, Protection why, bool itself = true) {
    if (!place.is_absolute()) return place;
    if (itself) add(place, why);
    Trail trail(survey_);
    std::vector<std::string> rest;
    push_parts(rest, place.lexically_normal().native());
    return keep(resolve_from("/", std::move(rest), {}, folders_, &trail), why);
  }

  FolderSurvey& survey() { return survey_; }

  // A folder on PATH: a link directly in it to a program in a writable
  // place keeps that program's package and interpreter, whenever a walk
  // meets it.
  void on_path(const fs::path& folder) {
    if (folder.is_absolute()) on_path_.insert(resolve_links(folder, folders_).place.native());
  }

  // The interpreter that the script at `script` starts by its #! line
  // (where it lies in a writable place, with the Python environment or
  // prefix it belongs to) protected for `why`.
  void keep_interpreter(const fs::path& script, Protection why) {
    const fs::path interpreter = script_interpreter(script);
    if (interpreter.empty()) return;
    const fs::path bin = resolve_links(interpreter.parent_path(), folders_).place;
    if (!in_writable_place(bin)) return;
    add_resolved(interpreter, why);
    // Never more than the visible entry it lies in.
    if (const fs::path prefix = interpreter_prefix(bin / interpreter.filename());
        !prefix.empty() && !writable_entry(prefix).empty())
      add(prefix, why);
  }

  // The interpreters of the scripts directly in `folder`, a folder on PATH
  // (real) in a writable place.
  void keep_scripts_in(const fs::path& folder) {
    if (!in_writable_place(folder) || !scripts_read_.insert(folder.native()).second) return;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    std::size_t entries = 0;
    while (const dirent* e = ::readdir(d)) {
      if (++entries > kScriptsRead) break;
      if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) keep_interpreter(folder / e->d_name, Protection::on_path);
    }
    ::closedir(d);
  }

 private:
  // A resolution's links and the place it leads to protected.
  fs::path keep(Resolution r, Protection why) {
    if (is_program(why) && in_writable_place(r.place))
      if (const fs::path package = npm_package_of(r.place); !package.empty()) add(package, why);
    if (r.links.empty()) return r.place;
    if (on_path_.contains(r.links.front().parent_path().native())) keep_linked_program(r.place);
    for (auto& link : r.links) c_.links.push_back(std::move(link));
    // A link to the home or a folder above it (wine's drive for "/") keeps
    // no more than the home's own rule does.
    if (c_.home && path_lies_within(*c_.home, r.place)) return {};
    add(r.place, why);
    return r.place;
  }

  // The links of the folder `dir` as its listing gives them, resolved;
  // kept for the next set-ups while the listing is the same and the folders
  // they looked in stand. Each with whether it leads to a real folder.
  struct Resolved {
    std::vector<Resolution> links;
    std::vector<bool> to_folder;
  };
  const Resolved& resolve_links_of(const fs::path& dir, const std::shared_ptr<const FolderListing>& listed) {
    struct Kept {
      std::shared_ptr<const FolderListing> listed;
      Resolved resolved;
      Looked looked;
    };
    static std::mutex mu;
    static auto* kept = new std::unordered_map<std::string, Kept>();
    {
      std::lock_guard lock(mu);
      if (auto it = kept->find(dir.native());
          it != kept->end() && it->second.listed == listed && it->second.looked.standing(survey_)) {
        for (std::size_t i = 0; i < it->second.resolved.links.size(); ++i)
          if (it->second.resolved.to_folder[i]) folders_.insert(it->second.resolved.links[i].place.native());
        return it->second.resolved;
      }
    }
    Trail trail(survey_);
    Resolved resolved;
    for (const auto& link : listed->links) {
      Resolution r;
      r.links.push_back(dir / link.name);
      std::vector<std::string> rest;
      push_parts(rest, link.target);
      r = resolve_from(link.target.starts_with('/') ? "/" : dir.native(), std::move(rest), std::move(r), folders_,
                       &trail);
      resolved.to_folder.push_back(folders_.contains(r.place.native()));
      resolved.links.push_back(std::move(r));
    }
    std::lock_guard lock(mu);
    auto& entry = (*kept)[dir.native()];
    entry = Kept{listed, std::move(resolved), std::move(trail.looked)};
    return entry.resolved;
  }

 public:
  // The links at every depth below `folder` (without going through them),
  // each with its chain and target protected, and the folders they lead to
  // walked the same way: those that lie in the home or another place a
  // command can write, whoever owns them, and a user's own elsewhere
  // (root's folders there are the system's, read-only as they are). The
  // names of the files are counted where `count` says, and in the folders
  // given to count_names_in, but for the stores below them.
  void walk(const fs::path& folder, Protection why, NameCount count = NameCount::none) {
    if (folder.empty()) return;
    std::vector<Pending> pending{{folder, why, count}};
    bool first = true;
    while (!pending.empty()) {
      auto [next, reason, names] = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(next, ec);
      if (ec || walked_within(real, names)) continue;
      struct stat st {};
      if (!std::exchange(first, false) &&
          (::stat(real.c_str(), &st) != 0 || (st.st_uid == 0 && !in_writable_place(real))))
        continue;
      walked_[real] = names;
      walk_one(real, reason, names, pending);
    }
  }

  // Whether `real` lies in the home or in a place outside it that a
  // command can write.
  bool in_writable_place(const fs::path& real) const {
    return (c_.home && path_lies_within(real, *c_.home)) ||
           std::any_of(roots_.begin(), roots_.end(),
                       [&](const fs::path& root) { return path_lies_within(real, root); });
  }
  // Whether `real` is the home or one of the writable roots.
  bool is_writable_root(const fs::path& real) const {
    return (c_.home && real == *c_.home) || std::find(roots_.begin(), roots_.end(), real) != roots_.end();
  }
  // The visible entry of the home, or the entry of a writable root, that
  // `real` is or lies in; empty elsewhere (the home's hidden entries are
  // read-only as a whole).
  fs::path writable_entry(const fs::path& real) const {
    if (c_.home && real != *c_.home && path_lies_within(real, *c_.home)) {
      const fs::path first = *real.lexically_relative(*c_.home).begin();
      return is_hidden_name(first) ? fs::path() : *c_.home / first;
    }
    for (const auto& root : roots_)
      if (real != root && path_lies_within(real, root)) return root / *real.lexically_relative(root).begin();
    return {};
  }

  // The files with more than one name among the counted ones of `listed`
  // (the listing of `dir`, real, in a writable place), protected for `why`.
  void note_named(const fs::path& dir, const FolderListing& listed, Protection why) {
    for (const auto& file : listed.files)
      if (file.names > 1) note_named(dir / file.name, file.id, file.names, why);
  }
  void note_named(const fs::path& name, const FileId& id, nlink_t names, Protection why) {
    FileNames& file = named_[id];
    file.names = names;
    file.known.insert(name);
    named_why_.emplace(id, why);
    named_first_.emplace(id, name);
  }

  // The files with more than one name noted so far, with the names known,
  // the reason each is protected for and the first name it was met by.
  NamesByFile& named() { return named_; }
  Protection why_named(const FileId& id) const { return named_why_.at(id); }
  const fs::path& first_name(const FileId& id) const { return named_first_.at(id); }

 private:
  struct Pending {
    fs::path folder;
    Protection why;
    NameCount count;
  };

  // The program file a link on PATH leads to (real), where it lies in a
  // writable place: its package and its interpreter.
  void keep_linked_program(const fs::path& file) {
    struct stat st {};
    if (!programs_kept_.insert(file.native()).second || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const fs::path entry = writable_entry(file);
    if (entry.empty()) return;
    if (const fs::path package = program_package(file, entry); !package.empty()) add(package, Protection::on_path);
    keep_interpreter(file, Protection::on_path);
  }

  bool walked_within(const fs::path& real, NameCount count) const {
    for (fs::path p = real;; p = p.parent_path()) {
      if (auto it = walked_.find(p); it != walked_.end() && it->second >= count) return true;
      if (p == p.root_path() || p.empty()) return false;
    }
  }

  void walk_one(const fs::path& top, Protection why, NameCount count, std::vector<Pending>& pending) {
    struct stat root {};
    if (::stat(top.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return;
    const std::string device = device_name(root.st_dev);
    struct Folder {
      fs::path path;
      int level;
      NameCount count;
    };
    const auto counted = [&](const fs::path& dir, NameCount above) {
      if (stores_.contains(dir.native())) return NameCount::none;
      return above == NameCount::all || counted_roots_.contains(dir.native()) ? NameCount::all : NameCount::none;
    };
    std::vector<Folder> stack{{top, 0, counted(top, count)}};
    // Names count only where a command could make one.
    const bool writable = in_writable_place(top);
    while (!stack.empty() && entries_ < kWalkEntries) {
      auto [dir, level, names] = std::move(stack.back());
      stack.pop_back();
      const auto listed = survey_.listing(dir, writable ? names : NameCount::none);
      if (!listed) continue;
      entries_ += listed->entries;
      if (writable && names == NameCount::all) note_named(dir, *listed, why);
      // The link itself lies in a folder kept as a whole.
      if (!listed->links.empty()) {
        const Resolved& resolved = resolve_links_of(dir, listed);
        for (std::size_t i = 0; i < resolved.links.size(); ++i) {
          const fs::path target = keep(resolved.links[i], why);
          // A folder met on the way is known as one without looking again.
          if (resolved.to_folder[i] && !target.empty()) pending.push_back({target, why, names});
        }
      }
      // Another file system below (a network or FUSE mount) is not walked,
      // nor a folder walked already or left out (the data folder).
      if (level + 1 < kWalkDepth) {
        std::vector<std::pair<fs::path, NameCount>> below;
        for (const auto& name : listed->folders) {
          fs::path sub = dir / name;
          if (walked_.contains(sub)) continue;
          if (auto m = mounts_.find(sub.native()); m != mounts_.end() && m->second != device) continue;
          const NameCount count_below =
              names == NameCount::all && is_store(dir, *listed, name) ? NameCount::none : counted(sub, names);
          below.emplace_back(std::move(sub), writable ? count_below : NameCount::none);
          stack.push_back({below.back().first, level + 1, count_below});
        }
        survey_.read_ahead(below);
      }
    }
  }

  Confinement& c_;
  std::vector<fs::path> roots_;
  std::map<fs::path, NameCount> walked_;
  std::unordered_set<std::string> counted_roots_;
  std::unordered_set<std::string> stores_;
  std::unordered_map<std::string, std::string> mounts_;
  // The real folders met while resolving (no link among them).
  RealFolders folders_;
  FolderSurvey survey_;
  std::size_t entries_ = 0;
  NamesByFile named_;
  std::map<FileId, Protection, FileIdLess> named_why_;
  std::map<FileId, fs::path, FileIdLess> named_first_;
  // The real folders on PATH, the programs their links lead to whose
  // packages are kept, and the folders whose scripts were read.
  std::unordered_set<std::string> on_path_;
  std::unordered_set<std::string> programs_kept_;
  std::unordered_set<std::string> scripts_read_;
};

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

// By spelling (a folder before what it holds), each once.
void sort_places(Confinement& c) {
  std::sort(c.read_only.begin(), c.read_only.end(), [](const ProtectedPlace& a, const ProtectedPlace& b) {
    const int order = a.path.native().compare(b.path.native());
    return order != 0 ? order < 0 : a.why < b.why;
  });
  c.read_only.erase(
      std::unique(c.read_only.begin(), c.read_only.end(),
                  [](const ProtectedPlace& a, const ProtectedPlace& b) { return a.path.native() == b.path.native(); }),
      c.read_only.end());
  std::sort(c.links.begin(), c.links.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  c.links.erase(std::unique(c.links.begin(), c.links.end(),
                            [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
                c.links.end());
}

// Protection by folder: a protected file (from the `from`th place on) in a
// folder a command could write keeps that folder, so that nothing can be
// planted beside it that it loads (a module beside a script, a library
// beside a program), and the names of the files in that folder count. A
// file directly in the home or in a writable root keeps only its own name
// there. What each place is comes from its folder's listing.
void protect_by_folder(Confinement& c, Collector& places, std::size_t from) {
  std::unordered_map<std::string, fs::path> real_folders;
  std::unordered_set<std::string> kept;
  // The folders kept for a file, with the reason; a file kept so for the
  // same reason needs no place of its own.
  std::unordered_map<std::string, Protection> kept_for;
  std::vector<bool> covered(c.read_only.size() - from);
  const std::size_t end = c.read_only.size();
  std::vector<std::pair<fs::path, NameCount>> ahead;
  for (std::size_t i = from; i < end; ++i) {
    auto [it, added] = real_folders.try_emplace(c.read_only[i].path.parent_path().native());
    if (!added) continue;
    std::error_code ec;
    it->second = fs::canonical(c.read_only[i].path.parent_path(), ec);
    if (ec) it->second.clear();
    if (!it->second.empty() && places.in_writable_place(it->second) && !places.is_writable_root(it->second) &&
        !(c.home && path_lies_within(it->second, *c.home) &&
          is_hidden_name(*it->second.lexically_relative(*c.home).begin())))
      ahead.emplace_back(it->second, NameCount::all);
  }
  places.survey().read_ahead(ahead);
  for (std::size_t i = from; i < end; ++i) {
    const ProtectedPlace place = c.read_only[i];  // a copy: adding grows the list
    const fs::path& folder = real_folders.at(place.path.parent_path().native());
    if (folder.empty()) continue;
    if (auto k = kept_for.find(folder.native()); k != kept_for.end()) {
      if (k->second == place.why)
        if (const auto* listed = places.survey().listed(folder.native()))
          covered[i - from] = listed->counted_file(place.path.filename().native()) != nullptr;
      continue;
    }
    // A place in a folder kept already needs no second look.
    if (kept.contains(folder.native()) || !places.in_writable_place(folder)) continue;
    if (places.is_writable_root(folder)) {
      struct stat st {};
      if (::lstat(place.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
        places.note_named(folder / place.path.filename(), FileId{st.st_dev, st.st_ino}, st.st_nlink, place.why);
      continue;
    }
    // The home's hidden entries are read-only as a whole.
    if (c.home && path_lies_within(folder, *c.home) && is_hidden_name(*folder.lexically_relative(*c.home).begin())) {
      kept.insert(folder.native());
      continue;
    }
    const auto listed = places.survey().listing(folder, NameCount::all);
    // A folder, a link (its target is a place of its own) or nothing.
    if (!listed || !listed->counted_file(place.path.filename().native())) continue;
    kept.insert(folder.native());
    kept_for.emplace(folder.native(), place.why);
    covered[i - from] = true;
    places.add(folder, place.why);
    places.note_named(folder, *listed, place.why);
  }
  std::size_t at = from;
  for (std::size_t i = from; i < c.read_only.size(); ++i)
    if (i >= end || !covered[i - from]) c.read_only[at++] = std::move(c.read_only[i]);
  c.read_only.resize(at);
}

// Looks for the names of `named` in the home's visible entries and the
// writable roots, then, while some are missing, in its hidden entries
// (where the application's folders are not entered).
void search_names(const Confinement& c, NamesByFile& named) {
  const auto complete = [&] {
    return std::all_of(named.begin(), named.end(),
                       [](const auto& f) { return f.second.known.size() >= f.second.names; });
  };
  if (complete()) return;
  std::vector<fs::path> search;
  std::vector<fs::path> hidden;
  std::error_code ec;
  if (c.home)
    for (fs::directory_iterator it(*c.home, ec), end; !ec && it != end; it.increment(ec))
      (is_hidden_name(it->path().filename()) ? hidden : search).push_back(it->path());
  for (const auto& root : writable_roots()) search.push_back(root);
  // The home itself is not entered again from a writable root above it.
  find_other_names(named, search, {c.home.value_or(fs::path())}, name_search_entries());
  if (!complete()) {
    std::vector<fs::path> not_entered;
    for (const auto& folder : c.also_hidden) not_entered.push_back(fs::weakly_canonical(folder, ec));
    if (const auto data = data_folder_in_place(c)) not_entered.push_back(*data);
    find_other_names(named, hidden, not_entered, name_search_entries());
  }
}

// The other names of the files directly in the data folder (the settings,
// with the keys), where a command could read them: hidden as the data
// folder is. A file whose names are not all found is named in
// `unfound_hidden_names`.
void hide_data_file_names(Confinement& c) {
  const auto data = data_folder_in_place(c);
  if (!data) return;
  NamesByFile twins;
  if (DIR* d = ::opendir(data->c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      const fs::path file = *data / e->d_name;
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) continue;
      FileNames& names = twins[FileId{st.st_dev, st.st_ino}];
      names.names = st.st_nlink;
      names.known.insert(file);
    }
    ::closedir(d);
  }
  if (twins.empty()) return;
  search_names(c, twins);
  for (const auto& [id, names] : twins) {
    const fs::path in_data = *std::find_if(names.known.begin(), names.known.end(),
                                           [&](const fs::path& name) { return path_lies_within(name, *data); });
    for (const auto& name : names.known)
      if (!path_lies_within(name, *data)) c.hidden_names.push_back(name);
    if (names.known.size() < names.names && (!c.unfound_hidden_names || in_data < c.unfound_hidden_names->file))
      c.unfound_hidden_names = Confinement::UnfoundNames{in_data, names.names, names.known.size()};
  }
}

// Every name of the files with more than one name among the protected
// places: those not met by the walks are looked for in the home's visible
// entries and the writable roots, and kept as the file is; then, to count
// them, in its hidden entries (caches, stores), which are read-only anyway.
// The application's folders are not looked in: a name there is no name the
// user can see to. A file whose names are not all found is named in
// `unfound_names`.
void keep_other_names(Confinement& c, Collector& places) {
  NamesByFile& named = places.named();
  if (std::all_of(named.begin(), named.end(), [](const auto& f) { return f.second.known.size() >= f.second.names; }))
    return;
  search_names(c, named);
  const std::size_t from = c.read_only.size();
  for (const auto& [id, names] : named) {
    for (const auto& name : names.known) places.add(name, places.why_named(id));
    if (names.known.size() >= names.names) continue;
    const fs::path& first = places.first_name(id);
    if (!c.unfound_names || first < c.unfound_names->file)
      c.unfound_names = Confinement::UnfoundNames{first, names.names, names.known.size()};
  }
  protect_by_folder(c, places, from);
}

}  // namespace

std::vector<fs::path> writable_roots() {
  std::vector<fs::path> roots;
  for (const char* root : {"/tmp", "/var/tmp", "/media", "/run/media"}) {
    std::error_code ec;
    const fs::path real = fs::canonical(root, ec);
    if (!ec && is_folder(real) && std::find(roots.begin(), roots.end(), real) == roots.end()) roots.push_back(real);
  }
  return roots;
}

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
  if (home) {
    const fs::path real = fs::weakly_canonical(*home, ec);
    if (!ec && real != real.root_path() && is_folder(real)) c.home = real;
  }
  const std::vector<fs::path> roots = writable_roots();
  Collector places(c, roots);
  if (const fs::path data = fs::canonical(data_dir, ec); !ec) places.skip(data);
  // The folders on PATH (an empty or relative one in the working folder,
  // as the programs that search it take it, and the user's own folders of
  // programs that a login or the user's shell adds, where they exist),
  // known before any walk meets their links.
  const fs::path working = fs::current_path(ec);
  std::vector<fs::path> path_folders;
  if (const char* path = std::getenv("PATH"); path && !working.empty())
    path_folders = search_path_places(path, working);
  if (home)
    for (fs::path& folder : user_program_folders(*home))
      if (std::find(path_folders.begin(), path_folders.end(), folder) == path_folders.end())
        path_folders.push_back(std::move(folder));
  for (const fs::path& folder : path_folders) places.on_path(folder);
  // The settings: the hidden entries of the home, the XDG folders, and
  // every link below them. The names of the files count where programs
  // read them at their start: the hidden files directly in the home and
  // the settings folders at every depth; not in a cache.
  const fs::path base = home.value_or(fs::path("/"));
  const fs::path config_home = xdg_dir("XDG_CONFIG_HOME", base, ".config");
  places.count_names_in(fs::weakly_canonical(config_home, ec));
  std::vector<fs::path> config_dirs;
  if (const char* value = std::getenv("XDG_CONFIG_DIRS"))
    for (const fs::path& folder : search_path_dirs(value)) {
      config_dirs.push_back(places.add_resolved(folder, Protection::settings));
      places.count_names_in(config_dirs.back());
    }
  for (const fs::path& cache : {xdg_dir("XDG_CACHE_HOME", base, ".cache"), base / ".cache"})
    places.leave_out(fs::weakly_canonical(cache, ec));
  if (c.home)
    if (const auto listed = places.survey().listing(*c.home, NameCount::hidden)) {
      for (const auto& link : listed->links)
        if (is_hidden_name(link.name))
          // The entry itself is read-only with the home.
          places.walk(places.add_resolved(*c.home / link.name, Protection::settings, false), Protection::settings);
      for (const auto& name : listed->folders)
        if (is_hidden_name(name)) places.walk(*c.home / name, Protection::settings);
      places.note_named(*c.home, *listed, Protection::settings);
    }
  for (const fs::path& folder :
       {config_home, xdg_dir("XDG_DATA_HOME", base, ".local/share"), xdg_dir("XDG_STATE_HOME", base, ".local/state")})
    places.walk(places.add_resolved(folder, Protection::settings), Protection::settings);
  // The system's folders are root's: only the user's own and those in the
  // places a command can write are walked.
  const auto walk_unless_systems = [&](const fs::path& real, Protection why) {
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 && (st.st_uid != 0 || places.in_writable_place(real))) places.walk(real, why);
  };
  for (const fs::path& real : config_dirs) walk_unless_systems(real, Protection::settings);
  if (const char* value = std::getenv("XDG_DATA_DIRS"))
    for (const fs::path& folder : search_path_dirs(value))
      walk_unless_systems(places.add_resolved(folder, Protection::settings), Protection::settings);

  // The programs: this one, its folder, what it loaded and the folders
  // that came from; the folders on PATH with every link in them, the
  // packages of the programs those links lead to, the interpreters of the
  // scripts in them, and the Python environment or prefix a folder on PATH
  // is the bin of; the coding agent.
  if (const fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec && self.is_absolute())
    places.add(self.parent_path(), Protection::program);
  for (const fs::path& file : mapped_programs()) {
    places.add(file, Protection::program);
    places.add(file.parent_path(), Protection::program);
  }
  for (const fs::path& folder : path_folders) {
    const fs::path real = places.add_resolved(folder, Protection::on_path);
    places.walk(real, Protection::on_path, NameCount::all);
    places.keep_scripts_in(real);
    // Not the home, nor a hidden entry of it (~/.local of ~/.local/bin),
    // read-only as a whole for what it is.
    if (const fs::path prefix = real.parent_path();
        real.filename() == "bin" && places.in_writable_place(prefix) &&
        (!c.home ||
         (prefix != *c.home && (!path_lies_within(prefix, *c.home) || !places.writable_entry(prefix).empty()))) &&
        (fs::exists(prefix / "pyvenv.cfg", ec) || is_folder(prefix / "lib")))
      places.add(prefix, Protection::on_path);
  }
  const CodexLookup lookup = find_codex_in_path();
  if (const auto* launcher = std::get_if<fs::path>(&lookup)) {
    const fs::path target = places.add_resolved(*launcher, Protection::program);
    if (target != *launcher) {
      // A link: the folder it lies in holds it in place, and the package
      // it leads into (else the target's folder) holds what it loads.
      places.add(launcher->parent_path(), Protection::program);
      const fs::path package = npm_package_of(target);
      places.add(package.empty() ? target.parent_path() : package, Protection::program);
    }
  }
  // The code it may load later: ONNX Runtime where the build put it and
  // where it is opened from first (the absolute folders the loader looks
  // in), the folders beside it that its providers come from, and every
  // folder the loader looks in (an empty or relative one in the working
  // folder).
  std::vector<fs::path> runtimes;
  if (const fs::path built = DOVIZE_ORT_LIBRARY; built.is_absolute()) runtimes.push_back(built);
  for (const fs::path& folder : library_search_folders()) {
    if (!folder.is_absolute() && working.empty()) continue;
    fs::path place = (folder.is_absolute() ? folder : working / folder).lexically_normal();
    if (!place.has_filename() && place != place.root_path()) place = place.parent_path();
    places.add_resolved(place, Protection::program);
    if (folder.is_absolute()) runtimes.push_back(folder / "libonnxruntime.so.1");
  }
  for (const fs::path& file : runtimes) {
    std::error_code missing;
    if (!fs::exists(file, missing)) continue;
    const fs::path real = places.add_resolved(file, Protection::program);
    places.add_resolved(file.parent_path(), Protection::program);
    places.add(real.parent_path(), Protection::program);
  }
  // The programs the desktop starts for the addresses and folders the app
  // and the agent open, past the wrappers and interpreters that start them,
  // and the files their lines name, with the folders they lie in (directly
  // in the home or a writable root, their own names only) and the
  // interpreters of the scripts among them.
  for (const fs::path& program : platform::default_handler_programs()) {
    const fs::path real = places.add_resolved(program, Protection::handler);
    if (!places.is_writable_root(real.parent_path())) places.add(real.parent_path(), Protection::handler);
    places.keep_interpreter(real, Protection::handler);
  }

  // The shell's launcher, which loads the supervisor's filter.
  places.add(shell_launcher_path(), Protection::program);

  protect_by_folder(c, places, 0);
  if (in_place_writes_supervised())
    c.other_names = OtherNames::refused_in_place;
  else
    keep_other_names(c, places);
  hide_data_file_names(c);
  sort_places(c);
  return c;
}

}  // namespace dovize::agent
