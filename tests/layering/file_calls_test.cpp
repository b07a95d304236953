// Within a folder, no two files call each other both ways: the steps of one
// road live in files that call down, not back. A file calls another when it
// includes one of that file's headers (directly or through the folder's own
// headers) and names a function the other file defines for it: a member of a
// class the header declares, or a free function the header names. A header
// counts as the file it is, its inline code included; a call through a port
// (an interface one file implements for another) is no call of the
// implementing file. Every folder of src/ is checked, its subfolders with it;
// the pairs that stand today are listed in `kKnownPairs`, to be taken apart:
// a new pair fails, and so does a listed one that is gone, so the list only
// shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The two-way pairs that stand today, each to be taken apart (the
// provider's header and source count as two).
const std::set<std::string> kKnownPairs = {
    "asr/cloud/aliyun_provider.cpp <-> asr/cloud/live_providers.cpp",
    "asr/cloud/aliyun_provider.hpp <-> asr/cloud/live_providers.cpp",
    "asr/cloud/recogniser_info.cpp <-> asr/front/streaming.cpp",
    "asr/cloud/ws_http_route.cpp <-> asr/cloud/ws_proxy.cpp",
    "asr/local/onnx_adapter.cpp <-> asr/local/parakeet_onnx.cpp",
    "asr/local/onnx_adapter.cpp <-> asr/local/sensevoice_onnx.cpp",
    "core/json/counting_stream.hpp <-> core/json/text_reader.cpp",
    "core/json/text_reader.cpp <-> core/json/text_reader_faults.cpp",
    "history/commands.cpp <-> history/retry.cpp",
    "history/store_cache.cpp <-> history/store_file.cpp",
    "input/delivery_way.cpp <-> input/text_delivery.cpp",
    "input/keyboard_hook_decisions.cpp <-> input/keyboard_poll_decisions.cpp",
    "input/keyboard_hook_decisions.cpp <-> input/keyboard_triggers.cpp",
    "input/keyboard_poll_decisions.cpp <-> input/keyboard_triggers.cpp",
};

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

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The names the code calls: each word followed by an opening parenthesis.
std::set<std::string> called_names(const std::string& code) {
  std::set<std::string> out;
  for (std::size_t i = 0; i < code.size();) {
    if (!is_word(code[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < code.size() && is_word(code[i])) ++i;
    std::size_t j = i;
    while (j < code.size() && std::isspace(static_cast<unsigned char>(code[j]))) ++j;
    if (j < code.size() && code[j] == '(') out.insert(code.substr(start, i - start));
  }
  return out;
}

bool is_header(const std::string& name) { return name.ends_with(".hpp"); }
std::string stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// What the check reads of a file, each read once.
struct File {
  std::string name;                // relative to src/
  std::set<std::string> includes;  // the folder's own headers it includes directly
  std::set<std::string> calls;     // the names it calls
  // A header: the classes it declares with a body.
  std::set<std::string> classes;
  // A source: the members it defines (class, function) and the names of the
  // free functions it may define.
  std::set<std::pair<std::string, std::string>> members;
  std::set<std::string> free_functions;
};

File read_file(const fs::path& path, std::string name, const std::string& folder) {
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  static const std::regex class_head(R"((?:^|\n)[ \t]*(?:class|struct)[ \t]+(\w+)[^;{]*\{)");
  static const std::regex member_def(R"((?:^|\n)[^\s#][^\n;]*?\b(\w+)::(\w+)\s*\()");
  static const std::regex free_def(R"((?:^|\n)[A-Za-z][\w:<>,\s\*&]*?[\s\*&](\w+)\s*\()");
  File f;
  f.name = std::move(name);
  const std::string text = read_text(path);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("include") != std::string::npos && std::regex_search(line, m, include_line) &&
        m[1].str().starts_with(folder + "/"))
      f.includes.insert(m[1]);
  }
  const std::string code = code_of(text);
  f.calls = called_names(code);
  if (is_header(f.name)) {
    for (std::sregex_iterator it(code.begin(), code.end(), class_head), end; it != end; ++it)
      f.classes.insert((*it)[1]);
  } else {
    for (std::sregex_iterator it(code.begin(), code.end(), member_def), end; it != end; ++it)
      if ((*it)[1] != (*it)[2]) f.members.insert({(*it)[1], (*it)[2]});
    for (std::sregex_iterator it(code.begin(), code.end(), free_def), end; it != end; ++it)
      f.free_functions.insert((*it)[1]);
  }
  return f;
}

// The files of `folder` (under `src`), by name relative to `src`.
std::map<std::string, File> read_folder(const fs::path& src, const std::string& folder) {
  std::map<std::string, File> files;
  for (const auto& entry : fs::recursive_directory_iterator(src / folder)) {
    const auto ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp")) continue;
    auto name = fs::relative(entry.path(), src).generic_string();
    files[name] = read_file(entry.path(), name, folder);
  }
  return files;
}

// The names of the functions a source file defines for a header: members of
// its classes, and the free functions it names (a source of the header's own
// stem only).
std::set<std::string> defined_for(const File& source, const File& header) {
  std::set<std::string> out;
  for (const auto& [cls, fn] : source.members)
    if (header.classes.contains(cls)) out.insert(fn);
  if (stem(source.name) == stem(header.name))
    for (const auto& fn : source.free_functions)
      if (header.calls.contains(fn)) out.insert(fn);
  return out;
}

// "a -> b" for each file a that calls file b (or includes header b).
std::set<std::pair<std::string, std::string>> calls_in(const std::map<std::string, File>& files) {
  // What each .cpp defines for each header.
  std::map<std::string, std::map<std::string, std::set<std::string>>> defines;  // header -> cpp -> names
  for (const auto& [hname, header] : files) {
    if (!is_header(hname)) continue;
    for (const auto& [sname, source] : files) {
      if (is_header(sname)) continue;
      auto names = defined_for(source, header);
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
    for (const auto& h : seen_from(f)) {
      auto d = defines.find(h);
      if (d == defines.end()) continue;
      for (const auto& [target, names] : d->second) {
        if (target == name) continue;
        for (const auto& n : names)
          if (f.calls.contains(n)) {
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
  const fs::path src = source_dir() / "src";
  std::set<std::string> found;
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    ++folders;
    found.merge(two_way(read_folder(src, entry.path().filename().string())));
  }
  ASSERT_GT(folders, 1u);
  std::set<std::string> added, gone;
  std::set_difference(found.begin(), found.end(), kKnownPairs.begin(), kKnownPairs.end(),
                      std::inserter(added, added.end()));
  std::set_difference(kKnownPairs.begin(), kKnownPairs.end(), found.begin(), found.end(),
                      std::inserter(gone, gone.end()));
  EXPECT_TRUE(added.empty()) << "files of src/ that call each other both ways:\n" << joined(added);
  EXPECT_TRUE(gone.empty()) << "known pairs that no longer call each other both ways (take them off the list):\n"
                            << joined(gone);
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
