// A test's own PATH folder with the fake coding-agent program, its scenario,
// log, environment dump and run counters, an isolated home, a runtime to
// run the bridge's coroutines on, shortened time limits, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/codex_runtime/options.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::testing {

namespace fs = std::filesystem;

// Keeps every log line of the process while it lives.
class LogCapture {
 public:
  // The base class locks mutex_ around each call of sink_it_, so the text is guarded against lines
  // logged from several threads at once.
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // Returns a copy taken under the lock, because another thread may append a line while the test
    // reads. It must not be called from sink_it_, where the same non-recursive mutex is already
    // held.
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    // Runs with mutex_ already held by the base class, so it takes no lock of its own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The payload is the bare message without the level or time of a formatter. It has no
      // terminating null, hence the pointer with a size.
      text_.append(msg.payload.data(), msg.payload.size());
      text_ += "\n";
    }
    // The text is kept in memory and complete after each line, so there is nothing to flush.
    void flush_() override {}

   private:
    std::string text_;
  };
  // Replaces the logger's sinks and lowers its level to debug, so debug lines reach the text too.
  LogCapture() : sink_(std::make_shared<Sink>()) {
    log::set_sinks({sink_});
    log::set_level(log::Level::debug);
  }
  ~LogCapture() { log::set_sinks({}); }
  std::string text() { return sink_->text(); }
  // Searches all lines joined by newlines, so a string that contains a newline can match across
  // two lines.
  bool has(std::string_view s) { return text().find(s) != std::string::npos; }

 private:
  std::shared_ptr<Sink> sink_;
};

// A loopback port that nothing listens on.
inline std::uint16_t closed_port() {
  // The port is left at 0, so bind lets the kernel pick a free one, and getsockname reads the
  // choice back. The socket never calls listen and is closed before the return, so a connection to
  // the port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Signal 0 sends nothing and only tests for existence, and EPERM means that the process exists but
// belongs to someone else. The pid > 0 guard matters because kill takes 0 and negative numbers as
// process groups. A process that has ended but is not yet reaped still counts as alive.
inline bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  // The steady clock keeps the limit right when the wall clock is changed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the deadline catches a condition that came true during the final sleep, and
  // means that even a zero limit tests once.
  return pred();
}

using dovize::testing::read_file_text;

class FakeCodexTest : public ::testing::Test {
 protected:
  // PATH holds only the test's own folder, so a coding-agent program installed on the machine is
  // not found there. The initialisers read tmp_, which must therefore stay declared before the
  // other members.
  FakeCodexTest()
      : bin_(tmp_ / "bin"),
        path_("PATH", (tmp_ / "bin").string()),
        explicit_("DAROVORUREVU_CODEX_BIN", std::nullopt),
        scenario_env_("FAKE_CODEX_SCENARIO", (tmp_ / "scenario.json").string()),
        log_env_("FAKE_CODEX_LOG", (tmp_ / "fake.log").string()),
        dump_env_("FAKE_CODEX_ENV_DUMP", (tmp_ / "env.json").string()),
        counts_env_("FAKE_CODEX_COUNTS", (tmp_ / "counts").string()),
        config_home_("XDG_CONFIG_HOME", (tmp_ / "config").string()),
        home_("HOME", (tmp_ / "home").string()) {
    fs::create_directories(bin_);
    fs::create_directories(tmp_ / "counts");
    fs::create_directories(tmp_ / "home");
    fs::create_directories(data_dir());
    options_.timeouts.request = std::chrono::milliseconds(3000);
    options_.timeouts.message = std::chrono::milliseconds(3000);
    options_.timeouts.check = std::chrono::milliseconds(3000);
    options_.timeouts.tool_call = std::chrono::milliseconds(1000);
    options_.timeouts.sign_in_total = std::chrono::milliseconds(1500);
    // The only proxy candidate is a port with no listener, so automatic detection finds nothing,
    // whatever runs on the machine.
    options_.proxy_candidates.urls = {"http://127.0.0.1:" + std::to_string(closed_port())};
    options_.proxy_candidates.limit = std::chrono::milliseconds(50);
    // An empty object makes the scenario file exist and parse even in a test that sets none.
    scenario(nlohmann::json::object());
  }

