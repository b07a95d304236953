// The shell sandbox's mounts for one command, over bwrap's read-only "/":
// what stays writable, what is kept read-only inside it, and what is hidden.
//
// Writable are the home folder's visible folders (each bound back over the
// read-only home, so that no entry can appear directly in the home, nor in
// a hidden folder) and its visible files while they are few (past
// kHomeFilesBoundBack they stay read-only with the home), /tmp, /var/tmp, a
// private /dev/shm and removable media; inside them not the read-only
// places of confinement.hpp. A read-only place is one mount whatever it
// holds: the confinement keeps the folders of protected files, so that the
// number of mounts follows the number of folders, not of files (bwrap reads
// its mount table again for every mount it makes, so its cost grows with
// their square), and a place inside another read-only one needs none. Past
// kMountLimit the call is refused.
//
// A link on the way to a protected place is held in place by its folder,
// bound read-only; where that folder is one of the writable roots (/tmp),
// the root is read-only and its entries are bound back as the home's are,
// so that only new names directly in it cannot be made. A place that does
// not exist is kept by the folder it would appear in; directly in a
// writable root it is held for the call by an empty file instead, bound
// read-only and removed again when no call holds it any more
// (sandbox_placeholders.hpp), so that nothing else comes to be in its place
// while the call runs. Every folder above a bound place that
// could be renamed is a mount point inside, which cannot.
//
// What it does not reach: the application's folders (the data folder,
// WebKit's folders of the pages), an empty tmpfs in their place under every
// path that leads to them, second mounts included, and over every other
// mount of a part of them (an empty file over a file), with the other names
// of the files directly in the data folder (an empty file over each); and
// the desktop
// session's places (its runtime folder, the X and ICE socket folders, the
// X cookies, any other proc mount).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/confinement.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/sandbox_placeholders.hpp"
#include "agent/tools/shell_runner.hpp"
#include "core/paths.hpp"
#include "platform/single_instance.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

// The most mounts one command's sandbox makes (bwrap's own few aside).
constexpr std::size_t kMountLimit = 400;

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What one place is inside the sandbox, in the order a later claim on the
// same place wins.
enum class Mount { writable, read_only, blank, hidden };

// The existing place where `place` is or, where it does not exist, the
// nearest existing folder above it (both canonical).
fs::path existing_part(const fs::path& place) {
  std::error_code ec;
  for (fs::path p = place.lexically_normal(); !p.empty(); p = p.parent_path()) {
    const fs::path real = fs::canonical(p, ec);
    if (!ec) return real;
    if (p == p.root_path()) break;
  }
  return "/";
}

