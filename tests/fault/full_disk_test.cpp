// Every store's save on a full file system: the data folder lives on a small
// tmpfs of its own (mounted in a mount namespace of this test alone; without
// root, in a user namespace too), filled to ENOSPC. Each save answers an
// error and leaves every stored file byte for byte as it was, with no
// temporary file, no half-made skill folder and no partial recording; once
// space is free again the same saves succeed. An agent run whose record
// cannot be written says so instead of naming a record that is not there.
// And the stores on a file system without hard links (an exFAT image on a
// loop device, where the machine lets the test mount one): creating a note,
// which must not replace one, works there as every other save does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "activity_fixture.hpp"
#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "memory/headless_support.hpp"
#include "peers/model_peer.hpp"

namespace dovize::testing {
namespace {

using memory::testing::Headless;
using memory::testing::json;
using memory::testing::Run;
using memory::testing::write_file_text;
namespace fs = std::filesystem;

bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Puts this process (and the programs it starts) into a mount namespace of
// its own and mounts a tmpfs of `bytes` at `dir`; why not, when it cannot.
std::optional<std::string> mount_private_tmpfs(const fs::path& dir, std::size_t bytes) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  } else {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS): ") + std::strerror(errno);
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return std::string("user namespace maps: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("mounting a tmpfs: ") + std::strerror(errno);
  return std::nullopt;
}

// Fills the file system of `dir` until a write fails with ENOSPC.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(65536, 'f');
  for (std::size_t chunk = block.size(); chunk > 0;) {
    if (::write(fd, block.data(), chunk) < 0) {
      ASSERT_EQ(errno, ENOSPC);
      chunk /= 2;
    }
  }
  ::close(fd);
}

// Every file of the data folder but the logs and the filler, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), data).string();
    // The folder's write lock, made empty by the first writer, holds no data.
    if (rel == kWriteLockName) continue;
    if (rel == "logs" || rel == "filler") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_regular_file() ? memory::testing::read_file_text(it->path()) : std::string("<folder>");
  }
  return out;
}

// Every file as it was, and no new one.
void expect_unchanged(const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& after) {
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << path << " is gone";
      continue;
    }
    EXPECT_TRUE(it->second == bytes) << path << " changed";
  }
  for (const auto& [path, bytes] : after)
    if (!before.count(path)) ADD_FAILURE() << path << " appeared";
}

json skill(const std::string& name) {
  return {{"name", name},
          {"description", "about " + name},
          {"content", "Do " + name},
          {"scope", "voice_assistant"},
          {"enabled", true},
          {"source", "user"}};
}

json wav(std::size_t n) {
  json bytes = json::array();
  const char riff[] = "RIFF";
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(i < 4 ? static_cast<unsigned char>(riff[i]) : 1);
  return bytes;
}

void expect_all(const Run& r, std::size_t count, bool ok) {
  EXPECT_EQ(r.child.exit_code, 0) << r.child.err.substr(0, 4000);
  for (std::size_t i = 1; i <= count; ++i) {
    auto a = r.answer(static_cast<int>(i));
    EXPECT_TRUE(a.contains(ok ? "ok" : "err")) << "command " << i << ": " << a.dump();
  }
}

