// The places the agent's shell and file tools keep away from, in one rule
// for both:
//
//  - the application's own folders: the data folder (settings, history,
//    records) and WebKit's data and cache folders of the pages (local
//    storage with the pending sign-in state). Hidden from every command and
//    closed to the file tools, and so are the other names (hard links) of
//    the files directly in the data folder.
//  - the settings: the home folder itself and every hidden entry in it
//    (each name that starts with a dot, existing or not, with everything
//    inside), and the XDG settings and data folders wherever they are.
//    Programs read them at their start and run what they say.
//  - the programs the application starts: its own program, its folder and
//    the libraries it loaded, the coding-agent launcher and the file it
//    resolves to (with its package), and every folder on PATH (an empty or
//    relative one is the working folder), with the Python environment or
//    prefix a folder on PATH is the bin of, and for a program linked onto
//    PATH from a writable place the package it lies in
//    (program_package.hpp); a script on PATH keeps the interpreter its #!
//    line names, with that interpreter's environment; and the shell's
//    launcher (write_supervision.hpp).
//
//    And the code it may load, loaded yet or not: ONNX Runtime's file and
//    folder (where the build put it and in the absolute folders the loader
//    looks in), the folders the loader looks in (an empty or relative one
//    is the working folder), and the programs the desktop starts for the
//    addresses and folders it opens (their default handlers, past the
//    wrappers and interpreters that start them, with every file their
//    command lines name).
//
// Where is judged by the real place: every link met on the way to a
// protected place (each hop of a chain, in the folders of the path as
// well) is kept in place, and the links at every depth below the hidden
// entries, the XDG folders, the folders on PATH and the folders they lead
// to are followed the same way, so a target in a visible folder is as
// read-only as the place that names it. A protected file in a folder a
// command could write keeps that folder too (nothing can be planted beside
// it), and a protected file with more than one name (a hard link) keeps
// every name, looked for where a command could write, unless the sandbox's
// supervisor refuses every in-place write into a file of several names
// (then no name needs looking for). Names count for the
// files that programs run or read at their start: the hidden files directly
// in the home, the XDG settings folders at every depth and what their links
// lead to, the folders on PATH and the folders of the protected files; not
// in a cache or a store (XDG_CACHE_HOME and ~/.cache, pnpm's store, a
// repository's objects), whose hard links into a project leave the project
// as it is. The folders are read for their types alone elsewhere, and what
// is learnt is kept while their stamps stand (folder_listing.hpp). The
// shell's sandbox makes all of these read-only (with the rest of the
// system); the file tools refuse to write or delete them.
//
// The data folder is known by its identity (device and inode), taken once
// per process: when its path leads elsewhere later, it counts as missing.
//
// And the mounts through which one folder is reached under several paths,
// so that a second mount of a parent, or of a part, leads to the same
// hiding.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace dovize::agent {

// Why a place is read-only for the agent: settings that programs read at
// their start, or a program (its package, its folder) that Dovize starts or
// code it loads: its own and the rest, one on PATH, or one the desktop
// starts for the addresses and folders Dovize opens.
enum class Protection { settings, program, on_path, handler };

// Whether `why` is one of the programs'.
inline bool is_program(Protection why) { return why != Protection::settings; }

struct ProtectedPlace {
  // Absolute, as the program names it; it need not exist.
  std::filesystem::path path;
  Protection why = Protection::settings;
};

// A file or folder by its identity.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

enum class OtherNames { kept_read_only, refused_in_place };

struct Confinement {
  std::filesystem::path data_dir;
  // What the data folder was when this process first found it there.
  std::optional<FileId> data_id;
  // More folders of the application's, hidden and closed the same way
  // while they exist: WebKit's folders of the pages.
  std::vector<std::filesystem::path> also_hidden;
  // The home folder (canonical): itself and its hidden entries read-only.
  // None where there is no home folder, or where it is the root.
  std::optional<std::filesystem::path> home;
  // The other read-only places: the targets of the links among the
  // settings, the XDG folders outside the home, the programs.
  std::vector<ProtectedPlace> read_only;
  // The links met on the way to the protected places (their folders
  // canonical): each must stay as it is.
  std::vector<std::filesystem::path> links;
  // How a file with more than one name (a hard link) is kept from being
  // changed through a name the command can write: the shell's supervisor
  // refuses every in-place write into such a file (write_supervision.hpp),
  // or, where it cannot run, the other names of the protected files are
  // looked for and kept read-only with them.
  OtherNames other_names = OtherNames::kept_read_only;
  // A protected file with more names (hard links) than were found, so that
  // its other names cannot be kept read-only with it: the first by name.
  // Only where the other names are kept read-only.
  struct UnfoundNames {
    std::filesystem::path file;
    std::size_t names = 0;
    std::size_t found = 0;
  };
  std::optional<UnfoundNames> unfound_names;
  // The other names of the files directly in the data folder (the
  // settings, with the keys) where a command could read them: hidden with
  // the data folder. A file of it whose names are not all found, the first
  // by name.
  std::vector<std::filesystem::path> hidden_names;
  std::optional<UnfoundNames> unfound_hidden_names;
};

// The places outside the home that a command can write, where they exist
// (canonical): /tmp, /var/tmp and removable media (/media, /run/media).
std::vector<std::filesystem::path> writable_roots();

// The places for the data folder `data_dir`, from this process's HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_DIRS,
// XDG_DATA_DIRS and PATH, its own program and the coding-agent launcher.
Confinement confinement_for(const std::filesystem::path& data_dir);

// The data folder where `c.data_dir` leads (canonical), while it is still
// the folder this process first found there; nothing when it is missing or
// another.
std::optional<std::filesystem::path> data_folder_in_place(const Confinement& c);

// How `path` resolves: every link met on the way (each as its canonical
// folder joined with its name), and the place it leads to, which need not
// exist.
struct Resolution {
  std::vector<std::filesystem::path> links;
  std::filesystem::path place;
};
Resolution resolve_links(const std::filesystem::path& path);
// The same, taking the folders in `folders` as real folders (no links) and
// adding those it finds to it, for many paths in a row.
using RealFolders = std::unordered_set<std::string>;
Resolution resolve_links(const std::filesystem::path& path, RealFolders& folders);
// The same for the link at `link` (in a real folder) whose target reads
// `target`, as a listing of its folder read it.
Resolution resolve_link(const std::filesystem::path& link, std::string_view target, RealFolders& folders);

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

// The other mounts of a part of the existing `path` (canonical): each
// mount whose mounted folder or file lies strictly inside it, where it is
// mounted (checked to be the same object).
std::vector<std::filesystem::path> mounted_parts(const std::filesystem::path& path,
                                                 const std::vector<MountEntry>& mounts);

}  // namespace dovize::agent