// The hidden entries of the home that are not links.
std::vector<fs::path> hidden_entries(const fs::path& home) {
  std::vector<fs::path> entries;
  if (DIR* d = ::opendir(home.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' || !is_hidden_name(e->d_name)) continue;
      struct stat st {};
      const fs::path entry = home / e->d_name;
      if (::lstat(entry.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) entries.push_back(entry);
    }
    ::closedir(d);
  }
  return entries;
}

class PlanBuilder {
 public:
  explicit PlanBuilder(const Confinement& places) : mounts_(read_mounts()), writable_roots_(writable_roots()) {
    std::error_code ec;
    if (places.home && is_dir(*places.home)) home_ = fs::canonical(*places.home, ec);
    // The home under its other names (a second mount) stays read-only as a
    // whole, and so do its hidden entries under theirs (a hidden folder
    // mounted again at a visible name).
    if (!home_.empty()) {
      for (const fs::path& alias : mount_aliases(home_, mounts_))
        if (alias != home_) read_only_.insert(alias.native());
      for (const fs::path& entry : hidden_entries(home_)) {
        for (const fs::path& alias : mount_aliases(entry, mounts_))
          if (alias != entry) read_only_.insert(alias.native());
        for (const fs::path& part : mounted_parts(entry, mounts_)) read_only_.insert(part.native());
      }
    }
    for (const auto& place : places.read_only) protect(place.path);
    for (const auto& link : places.links) hold_in_place(link);
  }

  // A place of the application's: an empty tmpfs under every path to it,
  // and over every other mount of a part of it.
  void hide(const fs::path& real) {
    for (const fs::path& place : mount_aliases(real, mounts_)) claim(place, Mount::hidden);
    for (const fs::path& part : mounted_parts(real, mounts_)) claim(part, is_dir(part) ? Mount::hidden : Mount::blank);
  }
  void blank_file(const fs::path& real) {
    for (const fs::path& place : mount_aliases(real, mounts_)) claim(place, Mount::blank);
  }
  // A place kept read-only, under every path to it. The home (a working
  // folder on PATH, say) keeps the home's rule, and its files directly in
  // it stay read-only. A place in a hidden entry of the home, or in a
  // place kept already, is kept with it. One that does not exist matters
  // only where it could be made: then the folder it would appear in is
  // kept, or directly in a writable root its first missing name is held by
  // an empty file for the call.
  void protect(const fs::path& place) {
    // A place that lies in one kept already is kept with it: every place of
    // the confinement is real, or its real place is one of them as well.
    if (kept_within(place.lexically_normal())) return;
    clear_stale_placeholder(place);
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0) {
      const fs::path real = real_of(place);
      if (real.empty()) return;
      if (real == home_) {
        home_files_kept_ = true;
        return;
      }
      // A system folder above the home ("/" as a working folder) is
      // read-only as it is, and the home keeps its own rule.
      if (!home_.empty() && path_lies_within(home_, real) && !writable_by_place(real)) return;
      if (in_hidden_entry(real) || (real != place && kept_within(real))) return;
      // Another call's placeholder is held by this one too.
      if (is_placeholder(real)) {
        missing_.push_back(real);
        return;
      }
      for (const fs::path& alias : mount_aliases(real, mounts_)) read_only_.insert(alias.native());
      for (const fs::path& part : mounted_parts(real, mounts_)) read_only_.insert(part.native());
      return;
    }
    fs::path first = place.lexically_normal();
    for (fs::path up = first.parent_path(); !up.empty() && !present(up); up = up.parent_path()) {
      first = up;
      if (up == up.root_path()) return;
    }
    const fs::path folder = existing_part(first.parent_path());
    if (!writable_by_place(folder)) return;
    // Directly in a writable root the missing name is held; elsewhere, and
    // behind a link that leads nowhere, the folder it would appear in is kept.
    if (folder == first.parent_path() && is_writable_root(folder))
      missing_.push_back(first);
    else if (is_placeholder(folder))
      missing_.push_back(folder);
    else
      read_only_.insert(folder.native());
  }

  // A link on the way to a protected place: the folder it lies in is kept
  // read-only, or, for a writable root, only the names in it. Each folder
  // is judged once for all the links it holds.
  void hold_in_place(const fs::path& link) {
    const std::string& name = link.native();
    const auto slash = name.find_last_of('/');
    auto [it, added] = link_folders_.try_emplace(slash == 0 ? std::string("/") : name.substr(0, slash));
    if (added) {
      const fs::path parent = link.parent_path();
      fs::path folder = real_of(parent);
      if (folder.empty()) folder = existing_part(parent);
      if (writable_by_place(folder)) it->second = folder;
      if (!it->second.empty() && !is_writable_root(folder)) protect(folder);
    }
    if (!it->second.empty() && is_writable_root(it->second)) pinned_[it->second].insert(link.filename());
  }

  // The empty files in place of the missing places, held while the command
  // runs.
  std::shared_ptr<Placeholders> placeholders() const { return placeholders_; }

  Result<std::vector<std::string>> args() {
    for (const auto& root : writable_roots_) claim(root, Mount::writable);
    // A root that holds a link of the chains: read-only, its entries but
    // those bound back as the home's are.
    for (const auto& [root, names] : pinned_) {
      const BoundBack bound = bind_back(root, names, true);
      bound_in_roots_.emplace_back(root, bound.folders + bound.files);
    }
    for (const auto& place : missing_)
      if (writable(place.parent_path()) && placeholders_->hold(place)) claim(place, Mount::read_only);
    if (!home_.empty()) bound_in_home_ = bind_back(home_, {}, !home_files_kept_).folders;
    // A read-only place matters only where the command could write it.
    for (const auto& place : read_only_)
      if (writable_by_place(place)) claim(place, Mount::read_only);
    prune();
    // Every folder above a claimed place that the command could rename is a
    // mount point, which cannot be renamed: nothing claimed moves away.
    std::vector<fs::path> claimed;
    for (const auto& [place, mount] : claims_) claimed.push_back(place);
    std::set<fs::path> seen;
    for (const auto& place : claimed)
      for (fs::path q = place.parent_path(); !q.empty() && q != q.root_path() && seen.insert(q).second;
           q = q.parent_path())
        if (writable(q) && is_dir(q)) claims_.emplace(q, Mount::writable);

    // Shallow places first: a bind made later covers the mounts below it,
    // so each place is made after every place above it.
    std::vector<std::pair<fs::path, Mount>> order;
    for (const auto& claim : claims_)
      // The sandbox's own /dev and /proc stay its own.
      if (!path_lies_within(claim.first, "/dev") && !path_lies_within(claim.first, "/proc")) order.push_back(claim);
    if (order.size() > kMountLimit) return err(too_many_mounts(order.size()));
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return depth(a.first) < depth(b.first); });
    std::vector<std::string> out;
    for (const auto& [place, mount] : order) {
      switch (mount) {
        case Mount::writable:
          // A folder or file gone since it was listed is left out.
          out.insert(out.end(), {"--bind-try", place.string(), place.string()});
          break;
        case Mount::read_only:
          out.insert(out.end(), {"--ro-bind", place.string(), place.string()});
          break;
        case Mount::blank:
          out.insert(out.end(), {"--ro-bind", "/dev/null", place.string()});
          break;
        case Mount::hidden:
          out.insert(out.end(), {"--tmpfs", place.string()});
          break;
      }
    }
    return out;
  }

  const std::vector<MountEntry>& mounts() const { return mounts_; }

 private:
  void claim(const fs::path& place, Mount mount) {
    auto [it, added] = claims_.emplace(place, mount);
    if (!added && mount > it->second) it->second = mount;
  }

  // `root` read-only with its folders bound back writable, and its files
  // too while there are at most kHomeFilesBoundBack of them and `files` is
  // on; the names in `except`, the home's hidden entries and links stay as
  // they are. The number of folders and of files bound back.
  struct BoundBack {
    std::size_t folders = 0;
    std::size_t files = 0;
  };
  BoundBack bind_back(const fs::path& root, const std::set<fs::path>& except, bool files) {
    claim(root, Mount::read_only);
    std::vector<fs::path> found_files;
    BoundBack bound;
    if (DIR* d = ::opendir(root.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const fs::path name(e->d_name);
        if (name == "." || name == ".." || except.contains(name) || (root == home_ && is_hidden_name(name))) continue;
        unsigned char type = e->d_type;
        const fs::path entry = root / name;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat(entry.c_str(), &st) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR && writable(entry)) {
          claim(entry, Mount::writable);
          ++bound.folders;
        } else if (type == DT_REG && files && found_files.size() <= kHomeFilesBoundBack) {
          // Past the limit the files are only counted.
          found_files.push_back(entry);
        }
      }
      ::closedir(d);
    }
    if (files && found_files.size() <= kHomeFilesBoundBack)
      for (const auto& file : found_files)
        if (writable(file)) {
          claim(file, Mount::writable);
          ++bound.files;
        }
    return bound;
  }

  // Drops the claims that change nothing: a read-only place whose nearest
  // claimed place above is read-only as well, and anything below a hidden
  // place or a blank file.
  void prune() {
    for (auto it = claims_.begin(); it != claims_.end();) {
      const Mount* above = nullptr;
      for (fs::path q = it->first.parent_path(); !q.empty(); q = q.parent_path()) {
        if (auto a = claims_.find(q); a != claims_.end()) {
          above = &a->second;
          break;
        }
        if (q == q.root_path()) break;
      }
      const bool idle = above && (*above == Mount::hidden || *above == Mount::blank ||
                                  (*above == Mount::read_only && it->second == Mount::read_only));
      it = idle ? claims_.erase(it) : std::next(it);
    }
  }

  std::string too_many_mounts(std::size_t needed) const {
    std::size_t kept = 0;
    for (const auto& [place, mount] : claims_) kept += mount == Mount::read_only ? 1 : 0;
    // A root that holds a link on the way to them keeps its entries one by one.
    std::string roots;
    for (const auto& [root, bound] : bound_in_roots_)
      roots += ", as is each entry directly in " + root.string() + ", where a link on the way to them lies (" +
               std::to_string(bound) + " here; moved elsewhere, the link needs none of these)";
    return "Command not run: its sandbox would need " + std::to_string(needed) + " mounts, more than the " +
           std::to_string(kMountLimit) + " it makes for one command. Each folder directly in the home is one (" +
           std::to_string(bound_in_home_) +
           " here), and so is each folder of a writable place that holds what is kept read-only (" +
           std::to_string(kept) +
           " here: the files that the settings' links lead to, the programs the app starts and the other names of "
           "these files)" +
           roots +
           ". Keep fewer folders directly in the home, or gather such files into fewer folders; nothing "
           "was run.";
  }

  // A placeholder that a killed call left on the way to `place`, directly in
  // a writable root, is removed before the place is judged.
  void clear_stale_placeholder(const fs::path& place) {
    const fs::path normal = place.lexically_normal();
    for (const auto& root : writable_roots_)
      if (path_lies_within(normal, root) && normal != root)
        if (fs::path entry = root / *normal.lexically_relative(root).begin();
            stale_checked_.insert(entry.native()).second)
          Placeholders::clear_stale(entry);
  }

  // Whether `real` lies in a hidden entry of the home (not a link), whose
  // other paths were kept as a whole.
  bool in_hidden_entry(const fs::path& real) const {
    if (home_.empty() || real == home_ || !path_lies_within(real, home_)) return false;
    const fs::path entry = home_ / *real.lexically_relative(home_).begin();
    struct stat st {};
    return is_hidden_name(entry.filename()) && ::lstat(entry.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
  }
  // Whether a folder above `real` is kept read-only already.
  bool kept_within(const fs::path& real) const {
    std::string up = real.native();
    for (auto slash = up.find_last_of('/'); slash != std::string::npos && !up.empty(); slash = up.find_last_of('/')) {
      up.resize(slash == 0 ? 1 : slash);
      if (read_only_.contains(up)) return true;
      if (slash == 0) break;
    }
    return false;
  }

  // Whether `real` is a call's placeholder, directly in a writable root.
  bool is_placeholder(const fs::path& real) const {
    return is_writable_root(real.parent_path()) && Placeholders::is_placeholder(real);
  }

  bool is_writable_root(const fs::path& p) const {
    return std::find(writable_roots_.begin(), writable_roots_.end(), p) != writable_roots_.end();
  }

  // Whether the command could write `p` (canonical) but for the read-only
  // places: in a visible entry of the home, or in a writable root outside it.
  bool writable_by_place(const fs::path& p) const {
    if (!home_.empty() && path_lies_within(p, home_)) {
      const fs::path rel = p.lexically_relative(home_);
      if (rel.empty() || rel == ".") return false;
      const fs::path entry = home_ / *rel.begin();
      struct stat st {};
      return !is_hidden_name(*rel.begin()) && ::lstat(entry.c_str(), &st) == 0 &&
             (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    }
    return std::any_of(writable_roots_.begin(), writable_roots_.end(),
                       [&](const fs::path& root) { return path_lies_within(p, root); });
  }

  // The rule: whether the command can write `p` (canonical).
  bool writable(const fs::path& p) const {
    for (fs::path up = p;; up = up.parent_path()) {
      if (read_only_.contains(up.native())) return false;
      if (up == up.root_path() || up.empty()) break;
    }
    return writable_by_place(p);
  }

  // The canonical form of the existing `place`, its folder's looked up
  // once for the places that share it; empty when it cannot be found.
  fs::path real_of(const fs::path& place) {
    std::error_code ec;
    const fs::path name = place.filename();
    struct stat st {};
    if (name.empty() || name == "." || name == ".." || ::lstat(place.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      fs::path real = fs::canonical(place, ec);
      return ec ? fs::path() : real;
    }
    auto it = real_folders_.find(place.parent_path().native());
    if (it == real_folders_.end()) {
      fs::path real = fs::canonical(place.parent_path(), ec);
      if (ec) return {};
      it = real_folders_.emplace(place.parent_path().native(), std::move(real)).first;
    }
    return it->second / name;
  }

  static bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  std::vector<MountEntry> mounts_;
  std::vector<fs::path> writable_roots_;
  fs::path home_;
  bool home_files_kept_ = false;
  std::size_t bound_in_home_ = 0;
  std::vector<std::pair<fs::path, std::size_t>> bound_in_roots_;
  // The read-only places (canonical), by spelling.
  std::unordered_set<std::string> read_only_;
  std::vector<fs::path> missing_;
  std::map<fs::path, std::set<fs::path>> pinned_;
  std::shared_ptr<Placeholders> placeholders_ = std::make_shared<Placeholders>();
  std::map<fs::path, Mount> claims_;
  std::unordered_map<std::string, fs::path> real_folders_;
  std::unordered_map<std::string, fs::path> link_folders_;
  std::unordered_set<std::string> stale_checked_;
};

// The desktop session's places: its runtime folder (bus, Wayland, sound,
// keyring, the application's socket), the X and ICE socket folders, the
// application's socket folder where there is no runtime folder, the X
// cookies, and any other proc mount (which would show this side's processes).
void hide_session(PlanBuilder& plan, const std::optional<fs::path>& home) {
  std::vector<fs::path> folders;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && run[0] == '/') folders.emplace_back(run);
  const std::string uid = std::to_string(::geteuid());
  folders.push_back(fs::path("/run/user") / uid);
  // Without a runtime folder the application's instance folder lies in
  // /tmp: made first where the application would make it, so that no
  // command can plant anything in its place.
  if (!run || run[0] != '/') {
    const fs::path instance = platform::SingleInstance::default_dir();
    ::mkdir(instance.c_str(), 0700);  // there already, or no folder to go in
    folders.push_back(instance);
  }
  folders.push_back(fs::path("/tmp") / ("dovize-" + uid));
  folders.emplace_back("/tmp/.X11-unix");
  folders.emplace_back("/tmp/.ICE-unix");
  std::set<fs::path> done;
  for (const auto& folder : folders) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec || !is_dir(real) || !done.insert(real).second) continue;
    plan.hide(real);
  }
  for (const auto& m : plan.mounts())
    if (m.fs_type == "proc" && !path_lies_within(m.mount_point, "/proc") && is_dir(m.mount_point))
      plan.hide(m.mount_point);
  std::vector<fs::path> cookies;
  if (const char* xauth = std::getenv("XAUTHORITY"); xauth && xauth[0] == '/') cookies.emplace_back(xauth);
  if (home) cookies.push_back(*home / ".Xauthority");
  for (const auto& cookie : cookies) {
    std::error_code ec;
    const fs::path real = fs::canonical(cookie, ec);
    struct stat st {};
    if (!ec && ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) plan.blank_file(real);
  }
}

