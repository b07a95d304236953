// Test helpers: a temporary folder removed at the end, scoped environment
// variables, and an isolated home (XDG_CONFIG_HOME and HOME in a temp folder).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace dovize::testing {

// Gives a test its own folder and environment and puts both back when the objects go out of scope.
// TempDir makes and removes the folder, ScopedEnv sets or unsets one variable and restores its
// former state, and IsolatedHome joins them so that both of its variables point inside one
// TempDir. Objects changing the same variable must end in reverse order of their creation.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // A new folder in `base`.
  explicit TempDir(const std::filesystem::path& base) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
      auto p = base / ("dovize-test-" + std::to_string(rd()));
      std::error_code ec;
      // create_directory returns false for a name that already exists, so a taken name leads to
      // another random one instead of a shared folder.
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p;
        return;
      }
    }
    std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied into a string, as a later setenv may overwrite what getenv points to.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// XDG_CONFIG_HOME=<tmp>/config and HOME=<tmp>/home; the data folder is then
// <tmp>/config/Dovize.
class IsolatedHome {
 public:
  IsolatedHome() : config_((make_dirs(), (dir_ / "config").string())), home_("HOME", (dir_ / "home").string()) {}
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_home() const { return dir_ / "config"; }
  std::filesystem::path data_dir() const { return dir_ / "config" / "Dovize"; }

 private:
  int make_dirs() {
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "home");
    return 0;
  }
  // Declared first, so it exists when config_'s initialiser runs make_dirs(), and destroyed last,
  // after both variables are restored.
  TempDir dir_;
  struct ConfigEnv : ScopedEnv {
    explicit ConfigEnv(const std::string& v) : ScopedEnv("XDG_CONFIG_HOME", v) {}
  } config_;
  ScopedEnv home_;
};

}  // namespace dovize::testing
