// Another program writing `transcriptions.json` while the first save of a
// launch copies the records it did not read: rewriting it in place (as `cp
// backup transcriptions.json` does) or putting a new file there by rename, at
// a random moment of the save. The document always parses, and the other
// program's version is never lost without a word: it is the document, or
// the save was made on it; a save that found it changed (or read it half
// written) fails and leaves it as the other program wrote it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "memory/headless_support.hpp"

namespace dovize::testing {
namespace {

using memory::testing::answer_to;
using memory::testing::answered;
using memory::testing::Headless;
using memory::testing::json;
using memory::testing::read_file_text;
using memory::testing::request;
using memory::testing::wav_bytes;
using memory::testing::write_file_text;
namespace fs = std::filesystem;

// A long history in the writer's own layout, made of the one record a save
// wrote: its records' texts "rec-00000" on.
std::string long_history(const std::string& one, int records) {
  const std::size_t head_end = one.find("\n    {") + 5;
  const std::size_t tail = one.rfind("\n  ]\n}");
  const std::string record = one.substr(head_end, tail - head_end);
  const std::size_t text_at = record.find("\"text\": \"") + 9;
  const std::size_t text_end = record.find('"', text_at);
  const std::size_t id_at = record.find("\"id\": \"") + 7;
  std::string out = one.substr(0, head_end);
  char digits[16];
  for (int i = 0; i < records; ++i) {
    std::snprintf(digits, sizeof digits, "%05d", i);
    std::string r = record;
    r.replace(text_at, text_end - text_at, std::string("rec-") + digits);
    r.replace(id_at + 31, 5, digits);  // the id's last characters
    if (i > 0) out += ",\n    ";
    out += r;
  }
  return out + one.substr(tail);
}

// The document with its last record's text set to `text`.
std::string with_last_text(std::string doc, const std::string& text) {
  const std::size_t at = doc.rfind("\"text\": \"") + 9;
  doc.replace(at, doc.find('"', at) - at, text);
  return doc;
}

void pause_us(long us) {
  const timespec t{us / 1000000, (us % 1000000) * 1000};
  ::nanosleep(&t, nullptr);
}

enum class Way { in_place, by_rename };

// The other program, a process of its own: after `delay_us`, `bytes` put at
// `path` the given way. Only system calls once forked.
pid_t other_writer(const fs::path& path, const std::string& bytes, Way way, long delay_us) {
  const std::string target = path.string();
  const std::string temp = (path.parent_path() / "other-program.tmp").string();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  pause_us(delay_us);
  const int fd = ::open(way == Way::in_place ? target.c_str() : temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) ::_exit(2);
  // In pieces with pauses, as a copy of a long file goes.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, bytes.size() - at);
    if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) ::_exit(3);
    if (way == Way::in_place) pause_us(100);
  }
  ::fsync(fd);
  ::close(fd);
  if (way == Way::by_rename && ::rename(temp.c_str(), target.c_str()) != 0) ::_exit(4);
  ::_exit(0);
}

TEST(OtherWriter, TheFirstSaveOfALaunchNeitherTearsNorOverwritesAnotherProgramsHistory) {
  Headless h;
  h.settled();
  auto one = h.run({{"save_transcription", {{"text", "seed"}, {"audioData", wav_bytes(2000)}}}}, "info");
  ASSERT_TRUE(one.answer(1).contains("ok")) << one.answer(1).dump();
  const fs::path doc = h.data() / "transcriptions.json";
  write_file_text(doc, long_history(read_file_text(doc), 20000));
  std::mt19937 rng(84);
  int saved = 0, refused = 0;
  constexpr int kTrials = 16;
  for (int trial = 0; trial < kTrials; ++trial) {
    const Way way = trial % 2 == 0 ? Way::in_place : Way::by_rename;
    SCOPED_TRACE(std::string(way == Way::in_place ? "in place" : "by rename") + ", trial " + std::to_string(trial));
    // A launch that lists the history first leaves its index, so that the
    // next launch's first save copies the records it does not read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto listed = h.run({{"get_transcriptions", json::object()}}, "info");
    ASSERT_TRUE(listed.answer(1).contains("ok")) << listed.answer(1).dump().substr(0, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const std::string marker = "other-" + std::to_string(trial);
    const std::string theirs = with_last_text(read_file_text(doc), marker);
    BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, h.env("info"));
    ASSERT_TRUE(app.started());
    // Started: a first answer that does not touch the history.
    app.write_input(request(1, "list_notes", json::object()));
    ASSERT_TRUE(answered(app, 1));
    const pid_t other = other_writer(doc, theirs, way, std::uniform_int_distribution<long>(0, 40000)(rng));
    ASSERT_GT(other, 0);
    const std::string ours = "ours-" + std::to_string(trial);
    app.write_input(request(2, "save_transcription", {{"text", ours}, {"audioData", wav_bytes(2000)}}));
    ASSERT_TRUE(answered(app, 2));
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    app.close_input();
    ASSERT_EQ(app.wait_exit(), std::optional<int>(0)) << app.err().substr(0, 4000);

    const std::string now = read_file_text(doc);
    ASSERT_TRUE(json::accept(now)) << "the document does not parse";
    EXPECT_NE(now.find("\"" + marker + "\""), std::string::npos) << "the other program's version is lost";
    const json answer = answer_to(app.out(), 2);
    if (answer.contains("ok")) {
      ++saved;
    } else {
      // Found changed, or read while the other program was half-way through.
      ++refused;
      const std::string why = answer.dump();
      EXPECT_TRUE(why.find("the history changed on disk while it was being saved") != std::string::npos ||
                  why.find("Failed to parse transcriptions") != std::string::npos)
          << why;
      EXPECT_TRUE(now == theirs) << "a refused save changed the document";
    }
  }
  std::cout << saved << " saves made, " << refused << " refused as a changed document\n";
}

}  // namespace
}  // namespace dovize::testing