TEST(FullDisk, EverySaveChangesNothingAndTheRetrySucceeds) {
  Headless h;
  if (auto why = mount_private_tmpfs(h.root() / "config", 4u << 20))
    GTEST_SKIP() << "no private tmpfs for the data folder (" << *why
                 << "); this test needs root or unprivileged user namespaces";
  h.settled();
  auto setup = h.run({{"create_note", {{"title", "Plan"}}},
                      {"save_skill", {{"skill", skill("Old")}, {"originalName", nullptr}}},
                      {"save_core_memory_content", {{"memoryType", "style"}, {"content", "short"}}},
                      {"save_user_dictionary", {{"entries", json::array({{{"id", "1"}, {"term", "k8s"}}})}}},
                      {"save_transcription", {{"text", "first"}, {"audioData", wav(1000)}}},
                      // The start's model warm-up makes the default model's folder a moment after
                      // start; made here, it cannot appear during the full-disk runs below.
                      {"check_model_status", json::object()}});
  expect_all(setup, 6, true);
  auto config = h.run({{"get_config", json::object()}});
  ASSERT_TRUE(config.answer(1).contains("ok"));
  json changed = config.answer(1)["ok"];
  changed["theme"] = changed.value("theme", "") == "dark" ? "light" : "dark";

  // The saves of different stores, the two changes of the skill state apart.
  const std::vector<std::pair<std::string, json>> first = {
      {"save_config", {{"config", changed}}},
      {"save_note_content", {{"id", "Plan"}, {"content", std::string(20000, 'n')}}},
      {"save_core_memory_content", {{"memoryType", "style"}, {"content", std::string(20000, 's')}}},
      {"save_user_dictionary", {{"entries", json::array({{{"id", "2"}, {"term", std::string(5000, 'd')}}})}}},
      {"save_skill", {{"skill", skill("Renamed")}, {"originalName", "Old"}}},
      {"save_transcription", {{"text", std::string(20000, 't')}, {"audioData", wav(200000)}}}};
  const std::vector<std::pair<std::string, json>> second = {
      {"save_skill", {{"skill", skill("newskill")}, {"originalName", nullptr}}},
  };
  const std::vector<std::pair<std::string, json>> third = {
      {"toggle_skill", {{"name", "Renamed"}, {"scope", "voice_assistant"}, {"enabled", false}}}};

  fill(h.data() / "filler");
  const auto before = snapshot(h.data());
  expect_all(h.run(first, "info"), first.size(), false);
  expect_all(h.run(second, "info"), second.size(), false);
  expect_all(h.run(third, "info"), third.size(), false);
  const auto after = snapshot(h.data());
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path << " is gone";
    EXPECT_TRUE(it->second == bytes) << path << " changed";
  }
  for (const auto& [path, bytes] : after) EXPECT_TRUE(before.count(path)) << path << " appeared";

  fs::remove(h.data() / "filler");
  expect_all(h.run(first, "info"), first.size(), true);
  expect_all(h.run(second, "info"), second.size(), true);
  expect_all(h.run(third, "info"), third.size(), true);
  EXPECT_EQ(
      memory::testing::read_file_text(h.data() / "memory/style.md").find(std::string(20000, 's')) != std::string::npos,
      true);
  EXPECT_TRUE(fs::exists(h.data() / "skills/voice_assistant/Renamed/SKILL.md"));
  EXPECT_FALSE(fs::exists(h.data() / "skills/voice_assistant/Old"));
  EXPECT_TRUE(fs::exists(h.data() / "skills/voice_assistant/newskill/SKILL.md"));
  const std::string state = memory::testing::read_file_text(h.data() / "skills/skills-state.json");
  EXPECT_NE(state.find("voice_assistant/Renamed"), std::string::npos) << state;
  std::size_t wavs = 0;
  for (const auto& e : fs::directory_iterator(h.data() / "recordings")) wavs += e.path().extension() == ".wav";
  EXPECT_EQ(wavs, 2u);  // the setup's and the retry's; the failed save left none
  ::umount2((h.root() / "config").c_str(), MNT_DETACH);
}

