// The local-model commands through dovize-headless (with the test seams of
// dovize-headless-models) against a loopback hub.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "peers/file_server.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. The Headless constructor copies the list, with
// some entries replaced, for the process it starts.
extern char** environ;

namespace dovize {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FileAction;
using testing::FileServer;
using testing::Gate;
using testing::ReceivedRequest;
using testing::TempDir;

// The leading "/dovize" is the part that hub_args() appends to the server's base address, so the
// two must change together.
constexpr const char* kSvPath = "/dovize/sensevoice-small-quant/resolve/main/model.onnx";
// An upper limit for the waits below, not a delay: they return as soon as their condition holds.
constexpr auto kDeadline = std::chrono::seconds(30);

// Rebuilds the bytes that the file server generates for the same seed and size, so a download can
// be compared in full. A file added with size 250'000 and seed 5 must equal pattern(5, 250'000).
std::string pattern(uint32_t seed, uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = testing::generated_byte(seed, i);
  return s;
}

// A file that cannot be opened gives an empty string, so dump() also works when there is no stderr
// file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One dovize-headless-models process: lines in, JSON lines out as they come.
class Headless {
 public:
  // The process gets its own config and home folders below `home`, which keeps the user's real
  // settings out of the test. Just a reference to `home` is kept, so the folder must outlive this
  // object.
  Headless(const TempDir& home, const std::vector<std::string>& extra) : home_(home) {
    fs::create_directories(home / "config");
    fs::create_directories(home / "home");
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // The inherited entries are dropped, not just followed by new ones, because with two entries
      // of one name it is open which of them a program reads. DOVIZE_LOG gets no new value.
      if (kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("DOVIZE_LOG=", 0) == 0)
        continue;
      env_strings.push_back(kv);
    }
    env_strings.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env_strings.push_back("HOME=" + (home / "home").string());
    // The pointers lead into env_strings, so they are taken once that vector is complete; a later
    // push_back could move the strings. The same holds for args and argv below.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{DOVIZE_HEADLESS_MODELS_PATH, "--ipc-stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the child, while the copies made by dup2 stay
    // open there. If the child inherited the write end of its own input, closing in_ would not
    // give it an end of file.
    EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    const std::string err_path = (home / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up the child's ends. With its own copy of out_pipe[1] still open,
    // read_loop() would see no end of file after the child is gone, and the join in the destructor
    // would hang.
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    // The thread starts in the constructor's body, when mutex_, cv_ and lines_ exist; they are
    // declared after reader_ and would not yet be built in the initialiser list.
    reader_ = std::thread([this] { read_loop(); });
  }
  // The order matters. Closing the input asks the process to end, and a kill follows if it has not
  // ended by the deadline. Its end closes the write side of the output, which lets the reader
  // finish. out_ is closed after the join, because the reader still uses it until then.
  ~Headless() {
    close_input();
    if (!wait_exit()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    reader_.join();
    close(out_);
  }

  void send(int id, const std::string& cmd, json args = json::object()) {
    std::string line = json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    // The line goes out in one write, and a short write counts as a failure. The ASSERT ends just
    // this method, not the calling test.
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The answer to request `id`: {"ok":..} or {"err":..}.
  json reply(int id) {
    json found;
    // The search covers all lines since the start, so an answer that came in before this call is
    // found too. The first match wins, so a test must not use an id twice for one process. On a
    // timeout the test is marked as failed and a null value is returned.
    EXPECT_TRUE(wait([&](const std::vector<json>& lines) {
      for (const auto& l : lines)
        if (l.contains("id") && l["id"] == id) {
          found = l;
          return true;
        }
      return false;
    })) << "no reply to " << id << "\n" << dump();
    return found;
  }
  json call(int id, const std::string& cmd, json args = json::object()) {
    send(id, cmd, std::move(args));
    return reply(id);
  }
  // Status payloads of "model-download-status" so far.
  std::vector<json> statuses() {
    std::vector<json> out;
    // Answers to requests have no "event" member; the default value lets them drop out here
    // without an exception.
    for (const auto& l : lines())
      if (l.value("event", "") == "model-download-status") out.push_back(l["payload"]);
    return out;
  }
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (const auto& l : lines())
      if (l.value("event", "") == name) out.push_back(l["payload"]);
    return out;
  }
  // The count runs from the start of the process, not from this call. To wait for a second
  // "completed", a test has to pass 2, since 1 would be met at once by the old one.
  bool wait_for_stage(const std::string& stage, size_t count = 1) {
    return wait([&](const std::vector<json>& ls) {
      size_t n = 0;
      for (const auto& l : ls)
        if (l.value("event", "") == "model-download-status" && l["payload"]["stage"] == stage) ++n;
      return n >= count;
    });
  }
  bool wait_for_event(const std::string& name) {
    return wait([&](const std::vector<json>& ls) {
      for (const auto& l : ls)
        if (l.value("event", "") == name) return true;
      return false;
    });
  }
  // Returns a copy made under the lock, so a caller can walk through it while the reader thread
  // adds lines.
  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string dump() {
    std::string s;
    for (auto& l : lines()) s += l.dump() + "\n";
    return s + read_all(home_ / "stderr.txt");
  }
  // The -1 makes a second call harmless: tests close the input themselves and the destructor does
  // it again, when the old number could already belong to another descriptor.
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  bool wait_exit() {
    // A process can be reaped just once, so the stored code answers later calls, such as the one
    // from the destructor.
    if (exit_code_ >= 0) return true;
    auto end = std::chrono::steady_clock::now() + kDeadline;
    // waitpid has no time limit of its own, hence the polling with WNOHANG.
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Death by a signal is stored as 128 plus its number, so SIGKILL gives 137 and cannot pass
        // for a normal exit with 0.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int exit_code() const { return exit_code_; }

 private:
  // The condition runs with mutex_ held. It must use the lines passed to it; a call to lines() or
  // statuses() from inside would lock the same mutex again.
  bool wait(const std::function<bool(const std::vector<json>&)>& cond) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return cond(lines_); });
  }
  // One read can bring part of a line or several lines. buf keeps the unfinished rest until its
  // line feed arrives, and the loop ends when the process closes its output or the read fails.
  void read_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        // With exceptions turned off, text that is not JSON gives a discarded value, and the line
        // is skipped.
        auto j = json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (j.is_discarded()) continue;
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(j));
        }
        cv_.notify_all();
      }
    }
  }

  const TempDir& home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  // Stays -1 until the process has been reaped.
  int exit_code_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> lines_;
};

