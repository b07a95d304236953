// What a program in a place a command could write takes along besides its
// own file: the package it lies in (what a linked script sources from
// `../lib`, the modules a linked script requires, the environment of a
// console script), and the interpreter its `#!` line starts with the
// Python environment or prefix that interpreter lies in.
#pragma once

#include <filesystem>

namespace dovize::agent {

// The package of the program file at `file` (real): the nearest folder up
// from it holding pyvenv.cfg, package.json, pyproject.toml, setup.py or
// .git, else the nearest holding Gemfile, Cargo.toml, go.mod or Makefile,
// and never less than the folder above the nearest `bin` folder (else the
// nearest `exe`, `scripts` or `libexec` folder); never above `bound`, the
// highest folder it may be (the visible entry of the home, or the entry of
// a writable root, that the file lies in). Empty when none.
std::filesystem::path program_package(const std::filesystem::path& file, const std::filesystem::path& bound);

// The interpreter the script at `file` starts by its `#!` line, past
// `env` (or, where the path was too long for that line, by pip's
// `'''exec' "interpreter"` second line), as written; empty when the file
// is no script or names none by an absolute path.
std::filesystem::path script_interpreter(const std::filesystem::path& file);

// The Python environment or prefix the interpreter at `interpreter` (as
// written) belongs to: the folder above its `bin` folder, where that holds
// pyvenv.cfg or a lib folder. Empty when none.
std::filesystem::path interpreter_prefix(const std::filesystem::path& interpreter);

}  // namespace dovize::agent