// An activity episode deleted on a full disk: the answer is the error, and
// every episode, every day log, the deleted episode's events and their
// pictures stay byte for byte; once space is free the same deletion takes
// only that episode and its events.
TEST(FullDisk, AFailedEpisodeDeletionKeepsEveryEpisodeAndItsEvents) {
  Headless h;
  if (auto why = mount_private_tmpfs(h.root() / "config", 4u << 20))
    GTEST_SKIP() << "no private tmpfs for the data folder (" << *why
                 << "); this test needs root or unprivileged user namespaces";
  h.settled();
  const auto seeded = seed_activity(h.data(), 8, 3);
  const SeededEpisode& victim = seeded[10];
  // A deletion runs as a task: the lists are asked by runs of their own.
  const std::vector<std::pair<std::string, json>> remove = {
      {"delete_veziz_avovaz_episode", {{"episodeId", victim.id}}}};
  const std::vector<std::pair<std::string, json>> lists = {{"list_veziz_avovaz_episodes", {{"limit", 0}}},
                                                           {"list_veziz_avovaz_events", {{"limit", 0}}}};
  auto first = h.run(lists, "info");  // and the start's own folders made
  ASSERT_EQ(listed_ids(first.answer(1)).size(), seeded.size());
  fill(h.data() / "filler");
  const auto before = snapshot(h.data());
  auto failed = h.run(remove, "info");
  ASSERT_EQ(failed.child.exit_code, 0) << failed.child.err.substr(0, 4000);
  EXPECT_TRUE(failed.answer(1).contains("err")) << failed.answer(1).dump();
  auto still = h.run(lists, "info");
  EXPECT_EQ(listed_ids(still.answer(1)), listed_ids(first.answer(1)));
  EXPECT_EQ(still.answer(2)["ok"].size(), seeded.size() * 3);
  expect_unchanged(before, snapshot(h.data()));

  fs::remove(h.data() / "filler");
  auto done = h.run(remove, "info");
  ASSERT_TRUE(done.answer(1).contains("ok")) << done.answer(1).dump();
  auto listed = h.run(lists, "info");
  std::vector<std::string> expected;
  for (auto it = seeded.rbegin(); it != seeded.rend(); ++it)
    if (it->id != victim.id) expected.push_back(it->id);
  EXPECT_EQ(listed_ids(listed.answer(1)), expected);
  EXPECT_EQ(listed.answer(2)["ok"].size(), (seeded.size() - 1) * 3);
  const auto after = snapshot(h.data());
  for (const auto& [path, bytes] : before) {
    const bool of_victim = path.ends_with("/" + victim.day + ".jsonl") || path.find("evt-3-1-") != std::string::npos;
    // The day-log indexes describe the logs, the victim's among them; the
    // kept note list is written again once the notes the start made settled.
    if (of_victim || path.ends_with("/day-logs.index") || path == "memory/notes.list.cache") continue;
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path << " is gone";
    EXPECT_TRUE(it->second == bytes) << path << " changed";
  }
  ::umount2((h.root() / "config").c_str(), MNT_DETACH);
}

// A data folder that cannot be written: every activity read answers what the
// folder holds, the episodes of older data included (built, not stored), and
// a change answers its error.
TEST(ReadOnlyDataFolder, ActivityReadsAnswerWhatTheFolderHolds) {
  Headless h;
  if (auto why = mount_private_tmpfs(h.root() / "config", 8u << 20))
    GTEST_SKIP() << "no private tmpfs for the data folder (" << *why
                 << "); this test needs root or unprivileged user namespaces";
  h.settled();
  const auto seeded = seed_activity(h.data(), 8, 3);
  // Older data: captures, and no episode folder yet.
  fs::remove_all(h.data() / "memory/.veziz-avovaz/episodes");
  // Read-only but for the log folder (the program does not start without
  // its log file).
  fs::create_directories(h.data() / "logs");
  ASSERT_EQ(
      ::mount(nullptr, (h.root() / "config").c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
      0)
      << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", (h.data() / "logs").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"), 0)
      << std::strerror(errno);
  const auto before = snapshot(h.data());
  auto r = h.run({{"list_veziz_avovaz_episodes", {{"limit", 0}}},
                  {"get_veziz_avovaz_episode", {{"episodeId", seeded[4].id}}},
                  {"list_veziz_avovaz_events", {{"limit", 5}}},
                  {"list_veziz_avovaz_episodes", {{"limit", 2}}},
                  {"delete_veziz_avovaz_episode", {{"episodeId", seeded[4].id}}}},
                 "info", std::chrono::seconds(60));
  ASSERT_FALSE(r.child.timed_out);
  EXPECT_EQ(r.child.exit_code, 0) << r.child.err.substr(0, 4000);
  std::vector<std::string> expected;
  for (auto it = seeded.rbegin(); it != seeded.rend(); ++it) expected.push_back(it->id);
  EXPECT_EQ(listed_ids(r.answer(1)), expected) << r.answer(1).dump().substr(0, 400);
  ASSERT_TRUE(r.answer(2).contains("ok")) << r.answer(2).dump();
  EXPECT_EQ(r.answer(2)["ok"]["events"].size(), 3u);
  EXPECT_EQ(r.answer(3)["ok"].size(), 5u);
  EXPECT_EQ(listed_ids(r.answer(4)), std::vector<std::string>(expected.begin(), expected.begin() + 2));
  ASSERT_TRUE(r.answer(5).contains("err")) << r.answer(5).dump();
  EXPECT_NE(r.answer(5)["err"].get<std::string>().find("Read-only file system"), std::string::npos);
  expect_unchanged(before, snapshot(h.data()));
  ::umount2((h.data() / "logs").c_str(), MNT_DETACH);
  ::umount2((h.root() / "config").c_str(), MNT_DETACH);
}

