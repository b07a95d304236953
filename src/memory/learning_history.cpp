/*
 * Keeps an append-only record of what was learned, one JSON object a line, in a separate file for
 * the user, for the dictionary and for each knowledge title's file stem. A caller's target name
 * becomes a LearningHistoryTarget, from which learning_history_path picks the file that appending,
 * reading and moving share. Writers take the hold on the data folder before they touch a history
 * file, while reading takes none. Records sit oldest first on disk and are returned newest first.
 */
#include "memory/learning_history.hpp"

#include "core/atomic_file.hpp"
#include "core/beneath.hpp"
#include "core/json_lines.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace dovize::memory {

namespace {

// The text takes 20 characters, so it fits the buffer with its terminator.
std::string utc_now_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Keeps a message from naming the failed step twice, since callers put their own prefix before it.
// Text without the prefix comes back unchanged.
std::string without_private_prefix(std::string text) {
  constexpr std::string_view kPrefix = "Failed to create private directory: ";
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

// One record of a line: an object with the three string fields, each once.
std::optional<LearningHistoryRecord> parse_record(std::string_view line) {
  // Repeated keys are found by parsing into an ordered object with a
  // callback that refuses a second occurrence.
  bool repeated = false;
  std::vector<std::string> seen;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 is the keys of the outermost object, so equal names inside nested values do not
    // count. A line such as {"at":"x","at":"y"} sets `repeated` and is refused, where the parser
    // alone would keep one value silently.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      const std::string key = parsed.get<std::string>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = true;
      seen.push_back(key);
    }
    return true;
  };
  // The last argument turns exceptions off: bad JSON gives a discarded value, tested next.
  auto j = nlohmann::json::parse(line.begin(), line.end(), cb, false);
  if (j.is_discarded() || repeated || !j.is_object()) return std::nullopt;
  // Other keys are allowed but do not reach the record.
  for (const char* key : {"at", "summary", "episode_id"})
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return LearningHistoryRecord{j["at"].get<std::string>(), j["summary"].get<std::string>(),
                               j["episode_id"].get<std::string>()};
}

// dump() without an indent escapes line breaks inside strings, so a summary of two lines still
// fills exactly one line of the file.
std::string record_line(const LearningHistoryRecord& r) {
  nlohmann::ordered_json j;
  j["at"] = r.at;
  j["summary"] = r.summary;
  j["episode_id"] = r.episode_id;
  return j.dump();
}

}  // namespace

fs::path learning_history_path(const fs::path& data_folder, const LearningHistoryTarget& target) {
  const fs::path base = data_folder / "memory" / ".learning";
  switch (target.kind) {
    case LearningHistoryTarget::Kind::me:
      return base / "me.jsonl";
    case LearningHistoryTarget::Kind::dictionary:
      return base / "dictionary.jsonl";
    case LearningHistoryTarget::Kind::knowledge:
      break;
  }
  // Titles that give the same stem share one history; the stem "x" gives
  // memory/.learning/knowledge/x.jsonl.
  return base / "knowledge" / (note_title_to_file_stem(target.title) + ".jsonl");
}

Result<LearningHistoryRecord> append_learning_history(const fs::path& data_folder, const LearningHistoryTarget& target,
                                                      std::string_view summary, std::string_view episode_id) {
  const std::string_view s = unicode::trim(summary);
  if (s.empty()) return err("写入历史摘要不能为空");
  const std::string_view e = unicode::trim(episode_id);
  if (e.empty()) return err("写入历史 episode_id 不能为空");
  // The trimmed texts are copied here, so the record returned is the one written.
  LearningHistoryRecord record{utc_now_seconds(), std::string(s), std::string(e)};
  const fs::path path = learning_history_path(data_folder, target);
  if (auto st = create_private_dir_in_store(path.parent_path(), data_folder); !st)
    return err("创建写入历史目录失败: " + without_private_prefix(st.error()));
  // Appends of two processes on the folder (on a network home, where they
  // are not made at the file's end as one) come one after the other.
  DOVIZE_TRY_ASSIGN(auto folder, hold_store_data_folder(data_folder));
  if (auto failure = append_line_beneath(write_root_of(path, data_folder), path, record_line(record)))
    return err((failure->opening ? "打开写入历史文件失败: " : "写入历史文件失败: ") + failure->detail);
  return record;
}

