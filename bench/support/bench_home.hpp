// A data folder of the benchmark's own under the system's temporary folder:
// XDG_CONFIG_HOME points at it while it lives, and it is removed after. The
// data folder itself is config/Dovize inside it (created).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace bench {

class BenchHome {
 public:
  explicit BenchHome(const std::string& name = "dovize-bench") {
    root_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(data());
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "config" / "Dovize"; }

 private:
  std::filesystem::path root_;
};

// Milliseconds from `t` to now on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace bench