// Meant for conditions that no output line announces, such as the size of a file on disk. The last
// check after the deadline still counts a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class ModelCommands : public ::testing::Test {
 protected:
  fs::path models() const { return tmp / "config" / "Dovize" / "models"; }
  fs::path staging() const { return models() / "sensevoice-small.downloading"; }
  // The error code form does not throw while the file is still missing, so a test can poll from
  // the start. An empty result compares unequal to any size.
  std::optional<uint64_t> partial_size() const {
    std::error_code ec;
    auto n = fs::file_size(staging() / "model.onnx.part", ec);
    if (ec) return std::nullopt;
    return n;
  }
  std::vector<std::string> hub_args() const { return {"--model-hub=" + server.base() + "/dovize"}; }

  // Members are destroyed in reverse order and a test's local Headless goes before them, so the
  // process ends first, then the server, and the folder last.
  TempDir tmp;
  FileServer server;
};

TEST_F(ModelCommands, DownloadReportsItsStagesAndTheModelCommandsFollowIt) {
  server.add(kSvPath, {250'000, 5, "\"e1\"", ""});
  Headless h(tmp, hub_args());
  EXPECT_EQ(h.call(1, "start_model_download"), json({{"id", 1}, {"ok", nullptr}}));
  ASSERT_TRUE(h.wait_for_event("model-download-completed")) << h.dump();
  EXPECT_EQ(h.events("model-download-completed").at(0), json({{"modelType", "sensevoice-small"}}));
  EXPECT_EQ(read_all(models() / "sensevoice-small" / "model.onnx"), pattern(5, 250'000));

  auto st = h.statuses();
  // Seven is the least that a full run gives: pending, checking, preparing, one "Downloading"
  // line, completed file, verifying and completed. The number of "Downloading" lines is open, so
  // the last three are counted from the end.
  ASSERT_GE(st.size(), 7u) << h.dump();
  EXPECT_EQ(st[0], json({{"modelType", "sensevoice-small"},
                         {"stage", "pending"},
                         {"progress", 0.0},
                         {"message", "Preparing download..."},
                         {"inProgress", true},
                         {"error", nullptr}}));
  EXPECT_EQ(st[1]["stage"], "checking");
  EXPECT_EQ(st[2]["message"], "Preparing to download model.onnx");
  // Compares just the start of the message, since the figures in the brackets depend on the
  // progress.
  EXPECT_EQ(st[3]["message"].get<std::string>().rfind("Downloading model.onnx (", 0), 0u);
  EXPECT_EQ(st[st.size() - 3]["message"], "Completed model.onnx");
  EXPECT_EQ(st[st.size() - 2]["stage"], "verifying");
  EXPECT_EQ(st[st.size() - 2]["progress"], 98.5);
  EXPECT_EQ(st.back()["stage"], "completed");
  EXPECT_EQ(st.back()["progress"], 100.0);
  EXPECT_EQ(st.back()["message"], "Model is ready");

  auto state = h.call(2, "get_model_download_state");
  // The answer uses other names than the event: "in_progress" and "model_type" here, "inProgress"
  // and "modelType" there, and it has no "error" member.
  EXPECT_EQ(state["ok"], json({{"in_progress", false},
                               {"model_type", "sensevoice-small"},
                               {"stage", "completed"},
                               {"progress", 100.0},
                               {"message", "Model is ready"}}));
  auto status = h.call(3, "check_model_status", {{"modelType", "sensevoice-small"}});
  EXPECT_EQ(status["ok"]["downloaded"], true);
  EXPECT_EQ(status["ok"]["size_bytes"], 250'000);
  EXPECT_EQ(h.call(4, "check_language_model_status", {{"language", ""}})["ok"]["downloaded"], true);
  EXPECT_TRUE(h.call(5, "check_language_model_status").contains("err"));

  // The two rechecks below may add one status between them: the one for the present model
  // announces "completed" again, the one for the absent model adds none.
  const size_t before = h.statuses().size();
  EXPECT_EQ(h.call(6, "recheck_model_files")["ok"], true);
  ASSERT_TRUE(h.wait_for_stage("completed", 2));
  EXPECT_EQ(h.statuses().back()["message"], "Model ready");
  EXPECT_EQ(h.call(7, "recheck_model_files", {{"modelType", "parakeet-tdt-0.6b-v3-int8"}})["ok"], false);
  // A recheck that answers false still creates the folder of the model.
  EXPECT_TRUE(fs::is_directory(models() / "parakeet-tdt-0.6b-v3-int8"));
  EXPECT_EQ(h.statuses().size(), before + 1);

  // Without a modelType the command acts on sensevoice-small, and the state that was "completed"
  // goes back to "idle".
  EXPECT_EQ(h.call(8, "delete_model")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(models() / "sensevoice-small"));
  EXPECT_EQ(h.call(9, "get_model_download_state")["ok"]["stage"], "idle");
  EXPECT_EQ(h.call(10, "unload_models")["ok"], nullptr);

  EXPECT_EQ(h.call(11, "open_model_directory", {{"modelType", "parakeet-tdt-0.6b-v2-int8"}})["ok"], nullptr);
  EXPECT_TRUE(fs::is_directory(models() / "parakeet-tdt-0.6b-v2-int8"));
  EXPECT_EQ(h.call(12, "get_available_recognition_languages")["ok"][0]["code"], "zh");
  EXPECT_EQ(h.call(13, "get_model_for_language", {{"language", "zh"}})["ok"]["dir_name"], "sensevoice-small");
  EXPECT_EQ(h.call(14, "get_model_directory")["ok"], (models() / "sensevoice-small").string());
  // A modelType of the wrong kind is an error and does not fall back to the default model.
  EXPECT_EQ(h.call(15, "start_model_download", {{"modelType", 5}}).count("err"), 1u);
  h.close_input();
  ASSERT_TRUE(h.wait_exit());
  EXPECT_EQ(h.exit_code(), 0) << h.dump();
}

TEST_F(ModelCommands, ModelTypesThatAreNotCatalogueIdsAreRefusedBeforeAnyPathIsUsed) {
  Headless h(tmp, hub_args());
  int id = 1;
  // Six ids with seven commands give 42 requests. Path forms and a plain unknown word must get the
  // same refusal, which quotes the id unchanged.
  for (const char* bad : {"..", "a/b", ".", "", "..\\x", "unknown-model"}) {
    for (const char* cmd : {"start_model_download", "cancel_model_download", "check_model_status",
                            "recheck_model_files", "delete_model", "open_model_directory", "get_model_directory"}) {
      SCOPED_TRACE(std::string(cmd) + " " + bad);
      auto r = h.call(id++, cmd, {{"modelType", bad}});
      ASSERT_TRUE(r.contains("err")) << r.dump();
      EXPECT_EQ(r["err"], std::string("Unknown model type: ") + bad);
    }
  }
  EXPECT_TRUE(h.statuses().empty());
  EXPECT_TRUE(server.requests().empty());
  // Nothing was created in or beside the models root.
  EXPECT_FALSE(fs::exists(tmp / "config" / "Dovize" / "x"));
  std::vector<std::string> names;
  // The iterator throws if its folder is missing, so the models root itself must exist here, but
  // with nothing in it.
  for (auto& e : fs::directory_iterator(models())) names.push_back(e.path().filename().string());
  EXPECT_TRUE(names.empty());
}

TEST_F(ModelCommands, PauseResumeAndTheRefusalsOfARunningDownload) {
  server.add(kSvPath, {400'000, 8, "\"p1\"", ""});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> gets{0};
  server.set_script([&](const ReceivedRequest& r) {
    FileAction a;
    // Just the first GET is held, after 120,000 bytes; the one that resumes must run through. The
    // method is tested first, so other requests do not raise the counter.
    if (r.method == "GET" && gets++ == 0) {
      a.hold_after = 120'000;
      a.gate = gate;
    }
    return a;
  });
  Headless h(tmp, hub_args());
  EXPECT_EQ(h.call(1, "start_model_download", {{"source", "model-page"}})["ok"], nullptr);
  // Once the partial file has exactly the held size, the download is certain to be running and
  // cannot finish, so the refusals below do not depend on timing.
  ASSERT_TRUE(wait_until([&] { return partial_size() == 120'000u; })) << h.dump();
  EXPECT_EQ(h.call(2, "start_model_download")["err"], "Model download already in progress");
  // The refusal holds for another model too, not just for the one being downloaded.
  EXPECT_EQ(h.call(3, "delete_model", {{"modelType", "parakeet-tdt-0.6b-v3-int8"}})["err"],
            "Download is in progress. Pause or cancel it first");
  EXPECT_EQ(h.call(4, "pause_model_download")["ok"], nullptr);
  // The gate opens after the pause was accepted. The server could now send the rest, yet the
  // partial file must stay at 120,000 bytes.
  gate->open();
  ASSERT_TRUE(h.wait_for_stage("paused")) << h.dump();
  EXPECT_EQ(partial_size(), 120'000u);
  EXPECT_EQ(h.call(5, "get_model_download_state")["ok"]["in_progress"], false);
  auto status = h.call(6, "check_model_status")["ok"];
  EXPECT_EQ(status["downloaded"], false);
  EXPECT_TRUE(status.contains("partial_progress"));

  EXPECT_EQ(h.call(7, "start_model_download")["ok"], nullptr);
  ASSERT_TRUE(h.wait_for_event("model-download-completed")) << h.dump();
  auto all_gets = server.requests("GET");
  // Two GETs: the held one and the one that resumes.
  ASSERT_EQ(all_gets.size(), 2u);
  // Bytes 0 to 119,999 are on disk, so the range starts at 120000. If-Range carries the entity tag
  // of the first answer, so a server whose file has changed sends it whole and two versions are
  // not joined.
  EXPECT_EQ(all_gets[1].header("range"), "bytes=120000-");
  EXPECT_EQ(all_gets[1].header("if-range"), "\"p1\"");
  // A full comparison also checks the seam at byte 120,000, where a wrong offset would show.
  EXPECT_EQ(read_all(models() / "sensevoice-small" / "model.onnx"), pattern(8, 400'000));
  for (auto& s : h.statuses()) EXPECT_NE(s["stage"], "error");
  h.close_input();
  ASSERT_TRUE(h.wait_exit());
  EXPECT_EQ(h.exit_code(), 0) << h.dump();
}

TEST_F(ModelCommands, CancelRemovesTheStagingFolder) {
  server.add(kSvPath, {300'000, 2, "", ""});
  auto gate = std::make_shared<Gate>();
  server.set_script([&](const ReceivedRequest& r) {
    FileAction a;
    if (r.method == "GET") {
      a.hold_after = 64'000;
      a.gate = gate;
    }
    return a;
  });
  Headless h(tmp, hub_args());
  EXPECT_EQ(h.call(1, "start_model_download")["ok"], nullptr);
  ASSERT_TRUE(wait_until([&] { return partial_size() == 64'000u; })) << h.dump();
  // The id of a cancel is not compared with the running download.
  EXPECT_EQ(h.call(2, "cancel_model_download", {{"modelType", "parakeet-tdt-0.6b-v2-int8"}})["ok"], nullptr);
  gate->open();
  ASSERT_TRUE(h.wait_for_stage("idle")) << h.dump();
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(h.call(3, "get_model_download_state")["ok"]["stage"], "idle");

  // Without a running download, cancel clears the staging folder of its id
  // and announces "idle" once.
  fs::create_directories(staging());
  std::ofstream(staging() / "model.onnx.part") << "x";
  // The first cancel has already announced "idle" once, so the second is awaited by count, and the
  // comparison with this number shows that just one status was added.
  const size_t before = h.statuses().size();
  EXPECT_EQ(h.call(4, "cancel_model_download")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(staging()));
  ASSERT_TRUE(h.wait_for_stage("idle", 2));
  EXPECT_EQ(h.statuses().size(), before + 1);
  EXPECT_TRUE(h.events("model-download-completed").empty());
}

TEST_F(ModelCommands, EndOfTheProcessDuringAStalledTransferKeepsThePartialFile) {
  server.add(kSvPath, {300'000, 4, "\"s\"", ""});
  auto gate = std::make_shared<Gate>();  // opened only when the server stops
  server.set_script([&](const ReceivedRequest& r) {
    FileAction a;
    if (r.method == "GET") {
      a.hold_after = 64'000;
      a.gate = gate;
    }
    return a;
  });
  Headless h(tmp, hub_args());
  EXPECT_EQ(h.call(1, "start_model_download")["ok"], nullptr);
  ASSERT_TRUE(wait_until([&] { return partial_size() == 64'000u; })) << h.dump();
  // The transfer still hangs on the closed gate, so the process has to give it up by itself to end
  // before the deadline.
  h.close_input();
  ASSERT_TRUE(h.wait_exit()) << h.dump();
  EXPECT_EQ(h.exit_code(), 0) << h.dump();
  // The 64,000 bytes received stay on disk after the process has ended.
  EXPECT_EQ(partial_size(), 64'000u);
}

TEST_F(ModelCommands, ServiceUnavailableRetriesWithPausesAndEndsWithTwoEqualErrors) {
  server.add(kSvPath, {10'000, 1, "", ""});
  server.set_script([](const ReceivedRequest& r) {
    FileAction a;
    if (r.method == "GET") a.status = 503;
    return a;
  });
  Headless h(tmp, hub_args());
  EXPECT_EQ(h.call(1, "start_model_download")["ok"], nullptr);
  ASSERT_TRUE(h.wait_for_stage("error", 2)) << h.dump();
  std::vector<int64_t> pauses;
  for (auto& p : h.events("test-retry-pause")) pauses.push_back(p.get<int64_t>());
  // Each pause is 1200 longer than the one before. Four pauses lie between five attempts, which
  // matches the five GETs counted at the end.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1200, 2400, 3600, 4800}));
  std::vector<json> errors;
  for (auto& s : h.statuses())
    if (s["stage"] == "error") errors.push_back(s);
  ASSERT_EQ(errors.size(), 2u);
  // The whole payloads are compared, so the two announcements may not differ in any member,
  // progress included.
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_EQ(errors[0]["error"], "model.onnx download failed: HTTP 503 Service Unavailable");
  EXPECT_EQ(errors[0]["message"], "model.onnx download failed: HTTP 503 Service Unavailable");
  EXPECT_EQ(server.requests("GET").size(), 5u);
}

TEST_F(ModelCommands, InsufficientFreeSpaceEndsTheDownloadWithoutAStagingFolder) {
  server.add(kSvPath, {10'000, 1, "", ""});
  auto args = hub_args();
  // Sets the free space the process is to assume, so the outcome does not depend on the disk of
  // the machine running the test.
  args.push_back("--free-space=1000000");
  Headless h(tmp, args);
  EXPECT_EQ(h.call(1, "start_model_download")["ok"], nullptr);
  ASSERT_TRUE(h.wait_for_stage("error", 2)) << h.dump();
  EXPECT_EQ(h.statuses().back()["error"],
            "Insufficient disk space: at least 1.4 GB required. Please free up disk space and try again.");
  EXPECT_FALSE(fs::exists(staging()));
  // The check comes before the hub is asked for anything. The required 1.4 GB therefore cannot
  // come from the served file, which has just 10,000 bytes.
  EXPECT_TRUE(server.requests().empty());
}

// The start-up warm-up of the default local model: the model is not there, so
// a couple of seconds after start its folder is prepared with the companion
// files and no warm-up event is sent. Quitting during the wait ends at once.
TEST_F(ModelCommands, StartupWarmupPreparesTheMissingDefaultModelFolder) {
  {
    // The inner block ends this process before the second one starts, since both work in the same
    // folders.
    Headless h(tmp, {"--model-warmup"});
    ASSERT_TRUE(wait_until([&] {
      return fs::exists(models() / "sensevoice-small" / "tokens.json") &&
             fs::exists(models() / "sensevoice-small" / "config.yaml");
    })) << h.dump();
    EXPECT_FALSE(fs::exists(models() / "sensevoice-small" / "model.onnx"));
    h.close_input();
    ASSERT_TRUE(h.wait_exit());
    EXPECT_EQ(h.exit_code(), 0) << h.dump();
    EXPECT_TRUE(h.events("model-warmup-started").empty());
  }
  // Without this the last check would find the folder left by the first run.
  fs::remove_all(models() / "sensevoice-small");
  Headless quick(tmp, {"--model-warmup"});
  // An answer proves that the process is up and reading commands before its input is closed.
  EXPECT_EQ(quick.call(1, "get_model_download_state")["ok"]["stage"], "idle");
  quick.close_input();
  ASSERT_TRUE(quick.wait_exit());
  EXPECT_EQ(quick.exit_code(), 0) << quick.dump();
  // The process has already exited, so nothing can create the folder later; its absence shows that
  // the quit cut the wait short.
  EXPECT_FALSE(fs::exists(models() / "sensevoice-small")) << "the warm-up went on after the quit";
}

}  // namespace
}  // namespace dovize