Result<std::vector<LearningHistoryRecord>> read_learning_history(const fs::path& data_folder,
                                                                 const LearningHistoryTarget& target) {
  const fs::path path = learning_history_path(data_folder, target);
  // No file means nothing was recorded yet, which is an empty history and not an error.
  if (!exists_follow(path)) return std::vector<LearningHistoryRecord>{};
  // Each line is checked on its own: a last line cut inside a character by
  // a torn append costs that line only.
  auto text = read_file(path);
  if (!text.ok()) return err("读取写入历史失败: " + text.error());
  std::vector<LearningHistoryRecord> out;
  read_json_lines(
      *text,
      [](std::string_view line) -> Result<LearningHistoryRecord> {
        if (auto r = parse_record(unicode::trim(line))) return std::move(*r);
        return err("malformed");
      },
      [&](LearningHistoryRecord r) { out.push_back(std::move(r)); },
      [](size_t, std::string_view) { log::warn("[Memory] Skipped malformed learning history record"); });
  // The order comes from the position in the file; `at` is not compared.
  std::reverse(out.begin(), out.end());
  return out;
}

// Renames the old history when the new title has none, else appends it to the new title's file and
// removes the old one. A missing old history counts as success.
Status move_knowledge_learning_history(const fs::path& data_folder, std::string_view old_title,
                                       std::string_view new_title) {
  using Kind = LearningHistoryTarget::Kind;
  const fs::path old_path = learning_history_path(data_folder, {Kind::knowledge, std::string(old_title)});
  if (!exists_follow(old_path)) return ok_status();
  const fs::path new_path = learning_history_path(data_folder, {Kind::knowledge, std::string(new_title)});
  // Held until return. Without it, an append to the old title between reading that file and
  // removing it would be lost.
  DOVIZE_TRY_ASSIGN(auto held, hold_store_data_folder(data_folder));
  if (auto st = create_private_dir_in_store(new_path.parent_path(), data_folder); !st)
    return err("创建写入历史目录失败: " + without_private_prefix(st.error()));
  if (!exists_follow(new_path)) {
    if (!rename_in_store(old_path, new_path, 0, data_folder)) return err("迁移写入历史失败: " + last_os_error_text());
    return ok_status();
  }
  // Merged records go after those already there: with A, B in the new file and C, D in the old,
  // reading gives D, C, B, A.
  auto old_text = read_file(old_path);
  if (!old_text.ok()) return err("读取旧写入历史失败: " + old_text.error());
  BeneathParent folder;
  if (const int e = open_parent_beneath(write_root_of(new_path, data_folder), new_path, folder))
    return err("打开写入历史文件失败: " + os_error_text(e));
  // Opened relative to the folder just opened, without O_CREAT because the file was found above;
  // O_NOFOLLOW refuses a symbolic link as the last component.
  const int fd = ::openat(folder.dir.get(), folder.name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err("打开写入历史文件失败: " + last_os_error_text());
  if (!unicode::is_blank(*old_text)) {
    std::string chunk;
    // Ends a last line that a torn append left open, so the first moved record does not run into
    // it.
    if (::lseek(fd, 0, SEEK_END) > 0) chunk += '\n';
    chunk += unicode::trim_end(*old_text);
    chunk += '\n';
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    // write() may take only part of the chunk: of 100 bytes with 60 taken, the next round writes
    // the other 40.
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The text is taken before close(), which may change errno.
        std::string text = last_os_error_text();
        ::close(fd);
        return err("写入历史文件失败: " + text);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // Comes last, so a failure in an earlier step leaves the old file in place. A blank old file is
  // removed too, with nothing appended.
  if (!remove_file_in_store(old_path, data_folder)) return err("删除旧写入历史失败: " + last_os_error_text());
  return ok_status();
}

nlohmann::ordered_json learning_history_json(const std::vector<LearningHistoryRecord>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Goes through record_line so that the fields and their order match the stored form.
  for (const auto& r : records) out.push_back(nlohmann::ordered_json::parse(record_line(r)));
  return out;
}

// Names match exactly, case included. `title` counts only for "knowledge", where one that is
// absent or blank is an error.
Result<LearningHistoryTarget> learning_history_target(std::string_view target,
                                                      const std::optional<std::string>& title) {
  using Kind = LearningHistoryTarget::Kind;
  if (target == "dictionary") return LearningHistoryTarget{Kind::dictionary, {}};
  if (target == "me") return LearningHistoryTarget{Kind::me, {}};
  if (target == "knowledge") {
    const std::string_view t = title ? unicode::trim(*title) : std::string_view();
    if (t.empty()) return err("Knowledge write history is missing a name");
    return LearningHistoryTarget{Kind::knowledge, std::string(t)};
  }
  return err("Unknown memory write history type");
}

}  // namespace dovize::memory