std::string home_relative(const fs::path& path) {
  const auto home = agent_home_dir();
  if (home && path_lies_within(path, *home) && path != *home) return "~/" + path.lexically_relative(*home).string();
  return path.string();
}

}  // namespace

Result<SandboxSetup> prepare_sandbox(const Confinement& places, const fs::path& bwrap) {
  if (const auto& unfound = places.unfound_names)
    return err("Command not run: " + home_relative(unfound->file) + " has " + std::to_string(unfound->names) +
               " names (hard links) and the sandbox found " + std::to_string(unfound->found) +
               " of them, so it cannot keep the others read-only with it. Replace its other names with copies or "
               "symbolic links (find / -xdev -samefile " +
               unfound->file.string() + " lists them); nothing was run.");
  if (const auto& unfound = places.unfound_hidden_names)
    return err("Command not run: the app's file " + home_relative(unfound->file) + " has " +
               std::to_string(unfound->names) + " names (hard links) and the sandbox found " +
               std::to_string(unfound->found) +
               " of them, so a command could read it through the others. Remove its other names (find / -xdev "
               "-samefile " +
               unfound->file.string() + " lists them); nothing was run.");
  PlanBuilder plan(places);
  plan.protect(bwrap);
  if (!places.data_dir.empty()) {
    std::error_code ec;
    const auto in_place = data_folder_in_place(places);
    const fs::path data = in_place.value_or(fs::path());
    if (!in_place)
      return err("Command not run: the app data folder was not found at " + places.data_dir.string() +
                 " (moved or renamed), so it cannot be hidden from the command; nothing was run.");
    plan.hide(data);
    // Its files under other names, where a command could read them.
    for (const auto& name : places.hidden_names) plan.blank_file(name);
    for (const auto& folder : places.also_hidden) {
      // Made where the application would make it, so that no command can
      // plant one of its own there.
      create_private_dir(folder, ec);
      const fs::path real = fs::canonical(folder, ec);
      if (!ec && is_dir(real) && real != data) plan.hide(real);
    }
  }
  hide_session(plan, agent_home_dir());
  auto args = plan.args();
  if (!args) return err(args.error());
  SandboxSetup setup;
  setup.args = std::move(*args);
  setup.held = plan.placeholders();
  return setup;
}

}  // namespace dovize::agent