  // The body runs before the members are destroyed, so the runtime still works while this waits
  // for the last children to go.
  ~FakeCodexTest() override {
    // No child of the bridge outlives its operation.
    EXPECT_TRUE(eventually([] { return platform::live_child_count() == 0; }));
  }

  fs::path data_dir() const { return tmp_ / "config" / "Dovize"; }
  fs::path bin() const { return bin_; }
  fs::path root() const { return tmp_.path(); }

  // An empty dir means the folder on PATH. The copy may replace an earlier one, and owner_all
  // makes it executable.
  void install_fake(const fs::path& dir = {}) {
    fs::path target = (dir.empty() ? bin_ : dir) / "codex";
    fs::copy_file(DOVIZE_FAKE_CODEX_PATH, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all);
  }
  // Other permissions let a test install a file that cannot be executed. The temporary stream
  // closes at the end of its statement, so the text is written before the permissions change.
  void install_script(const std::string& text, fs::perms perms = fs::perms::owner_all) {
    fs::path target = bin_ / "codex";
    std::ofstream(target) << text;
    fs::permissions(target, perms);
  }
  // Writes the whole file anew, so nothing of an earlier scenario is merged in.
  void scenario(const nlohmann::json& s) { std::ofstream(tmp_ / "scenario.json") << s.dump(); }

  // The lines the fake read, parsed.
  std::vector<nlohmann::json> fake_log() {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file_text(tmp_ / "fake.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // A line without a method, such as an answer to the fake's own request, counts as "" and is left
  // out.
  std::vector<nlohmann::json> fake_log_method(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto& m : fake_log())
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  nlohmann::json env_dump() { return nlohmann::json::parse(read_file_text(tmp_ / "env.json")); }
  // Counts lines, one per run, in the file named after the mode. An empty text gives 0.
  std::size_t runs(const std::string& mode) {
    std::istringstream in(read_file_text(tmp_ / "counts" / mode));
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

  // The fake saw only descriptors 0-2, led its own group with a default
  // SIGPIPE, and neither it nor its group is left.
  void expect_clean_run() {
    // Call this after the server was shut down or dropped; a program still running makes the last
    // check wait its 3 seconds and fail.
    auto d = env_dump();
    EXPECT_EQ(d["fds"], nlohmann::json::array({0, 1, 2}));
    EXPECT_EQ(d["pgid"], d["pid"]);
    EXPECT_TRUE(d["sigpipe_default"].get<bool>());
    const pid_t pid = d["pid"].get<pid_t>();
    // The pid is also the group's number, as just checked, so kill with -pid tests the group and
    // fails once no member is left.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid) && ::kill(-pid, 0) != 0; }));
  }

  template <class T>
  T run(Task<T> task) {
    // Blocks the test's thread until the task ends, so a task may hold references to the caller's
    // locals.
    auto handle = runtime_.spawn(std::move(task));
    auto out = handle.join(std::chrono::seconds(60));
    // There are two layers: the outer one is empty when the time ran out, the inner one when the
    // task itself failed. Either way there is no T to return, hence the abort. An error inside a T
    // that is itself a Result goes back to the caller.
    if (!out) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    if (!*out) {
      ADD_FAILURE() << out->error();
      std::abort();
    }
    return std::move(**out);
  }

  TempDir tmp_;
  fs::path bin_;
  ScopedEnv path_, explicit_, scenario_env_, log_env_, dump_env_, counts_env_, config_home_, home_;
  agent::codex::CodexBridgeOptions options_;
  // Declared last so that it is destroyed first, while the options and the folder its tasks use
  // still exist.
  Runtime runtime_{2};
};

}  // namespace dovize::testing
