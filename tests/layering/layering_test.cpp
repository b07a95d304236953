// The folders of src/ are layered as src/layers.txt lists them: a folder includes and links only
// folders on earlier lines. Every #include "<folder>/..." of src/ and every library's direct link
// dependency is checked. Crossings that stand today and are still to be taken apart are listed in
// known_crossings.txt; a new one fails, and so does a listed one that is gone, so the list only
// shrinks.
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
using tree_files::read_lines;
using tree_files::source_dir;

struct Layers {
  std::map<std::string, int> rank;  // folder -> line of the table
};

Layers read_layers(const fs::path& table) {
  Layers layers;
  int line_no = 0;
  for (const auto& line : read_lines(table)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    for (std::string folder; words >> folder;) layers.rank[folder] = line_no;
  }
  return layers;
}

// "<from> -> <to>" for a folder on a line that does not come after the one it reaches.
bool crosses(const Layers& layers, const std::string& from, const std::string& to) {
  if (from == to) return false;
  const auto f = layers.rank.find(from);
  const auto t = layers.rank.find(to);
  if (f == layers.rank.end() || t == layers.rank.end()) return false;
  return t->second >= f->second;
}

std::string first_component(const std::string& path) { return path.substr(0, path.find('/')); }

std::set<std::string> include_crossings(const fs::path& src, const Layers& layers) {
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension().string();
    if (ext != ".hpp" && ext != ".cpp" && ext != ".h" && ext != ".inc" && ext != ".ipp") continue;
    const auto rel = fs::relative(entry.path(), src).generic_string();
    const auto from = first_component(rel);
    for (const auto& line : read_lines(entry.path())) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string target = m[1];
      if (target.find('/') == std::string::npos) continue;
      if (crosses(layers, from, first_component(target))) found.insert("include " + rel + " -> " + target);
    }
  }
  return found;
}

std::set<std::string> link_crossings(const fs::path& libraries, const Layers& layers) {
  std::map<std::string, std::string> folder_of;
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& line : read_lines(libraries)) {
    std::istringstream fields(line);
    std::string target, folder, deps;
    std::getline(fields, target, '\t');
    std::getline(fields, folder, '\t');
    std::getline(fields, deps);
    folder_of[target] = folder;
    std::istringstream list(deps);
    for (std::string dep; std::getline(list, dep, ';');) links.emplace_back(target, dep);
  }
  std::set<std::string> found;
  for (const auto& [target, dep] : links) {
    const auto dep_folder = folder_of.find(dep);
    if (dep_folder == folder_of.end()) continue;  // not a library of src/
    if (crosses(layers, folder_of[target], dep_folder->second)) found.insert("link " + target + " -> " + dep);
  }
  return found;
}

std::set<std::string> known_crossings() {
  std::set<std::string> known;
  for (const auto& line : read_lines(source_dir() / "tests/layering/known_crossings.txt"))
    if (!line.empty() && line[0] != '#') known.insert(line);
  return known;
}

TEST(Layering, EveryFolderOfSrcIsInTheTable) {
  const auto layers = read_layers(source_dir() / "src/layers.txt");
  std::set<std::string> missing;
  for (const auto& entry : fs::directory_iterator(source_dir() / "src"))
    if (entry.is_directory() && !layers.rank.contains(entry.path().filename().string()))
      missing.insert(entry.path().filename().string());
  EXPECT_TRUE(missing.empty()) << "folders of src/ missing from src/layers.txt:\n" << joined(missing);
}

TEST(Layering, NoFolderReachesItsOwnLayerOrAbove) {
  const auto layers = read_layers(source_dir() / "src/layers.txt");
  auto found = include_crossings(source_dir() / "src", layers);
  const char* libraries = std::getenv("DOVIZE_LIBRARY_FOLDERS");
  ASSERT_NE(libraries, nullptr);
  ASSERT_TRUE(fs::exists(libraries)) << libraries;
  found.merge(link_crossings(libraries, layers));

  const auto known = known_crossings();
  std::set<std::string> added, gone;
  for (const auto& line : found)
    if (!known.contains(line)) added.insert(line);
  for (const auto& line : known)
    if (!found.contains(line)) gone.insert(line);
  EXPECT_TRUE(added.empty()) << "includes or links against the order of src/layers.txt:\n" << joined(added);
  EXPECT_TRUE(gone.empty()) << "listed in tests/layering/known_crossings.txt but gone (remove them):\n" << joined(gone);
}

// The check itself: a table with a folder that reaches up, and one of peers.
TEST(Layering, TheCheckSeesACrossing) {
  const auto dir = fs::path(::testing::TempDir()) / "layering_probe";
  fs::remove_all(dir);
  fs::create_directories(dir / "low");
  fs::create_directories(dir / "high");
  fs::create_directories(dir / "peer");
  std::ofstream(dir / "layers.txt") << "# probe\nlow\nhigh peer\n";
  std::ofstream(dir / "low/a.cpp") << "#include \"high/b.hpp\"\n#include <vector>\n";
  std::ofstream(dir / "high/b.hpp") << "#include \"low/a.hpp\"\n#include \"peer/c.hpp\"\n";
  std::ofstream(dir / "peer/c.hpp") << "  #  include \"low/d.hpp\"\n";
  const auto layers = read_layers(dir / "layers.txt");
  EXPECT_EQ(include_crossings(dir, layers),
            (std::set<std::string>{"include high/b.hpp -> peer/c.hpp", "include low/a.cpp -> high/b.hpp"}));
  std::ofstream(dir / "libs.txt") << "lib_low\tlow\tlib_high;Boost::headers\nlib_high\thigh\tlib_low\n";
  EXPECT_EQ(link_crossings(dir / "libs.txt", layers), (std::set<std::string>{"link lib_low -> lib_high"}));
  fs::remove_all(dir);
}

}  // namespace
