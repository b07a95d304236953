// The places the agent's shell and file tools keep away from, in one list
// for both:
//
//  - the application's own folders: the data folder (settings, history,
//    records) and WebKit's data and cache folders of the pages (local
//    storage with the pending sign-in state). Hidden from every command and
//    closed to the file tools.
//  - the autorun places: what the desktop, a terminal or a login runs by
//    itself later, outside any sandbox (the shells' start-up files,
//    autostart entries, systemd user units, environment.d, desktop entries
//    and MIME handlers, D-Bus service files, the folders on PATH inside the
//    home, ~/.ssh). Read-only for every command and for the file tools.
//
// And the mounts through which one folder is reached under several paths,
// so that a second mount of a parent leads to the same hiding.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovize::agent {

struct Confinement {
  std::filesystem::path data_dir;
  // More folders of the application's, hidden and closed the same way
  // while they exist: WebKit's folders of the pages.
  std::vector<std::filesystem::path> also_hidden;
  // Absolute paths as the desktop reads them; they need not exist.
  std::vector<std::filesystem::path> autorun;
};

// The places for the data folder `data_dir`, from this process's HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and PATH.
Confinement confinement_for(const std::filesystem::path& data_dir);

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
