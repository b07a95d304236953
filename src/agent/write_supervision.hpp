// Whether the shell's sandbox can refuse in-place writes into a file with
// more than one name (a hard link): the kernel hands a supervisor the
// sandbox's opens for writing through seccomp user notification, and the
// supervisor opens the file itself and hands the descriptor back (Linux
// 5.14 and later), by the launcher program that loads the filter inside
// the sandbox. Where it can, the other names of protected files need not
// be looked for and kept read-only (confinement.hpp); where it cannot,
// they are.
#pragma once

#include <filesystem>
#include <string_view>

namespace dovize::agent {

// The environment variable that, set to "off", leaves the supervisor out
// (as on a kernel without it), so that the sandbox keeps the other names
// read-only instead.
inline constexpr std::string_view kSupervisorVariable = "DOVIZE_SHELL_SUPERVISOR";

// The launcher program (the build's fixed path, a build setting).
std::filesystem::path shell_launcher_path();

// Whether this kernel and this installation have all the supervisor
// needs, and the variable above does not leave it out.
bool in_place_writes_supervised();

}  // namespace dovize::agent
