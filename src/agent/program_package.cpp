#include "agent/program_package.hpp"

#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

// A script's first lines are read this far.
constexpr std::size_t kHeadBytes = 1024;

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first bytes of the regular file at `file`; empty for anything else.
std::string head_of(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string head;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    head.resize(kHeadBytes);
    const ssize_t n = ::read(fd, head.data(), head.size());
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  return head;
}

// The next word of `line` from `at` on (spaces and tabs between words).
std::string_view next_word(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  return line.substr(start, at - start);
}

// The nearest folder up from `file` (its own first, `bound` last) that
// holds one of `markers`; empty when none does.
fs::path nearest_holding(const fs::path& file, const fs::path& bound, std::span<const char* const> markers) {
  for (fs::path dir = file.parent_path(); path_lies_within(dir, bound); dir = dir.parent_path()) {
    for (const char* marker : markers)
      if (present(dir / marker)) return dir;
    if (dir == bound) break;
  }
  return {};
}

// The folder above the nearest folder up from `file`, below `bound`, named
// one of `names`; empty when there is none.
fs::path above_nearest(const fs::path& file, const fs::path& bound, std::span<const char* const> names) {
  for (fs::path dir = file.parent_path(); dir != bound && path_lies_within(dir, bound); dir = dir.parent_path())
    for (const char* name : names)
      if (dir.filename() == name) return dir.parent_path();
  return {};
}

}  // namespace

fs::path program_package(const fs::path& file, const fs::path& bound) {
  if (bound.empty() || bound == bound.root_path() || !path_lies_within(file, bound)) return {};
  // A package's own markers and a repository's come first; a build file
  // marks the package only where none of those does, so that one in a
  // subfolder of a project does not stand for the project.
  static constexpr const char* kMarkers[] = {"pyvenv.cfg", "package.json", "pyproject.toml", "setup.py", ".git"};
  static constexpr const char* kBuildFiles[] = {"Gemfile", "Cargo.toml", "go.mod", "Makefile"};
  fs::path marked = nearest_holding(file, bound, kMarkers);
  if (marked.empty()) marked = nearest_holding(file, bound, kBuildFiles);
  // The folder above the one the program lies in: `bin` before the others,
  // so that a folder of scripts inside a `bin` does not narrow the package.
  static constexpr const char* kBin[] = {"bin"};
  static constexpr const char* kProgramFolders[] = {"exe", "scripts", "libexec"};
  fs::path above = above_nearest(file, bound, kBin);
  if (above.empty()) above = above_nearest(file, bound, kProgramFolders);
  // A marker inside that folder does not narrow the package either.
  if (marked.empty() || (!above.empty() && path_lies_within(marked, above))) return above;
  return marked;
}

fs::path script_interpreter(const fs::path& file) {
  const std::string head = head_of(file);
  if (!head.starts_with("#!")) return {};
  const std::string_view text(head);
  const std::size_t end = std::min(text.find('\n'), text.size());
  const std::string_view line = text.substr(2, end - 2);
  std::size_t at = 0;
  std::string_view program = next_word(line, at);
  if (program == "/usr/bin/env" || program == "/bin/env") {
    do program = next_word(line, at);
    while (program.starts_with("-") || program.find('=') != std::string_view::npos);
  }
  // pip's launcher for an interpreter whose path does not fit the first
  // line: `'''exec' "/path/to/python" "$0" "$@"`.
  if ((program == "/bin/sh" || program == "/usr/bin/sh") && end < text.size()) {
    constexpr std::string_view kExec = "'''exec' ";
    const std::string_view second = text.substr(end + 1);
    if (second.starts_with(kExec)) {
      std::string_view rest = second.substr(kExec.size());
      if (rest.starts_with('"')) {
        const std::size_t close = rest.find('"', 1);
        if (close != std::string_view::npos) return fs::path(rest.substr(1, close - 1));
      }
      std::size_t from = 0;
      program = next_word(rest.substr(0, std::min(rest.find('\n'), rest.size())), from);
    }
  }
  if (!program.starts_with('/')) return {};
  return fs::path(program);
}

fs::path interpreter_prefix(const fs::path& interpreter) {
  const fs::path bin = interpreter.lexically_normal().parent_path();
  if (bin.filename() != "bin") return {};
  const fs::path prefix = bin.parent_path();
  if (prefix == prefix.root_path()) return {};
  return present(prefix / "pyvenv.cfg") || is_folder(prefix / "lib") ? prefix : fs::path();
}

}  // namespace dovize::agent