TEST(FullDisk, AnAgentRunWhoseRecordCannotBeWrittenSaysSo) {
  Headless h;
  if (auto why = mount_private_tmpfs(h.root() / "config", 4u << 20))
    GTEST_SKIP() << "no private tmpfs for the data folder (" << *why
                 << "); this test needs root or unprivileged user namespaces";
  h.settled();
  ModelPeer peer{ModelDialect::chat_completions};
  peer.script({ModelReply{.body = ModelPeer::chat_plain_answer("hello back")},
               ModelReply{.body = ModelPeer::chat_plain_answer("hello again")}});
  const fs::path request = h.root() / "request.json";
  std::ofstream(request) << nlohmann::json{{"request_text", "hello"},        {"provider", "deepseek"},
                                           {"model", "deepseek-chat"},       {"endpoint", peer.url("/v1")},
                                           {"api_key", "sk-full-disk-test"}, {"tools", "none"}}
                                .dump();
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (h.root() / "config").string()},
                                                                 {"HOME", (h.root() / "home").string()},
                                                                 {"DOVIZE_LOG", "info"},
                                                                 {"NO_COLOR", "1"}};
  auto run = [&] {
    return run_child(DOVIZE_AGENT_PATH, {"run", request.string()}, "", env, std::chrono::seconds(120));
  };

  fill(h.data() / "filler");
  const auto before = snapshot(h.data());
  const auto full = run();
  EXPECT_EQ(full.exit_code, 1) << full.out << full.err;
  EXPECT_NE(full.err.find("the run's record was not written: "), std::string::npos) << full.err;
  EXPECT_EQ(full.out.find("agent_runs/"), std::string::npos) << "a record's path was printed: " << full.out;
  EXPECT_EQ(snapshot(h.data()), before);

  fs::remove(h.data() / "filler");
  const auto free = run();
  ASSERT_EQ(free.exit_code, 0) << free.out << free.err;
  const auto lines = free.out_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(fs::exists(lines.back())) << lines.back();
  ::umount2((h.root() / "config").c_str(), MNT_DETACH);
}

