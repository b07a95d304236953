// Within a folder, no two files call each other both ways: the steps of one
// road live in files that call down, not back. A file calls another when it
// includes one of that file's headers (directly or through the folder's own
// headers) and names a function the other file defines for it: a member of a
// class the header declares, or a free function the header names. A header
// counts as the file it is, its inline code included; a call through a port
// (an interface one file implements for another) is no call of the
// implementing file. The folders checked are listed in `kFolders`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tree_files.hpp"

namespace fs = std::filesystem;

namespace {

using tree_files::joined;
using tree_files::source_dir;

const std::vector<std::string> kFolders = {"recording"};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The code without comments and without the contents of string and
// character literals (line breaks kept).
std::string code_of(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) out += '\n';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      for (i += 2; i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/'); ++i)
        if (text[i] == '\n') out += '\n';
      ++i;
    } else if (c == '"' || c == '\'') {
      out += c;
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

struct File {
  std::string name;  // relative to src/
  std::string code;
  std::set<std::string> includes;  // the folder's own headers it includes directly
};

// The files of `folder` (under `src`), by name relative to `src`.
std::map<std::string, File> read_folder(const fs::path& src, const std::string& folder) {
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::map<std::string, File> files;
  for (const auto& entry : fs::recursive_directory_iterator(src / folder)) {
    const auto ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp")) continue;
    File f;
    f.name = fs::relative(entry.path(), src).generic_string();
    const std::string text = read_text(entry.path());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, include_line) && m[1].str().starts_with(folder + "/")) f.includes.insert(m[1]);
    }
    f.code = code_of(text);
    files[f.name] = std::move(f);
  }
  return files;
}

bool is_header(const std::string& name) { return name.ends_with(".hpp"); }
std::string stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// The classes a header declares with a body.
std::set<std::string> declared_classes(const File& header) {
  static const std::regex class_head(R"((?:^|\n)[ \t]*(?:class|struct)[ \t]+(\w+)[^;{]*\{)");
  std::set<std::string> out;
  for (std::sregex_iterator it(header.code.begin(), header.code.end(), class_head), end; it != end; ++it)
    out.insert((*it)[1]);
  return out;
}

// The names of the functions a source file defines for `header`: members of
// its classes, and free functions it names (`header_names`).
std::set<std::string> defined_for(const File& source, const std::set<std::string>& classes,
                                  const std::set<std::string>& header_names, bool same_stem) {
  static const std::regex member_def(R"((?:^|\n)[^\s#][^\n;]*?\b(\w+)::(\w+)\s*\()");
  static const std::regex free_def(R"((?:^|\n)[A-Za-z][\w:<>,\s\*&]*?[\s\*&](\w+)\s*\()");
  std::set<std::string> out;
  for (std::sregex_iterator it(source.code.begin(), source.code.end(), member_def), end; it != end; ++it)
    if (classes.contains((*it)[1]) && (*it)[1] != (*it)[2]) out.insert((*it)[2]);
  if (same_stem)
    for (std::sregex_iterator it(source.code.begin(), source.code.end(), free_def), end; it != end; ++it)
      if (header_names.contains((*it)[1])) out.insert((*it)[1]);
  return out;
}

