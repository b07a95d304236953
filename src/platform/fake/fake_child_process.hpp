// In-memory children for tests: while a `FakeChildPrograms` lives,
// spawn_child runs the program registered for the command's path on a thread
// of this process instead of starting one. The parent gets ordinary pipe
// ends for the standard streams and a descriptor that becomes readable at
// the exit, so code reading them (Asio descriptors, poll) runs unchanged.
//
//   platform::FakeChildPrograms programs;
//   programs.add("/opt/tool", [](platform::FakeChildIo& io) {
//     while (auto line = io.read_line()) io.write_out(*line + "\n");
//     return 0;
//   });
//
// A group kill ends the program as SIGKILL would: its reads, writes and
// sleeps fail from then on, its exit status is 137, and the parent sees its
// streams close. Unknown paths fail to start with ENOENT.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"

namespace dovize::platform {

// The child's side of its standard streams.
class FakeChildIo {
 public:
  struct State;
  explicit FakeChildIo(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const ChildCommand& command() const;
  // The next line of standard input without its line feed; none at the end
  // of input or once the group was killed.
  std::optional<std::string> read_line();
  // False once the parent closed its end or the group was killed.
  bool write_out(std::string_view data);
  bool write_err(std::string_view data);
  // Waits as a busy program would; false as soon as the group is killed.
  bool sleep_for(std::chrono::milliseconds duration);
  bool killed() const;

 private:
  std::shared_ptr<State> state_;
};

// Runs as the child; returns its exit code.
using FakeChildProgram = std::function<int(FakeChildIo&)>;

class FakeChildPrograms {
 public:
  FakeChildPrograms();
  ~FakeChildPrograms();
  FakeChildPrograms(const FakeChildPrograms&) = delete;
  FakeChildPrograms& operator=(const FakeChildPrograms&) = delete;

  void add(const std::filesystem::path& program, FakeChildProgram body);
  // Every command started so far, in order.
  std::vector<ChildCommand> launched() const;
  // Children whose program has not returned yet.
  std::size_t running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  ChildSpawner previous_;
};

}  // namespace dovize::platform
