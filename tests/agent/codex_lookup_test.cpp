// The coding-agent program lookup on real folders: the explicit variable,
// the PATH search and the Windows-style extension search.
#include "agent/codex_runtime/lookup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace dovize::agent {
namespace {

namespace fs = std::filesystem;

// Looks for the codex program among files created in a temporary folder, so what is installed on
// the machine does not affect the results. The fixture creates files and builds absolute path
// strings under that folder. The tests then pass an explicit value, a PATH text or a directory
// list to the lookup and check the path or the failure that comes back. One case sets the real
// environment variables instead, to cover the call without arguments.
class CodexLookupTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path touch(const fs::path& rel) {
    fs::create_directories((dir.path() / rel).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a lookup sees it.
    std::ofstream(dir.path() / rel) << "#!/bin/sh\n";
    return dir.path() / rel;
  }
  std::string d(const char* rel) const { return (dir.path() / rel).string(); }
};

TEST_F(CodexLookupTest, ExplicitVariableAloneDecides) {
  const fs::path file = touch("bin/my-codex");  // no exec bit: the bridge reports that
  // A usable program on PATH, so the failures below prove that a bad explicit value does not fall
  // back to the search.
  touch("path/codex");
  fs::create_directories(dir.path() / "folder");
  const std::string path_env = d("path");
  auto ok = find_codex_in_path(file.string(), path_env);
  ASSERT_TRUE(std::holds_alternative<fs::path>(ok));
  EXPECT_EQ(std::get<fs::path>(ok), file);
  // An empty value still counts as set and fails, as do a relative path, a folder and a missing
  // file.
  for (std::string bad : {std::string(), std::string("bin/my-codex"), d("folder"), d("bin/missing")}) {
    auto r = find_codex_in_path(bad, path_env);
    ASSERT_TRUE(std::holds_alternative<CodexLookupFailure>(r)) << bad;
    const auto& f = std::get<CodexLookupFailure>(r);
    EXPECT_EQ(f.kind, CodexLookupFailureKind::invalid_explicit_path);
    EXPECT_EQ(f.message, "DAROVORUREVU_CODEX_BIN must point to an existing absolute file: " + bad);
    EXPECT_EQ(f.path, fs::path(bad));
  }
}

TEST_F(CodexLookupTest, PathOrderAbsoluteEntriesAndExactName) {
  touch("b/codex");
  touch("c/codex");
  touch("a/codex.exe");
  fs::create_directories(dir.path() / "dir/codex");
  // Seven entries become four: the relative one, the empty one and the second b are dropped.
  // Folder a holds only codex.exe and dir holds a folder named codex, so b is the first real
  // match.
  const std::string env = "relative:" + d("a") + "::" + d("dir") + ":" + d("b") + ":" + d("c") + ":" + d("b");
  auto r = find_codex_in_path(std::nullopt, env);
  ASSERT_TRUE(std::holds_alternative<fs::path>(r));
  EXPECT_EQ(std::get<fs::path>(r), dir.path() / "b/codex");
  EXPECT_EQ(search_path_dirs(env).size(), 4u);  // a, dir, b, c

  auto none = find_codex_in_path(std::nullopt, "relative:" + d("a"));
  ASSERT_TRUE(std::holds_alternative<CodexLookupFailure>(none));
  EXPECT_EQ(std::get<CodexLookupFailure>(none).message, "No existing Codex CLI entry was found in the current PATH");
  EXPECT_EQ(std::get<CodexLookupFailure>(none).kind, CodexLookupFailureKind::not_found);
  EXPECT_FALSE(std::get<CodexLookupFailure>(none).path);

  // Removes any value from the machine's own environment, which would otherwise decide the result
  // before PATH is read.
  testing::ScopedEnv bin("DAROVORUREVU_CODEX_BIN", std::nullopt);
  testing::ScopedEnv path("PATH", d("c"));
  auto from_env = find_codex_in_path();
  ASSERT_TRUE(std::holds_alternative<fs::path>(from_env));
  EXPECT_EQ(std::get<fs::path>(from_env), dir.path() / "c/codex");
}

TEST_F(CodexLookupTest, DirectoriesBeforeExtensions) {
  const std::vector<std::string> exts = {".com", ".exe", ".bat", ".cmd"};
  touch("one/codex.exe");
  touch("one/codex.cmd");
  touch("two/codex.cmd");
  touch("three/codex.exe");
  touch("rel/codex.com");
  fs::create_directories(dir.path() / "four/codex.com");
  // Within one directory the extension list sets the order, so .exe wins over .cmd.
  EXPECT_EQ(path_dirs_match("codex", {dir.path() / "one"}, exts), dir.path() / "one/codex.exe");
  // Directory order comes first: the .cmd in two beats the .exe in three.
  EXPECT_EQ(path_dirs_match("codex", {dir.path() / "two", dir.path() / "three"}, exts), dir.path() / "two/codex.cmd");
  EXPECT_EQ(path_dirs_match("codex", {"rel", dir.path() / "four", dir.path() / "three"}, exts),
            dir.path() / "three/codex.exe");
  // A folder named codex.com is not a program file.
  EXPECT_FALSE(path_dirs_match("codex", {dir.path() / "four"}, exts));
  EXPECT_FALSE(path_dirs_match("codex", {}, exts));
}

}  // namespace
}  // namespace dovize::agent