std::set<std::string> called_names(const std::string& code) {
  static const std::regex call(R"(\b(\w+)\s*\()");
  std::set<std::string> out;
  for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// "a -> b" for each file a that calls file b (or includes header b).
std::set<std::pair<std::string, std::string>> calls_in(const std::map<std::string, File>& files) {
  // What each .cpp defines for each header.
  std::map<std::string, std::map<std::string, std::set<std::string>>> defines;  // header -> cpp -> names
  for (const auto& [hname, header] : files) {
    if (!is_header(hname)) continue;
    const auto classes = declared_classes(header);
    const auto header_names = called_names(header.code);
    for (const auto& [sname, source] : files) {
      if (is_header(sname)) continue;
      auto names = defined_for(source, classes, header_names, stem(sname) == stem(hname));
      if (!names.empty()) defines[hname][sname] = std::move(names);
    }
  }
  // The folder's headers each file sees, directly or through another.
  const auto seen_from = [&](const File& f) {
    std::set<std::string> seen;
    std::vector<std::string> todo(f.includes.begin(), f.includes.end());
    while (!todo.empty()) {
      const std::string h = todo.back();
      todo.pop_back();
      if (!seen.insert(h).second) continue;
      if (auto it = files.find(h); it != files.end())
        todo.insert(todo.end(), it->second.includes.begin(), it->second.includes.end());
    }
    return seen;
  };
  std::set<std::pair<std::string, std::string>> edges;
  for (const auto& [name, f] : files) {
    for (const auto& h : f.includes) edges.insert({name, h});
    const auto used = called_names(f.code);
    for (const auto& h : seen_from(f)) {
      auto d = defines.find(h);
      if (d == defines.end()) continue;
      for (const auto& [target, names] : d->second) {
        if (target == name) continue;
        for (const auto& n : names)
          if (used.contains(n)) {
            edges.insert({name, target});
            break;
          }
      }
    }
  }
  return edges;
}

std::set<std::string> two_way(const std::map<std::string, File>& files) {
  const auto edges = calls_in(files);
  std::set<std::string> out;
  for (const auto& [a, b] : edges)
    if (a < b && edges.contains({b, a})) out.insert(a + " <-> " + b);
  return out;
}

TEST(FileCalls, NoTwoFilesOfAFolderCallEachOtherBothWays) {
  for (const auto& folder : kFolders) {
    const auto files = read_folder(source_dir() / "src", folder);
    ASSERT_FALSE(files.empty()) << folder;
    const auto found = two_way(files);
    EXPECT_TRUE(found.empty()) << "files of src/" << folder << " that call each other both ways:\n" << joined(found);
  }
}

// The check itself, over a folder of a session split in files: the gate and
// the flow split one class, a part below them, and a port the part calls
// through.
TEST(FileCalls, TheCheckSeesACallBack) {
  const auto dir = fs::path(::testing::TempDir()) / "file_calls_probe";
  fs::remove_all(dir);
  fs::create_directories(dir / "probe");
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / "probe" / name) << text;
  };
  write("session.hpp",
        "#include \"probe/part.hpp\"\nclass Session {\n public:\n  void gate();\n  void flow();\n  Part part_;\n};\n");
  write("gate.cpp", "#include \"probe/session.hpp\"\nvoid Session::gate() { flow(); }\n");
  write("flow.cpp", "#include \"probe/session.hpp\"\nvoid Session::flow() {\n  part_.step(); // gate()\n}\n");
  write("part.hpp", "#include \"probe/port.hpp\"\nclass Part {\n public:\n  void step();\n  Port* port;\n};\n");
  write("part.cpp", "#include \"probe/part.hpp\"\nvoid Part::step() { port->told(); }\n");
  write("port.hpp", "struct Port {\n  virtual void told() = 0;\n};\n");
  write("hooks.cpp",
        "#include \"probe/session.hpp\"\nnamespace {\nstruct Hooks : Port {\n  void told() override;\n};\n}\n"
        "void Hooks::told() { \"flow()\"; }\n");
  auto files = read_folder(dir, "probe");
  const auto edges = calls_in(files);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"probe/gate.cpp", "probe/flow.cpp"},
           {"probe/flow.cpp", "probe/part.cpp"},
           {"probe/part.hpp", "probe/port.hpp"},
       })
    EXPECT_TRUE(edges.contains({from, to})) << from << " -> " << to;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"probe/flow.cpp", "probe/gate.cpp"},   // named in a comment only
           {"probe/part.cpp", "probe/hooks.cpp"},  // through the port
           {"probe/hooks.cpp", "probe/flow.cpp"},  // named in a string only
       })
    EXPECT_FALSE(edges.contains({from, to})) << from << " -> " << to;
  EXPECT_TRUE(two_way(files).empty());

  // The flow calls the gate back.
  write("flow.cpp", "#include \"probe/session.hpp\"\nvoid Session::flow() {\n  part_.step();\n  gate();\n}\n");
  files = read_folder(dir, "probe");
  EXPECT_EQ(two_way(files), (std::set<std::string>{"probe/flow.cpp <-> probe/gate.cpp"}));
  fs::remove_all(dir);
}

}  // namespace
