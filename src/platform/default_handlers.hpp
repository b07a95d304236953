// The programs the desktop starts when the application opens an address or
// a folder: the default handlers of the address schemes it opens (https,
// http, mailto, tel) and of folders, as their desktop entries' command lines
// name them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::platform {

// The programs a desktop entry's command line starts, in order, as written:
// the first word, and past a wrapper the program it runs, so `env` with its
// options and VAR=value words, and a shell's `-c` script (its first word
// after `exec` and VAR=value words) or a script file it is given. Nothing
// when the line does not parse.
std::vector<std::string> command_line_programs(std::string_view command_line);

// Each handler's programs (found on PATH when a bare name, a leading "~/"
// taken in the home folder), once each; a handler without one is left out.
std::vector<std::filesystem::path> default_handler_programs();

}  // namespace dovize::platform
