// The places the agent's shell and file tools keep away from, in one rule
// for both:
//
//  - the application's own folders: the data folder (settings, history,
//    records) and WebKit's data and cache folders of the pages (local
//    storage with the pending sign-in state). Hidden from every command and
//    closed to the file tools.
//  - the settings: the home folder itself and every hidden entry in it
//    (each name that starts with a dot, existing or not, with everything
//    inside), and the XDG settings and data folders wherever they are.
//    Programs read them at their start and run what they say.
//  - the programs the application starts: its own program, its folder and
//    the libraries it loaded, the coding-agent launcher and the file it
//    resolves to (with its package), and every folder on PATH.
//
// Where a settings place is a link, its target is protected too, and the
// link itself lies in a read-only folder. The shell's sandbox makes all of
// these read-only (with the rest of the system); the file tools refuse to
// write or delete them.
//
// And the mounts through which one folder is reached under several paths,
// so that a second mount of a parent leads to the same hiding.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovize::agent {

// Why a place is read-only for the agent.
enum class Protection { settings, program };

struct ProtectedPlace {
  // Absolute, as the program names it; it need not exist.
  std::filesystem::path path;
  Protection why = Protection::settings;
};

struct Confinement {
  std::filesystem::path data_dir;
  // More folders of the application's, hidden and closed the same way
  // while they exist: WebKit's folders of the pages.
  std::vector<std::filesystem::path> also_hidden;
  // The home folder (canonical): itself and its hidden entries read-only.
  // None where there is no home folder, or where it is the root.
  std::optional<std::filesystem::path> home;
  // The other read-only places: the targets of the links among the
  // settings, the XDG folders outside the home, the programs.
  std::vector<ProtectedPlace> read_only;
};

// The places for the data folder `data_dir`, from this process's HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_DIRS,
// XDG_DATA_DIRS and PATH, its own program and the coding-agent launcher.
Confinement confinement_for(const std::filesystem::path& data_dir);

// Whether `name`, an entry directly in the home folder, is one of its
// hidden entries.
bool is_hidden_name(const std::filesystem::path& name);

// The WebKit folders of the pages: $XDG_DATA_HOME and $XDG_CACHE_HOME
// joined with the program's name (WebKit names them after it).
std::vector<std::filesystem::path> page_data_dirs();

struct MountEntry {
  std::string device;                 // "major:minor"
  std::filesystem::path root;         // the mounted folder within its file system
  std::filesystem::path mount_point;  // where it is mounted
  std::string fs_type;
};

// This process's mounts as /proc/self/mountinfo lists them (parents before
// the mounts on top of them); empty when it cannot be read.
std::vector<MountEntry> read_mounts();

// Every path under which the existing object at `path` (canonical) is
// reached through `mounts`: `path` first, then the same object under every
// other mount of its file system that contains it. Each is checked to be
// the same object (device and inode).
std::vector<std::filesystem::path> mount_aliases(const std::filesystem::path& path,
                                                 const std::vector<MountEntry>& mounts);

}  // namespace dovize::agent
