// The programs the desktop starts when the application opens an address or
// a folder: the default handlers of the address schemes it opens (https,
// http, mailto, tel) and of folders, as their desktop entries' command lines
// name them, and the files those lines name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::platform {

// What a desktop entry's command line names, as written but for a leading
// $HOME or ${HOME}, which reads "~", and a path relative to the folder a
// shell script's `cd` entered, which is joined to it.
struct CommandLineNames {
  // The programs it starts, in order: the first word, and past a wrapper
  // the program it runs, as core/command_line follows them: `env` with its
  // options and VAR=value words, the prefix programs (nice, ionice, nohup,
  // setsid, taskset, chrt, stdbuf, timeout, xargs, busybox) with their
  // options and arguments, an interpreter (python, node, perl, ruby) and
  // the script it is given, and a shell with the script file it is given
  // or every command of its `-c` script (past the shell's own exec,
  // command, time and eval, which are no programs, and VAR=value words).
  std::vector<std::string> programs;
  // Every word of the line and of its `-c` scripts that names a file by an
  // absolute path, "~/" or "$HOME/", or "./" and "../" after a `cd` (the
  // value of a VAR=value or --option=value word as well). They need not
  // exist.
  std::vector<std::string> files;
};

// The names of `command_line` (read as GLib reads a desktop entry's line;
// a `-c` script read as its shell reads it, nothing expanded, command
// substitutions read as scripts too). Nothing when the line does not parse.
CommandLineNames command_line_names(std::string_view command_line);

// Its programs alone.
std::vector<std::string> command_line_programs(std::string_view command_line);

// Each handler's programs (found on PATH when a bare name, a leading "~/"
// taken in the home folder) and the existing regular files its line names,
// once each; a handler without one is left out.
std::vector<std::filesystem::path> default_handler_programs();

}  // namespace dovize::platform