// Runs a command line; its exit status (-1 when it could not run).
int shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An exFAT image of 64 MiB on a loop device, mounted at `dir` in a mount
// namespace of this test alone: by the kernel where it has exFAT, else
// through FUSE (exfat-fuse). Neither has hard links; FUSE has no rename
// that refuses to replace either. The device is let go at the end.
class ExfatMount {
 public:
  ExfatMount(const fs::path& image, const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      why_ = "a loop device needs root";
      return;
    }
    if (shell("command -v mkfs.exfat && command -v losetup") != 0) {
      why_ = "mkfs.exfat or losetup is missing (exfatprogs, mount)";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("a private mount namespace: ") + std::strerror(errno);
      return;
    }
    if (shell("truncate -s 64M '" + image.string() + "' && mkfs.exfat '" + image.string() + "'") != 0) {
      why_ = "making the exFAT image failed";
      return;
    }
    FILE* p = ::popen(("losetup -f --show '" + image.string() + "'").c_str(), "r");
    char line[256] = {};
    if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
      device_ = std::string(line, std::strcspn(line, "\n"));
    if (p != nullptr) ::pclose(p);
    if (device_.empty()) {
      why_ = "no free loop device";
      return;
    }
    const std::string options =
        " -o uid=" + std::to_string(::geteuid()) + ",umask=077 '" + device_ + "' '" + dir.string() + "'";
    if (shell("mount -t exfat" + options) == 0)
      how_ = "the kernel's exFAT";
    else if (shell("mount.exfat-fuse" + options) == 0)
      how_ = "exFAT through FUSE";
    else
      why_ = "mounting the image failed (no exFAT in the kernel, no exfat-fuse)";
  }
  ~ExfatMount() {
    if (!how_.empty()) ::umount2(dir_.c_str(), 0);
    if (!device_.empty()) shell("losetup -d '" + device_ + "'");
  }
  // Why there is no mount, when there is none.
  std::optional<std::string> why_not() const { return how_.empty() ? std::optional(why_) : std::nullopt; }
  const std::string& how() const { return how_; }

 private:
  fs::path dir_;
  std::string device_, how_, why_;
};

TEST(NoHardLinks, NotesAreCreatedAsEverythingElseIsSaved) {
  Headless h;
  ExfatMount exfat(h.root() / "exfat.img", h.root() / "config");
  if (auto why = exfat.why_not()) GTEST_SKIP() << *why;
  SCOPED_TRACE("on " + exfat.how());
  // The file system refuses hard links, as the stores meet it.
  write_file_text(h.root() / "config" / "a", "a");
  ASSERT_NE(::link((h.root() / "config" / "a").c_str(), (h.root() / "config" / "b").c_str()), 0);
  ASSERT_EQ(errno, EPERM);
  fs::remove(h.root() / "config" / "a");
  h.settled();
  // (The commands of one run are carried out side by side: each step its own run.)
  expect_all(h.run({{"create_note", {{"title", "Plan"}}}}, "info"), 1, true);
  expect_all(h.run({{"save_note_content", {{"id", "Plan"}, {"content", "first"}}}}, "info"), 1, true);
  auto r = h.run({{"create_note", {{"title", "Plan"}}},
                  {"save_skill", {{"skill", skill("Kept")}, {"originalName", nullptr}}},
                  {"save_core_memory_content", {{"memoryType", "style"}, {"content", "short"}}}},
                 "info");
  ASSERT_FALSE(r.child.timed_out) << r.child.err.substr(0, 4000);
  expect_all(r, 3, true);
  EXPECT_EQ(r.answer(1)["ok"]["meta"]["id"], "Plan 2") << r.answer(1).dump();
  expect_all(h.run({{"save_skill", {{"skill", skill("Kept")}, {"originalName", "Kept"}}}}, "info"), 1, true);
  const auto taken = h.run({{"save_skill", {{"skill", skill("Kept")}, {"originalName", nullptr}}}}, "info");
  EXPECT_EQ(taken.answer(1).value("err", ""), "Skill 'Kept' already exists in this scope") << taken.answer(1).dump();
  EXPECT_TRUE(fs::exists(h.data() / "skills/voice_assistant/Kept/SKILL.md"));
  EXPECT_EQ(memory::testing::read_file_text(h.knowledge() / "Plan.md"), "first\n");
  EXPECT_TRUE(fs::exists(h.knowledge() / "Plan 2.md"));
  for (const auto& e : fs::directory_iterator(h.knowledge()))
    EXPECT_FALSE(is_atomic_temp_name(e.path().filename().string())) << e.path();
}

}  // namespace
}  // namespace dovize::testing
