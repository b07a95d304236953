// The package a program linked onto PATH keeps, never above the visible
// folder it lies in, and the interpreter a script's first lines name.
#include "agent/program_package.hpp"

#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using dovize::agent::interpreter_prefix;
using dovize::agent::program_package;
using dovize::agent::script_interpreter;
using dovize::testing::write_file_text;

namespace {

TEST(ProgramPackage, TheNearestMarkedFolderElseAboveBinNeverAboveTheBound) {
  dovize::testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path src = home / "src";
  write_file_text(src / "mycli" / "package.json", "{}");
  write_file_text(src / "mycli" / "bin" / "cli.js", "");
  write_file_text(src / "proj" / "pyproject.toml", "");
  write_file_text(src / "proj" / ".venv" / "pyvenv.cfg", "");
  write_file_text(src / "proj" / ".venv" / "bin" / "tool", "");
  write_file_text(src / "shtool" / "bin" / "shtool", "");
  write_file_text(src / "repo" / ".git", "gitdir: elsewhere\n");
  write_file_text(src / "repo" / "tools" / "x" / "run", "");
  write_file_text(src / "loose" / "tool.sh", "");
  write_file_text(home / "bin" / "deep" / "tool", "");
  write_file_text(home / "marked" / "setup.py", "");
  write_file_text(home / "marked" / "tool", "");
  const struct {
    fs::path file, bound, package;
  } cases[] = {
      {src / "mycli" / "bin" / "cli.js", src, src / "mycli"},
      // The environment is nearer than the project around it.
      {src / "proj" / ".venv" / "bin" / "tool", src, src / "proj" / ".venv"},
      {src / "shtool" / "bin" / "shtool", src, src / "shtool"},
      {src / "repo" / "tools" / "x" / "run", src, src / "repo"},
      {src / "loose" / "tool.sh", src, {}},
      // The folder above ~/bin is the home itself.
      {home / "bin" / "deep" / "tool", home / "bin", {}},
      {home / "marked" / "tool", home / "marked", home / "marked"},
      // A marker above the bound does not count.
      {src / "shtool" / "bin" / "shtool", src / "shtool" / "bin", {}},
      {src / "mycli" / "bin" / "cli.js", fs::path(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(program_package(c.file, c.bound), c.package) << c.file << " in " << c.bound;
}

// A Ruby gem's exe/, a project's scripts/ and libexec/ bound the package as
// bin/ does, and the build files of Ruby, Rust, Go and make mark it, but
// neither narrows what the older rule kept.
TEST(ProgramPackage, BuildFilesAndOtherProgramFoldersMarkThePackageNeverNarrowingIt) {
  dovize::testing::TempDir dir;
  const fs::path src = dir / "home" / "src";
  write_file_text(src / "gem" / "Gemfile", "");
  write_file_text(src / "gem" / "exe" / "gem", "");
  write_file_text(src / "crate" / "Cargo.toml", "");
  write_file_text(src / "crate" / "target" / "release" / "crate", "");
  write_file_text(src / "gomod" / "go.mod", "");
  write_file_text(src / "gomod" / "cmd" / "tool" / "tool", "");
  write_file_text(src / "made" / "Makefile", "");
  write_file_text(src / "made" / "tools" / "run", "");
  write_file_text(src / "bare" / "exe" / "tool", "");
  write_file_text(src / "bare" / "scripts" / "tool", "");
  write_file_text(src / "bare" / "libexec" / "bare" / "helper", "");
  write_file_text(src / "bare" / "bin" / "scripts" / "tool", "");
  // A build file in a subfolder of a repository, and one in a folder of
  // programs.
  write_file_text(src / "repo" / ".git", "gitdir: elsewhere\n");
  write_file_text(src / "repo" / "tools" / "x" / "Makefile", "");
  write_file_text(src / "repo" / "tools" / "x" / "run", "");
  write_file_text(src / "shtool" / "bin" / "Makefile", "");
  write_file_text(src / "shtool" / "bin" / "shtool", "");
  write_file_text(src / "node" / "bin" / "cli" / "package.json", "{}");
  write_file_text(src / "node" / "bin" / "cli" / "cli.js", "");
  // An environment in a folder of scripts is still its own package.
  write_file_text(src / "py" / "Makefile", "");
  write_file_text(src / "py" / "scripts" / ".venv" / "pyvenv.cfg", "");
  write_file_text(src / "py" / "scripts" / ".venv" / "bin" / "tool", "");
  const struct {
    fs::path file, bound, package;
  } cases[] = {
      {src / "gem" / "exe" / "gem", src, src / "gem"},
      {src / "crate" / "target" / "release" / "crate", src, src / "crate"},
      {src / "gomod" / "cmd" / "tool" / "tool", src, src / "gomod"},
      {src / "made" / "tools" / "run", src, src / "made"},
      {src / "bare" / "exe" / "tool", src, src / "bare"},
      {src / "bare" / "scripts" / "tool", src, src / "bare"},
      {src / "bare" / "libexec" / "bare" / "helper", src, src / "bare"},
      {src / "bare" / "bin" / "scripts" / "tool", src, src / "bare"},
      {src / "repo" / "tools" / "x" / "run", src, src / "repo"},
      {src / "shtool" / "bin" / "shtool", src, src / "shtool"},
      {src / "node" / "bin" / "cli" / "cli.js", src, src / "node"},
      {src / "py" / "scripts" / ".venv" / "bin" / "tool", src, src / "py" / "scripts" / ".venv"},
      // The bound holds still: a folder of programs that is the bound, and
      // a build file above it.
      {src / "bare" / "exe" / "tool", src / "bare" / "exe", {}},
      {src / "made" / "tools" / "run", src / "made" / "tools", {}},
      {src / "gem" / "exe" / "gem", src / "gem", src / "gem"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_package(c.file, c.bound), c.package) << c.file << " in " << c.bound;
}

TEST(ProgramPackage, TheInterpreterAScriptStarts) {
  dovize::testing::TempDir dir;
  const fs::path venv = dir / "env";
  write_file_text(venv / "pyvenv.cfg", "");
  write_file_text(dir / "prefix" / "lib" / "x", "");
  const std::string python = (venv / "bin" / "python").string();
  const struct {
    std::string head;
    fs::path interpreter;
  } cases[] = {
      {"#!" + python + "\nimport sys\n", python},
      {"#! " + python + " -E\n", python},
      {"#!/usr/bin/env " + python + "\n", python},
      {"#!/usr/bin/env -S A=1 " + python + " -u\n", python},
      {"#!/usr/bin/env python3\n", {}},
      // pip's launcher where the path does not fit the first line.
      {"#!/bin/sh\n'''exec' \"" + python + "\" \"$0\" \"$@\"\n' '''\n", python},
      {"#!/bin/sh\necho hi\n", "/bin/sh"},
      {"print(1)\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write_file_text(dir / "script", c.head);
    EXPECT_EQ(script_interpreter(dir / "script"), c.interpreter) << c.head;
  }
  EXPECT_EQ(script_interpreter(dir.path()), fs::path());
  EXPECT_EQ(interpreter_prefix(venv / "bin" / "python"), venv);
  EXPECT_EQ(interpreter_prefix(dir / "prefix" / "bin" / "python3"), dir / "prefix");
  EXPECT_EQ(interpreter_prefix(dir / "bare" / "bin" / "python3"), fs::path());
  EXPECT_EQ(interpreter_prefix(venv / "python"), fs::path());
}

}  // namespace
