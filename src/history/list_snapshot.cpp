#include "history/list_snapshot.hpp"

#include "agent/run_persist.hpp"
#include "core/derived_file.hpp"
#include "core/known_secrets.hpp"

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kSlackBytes = std::uintmax_t{64} << 20;
// A run record's source name, relative to the data folder: "<runs folder>/<run id>.json".
constexpr std::string_view kRunSuffix = ".json";

std::string run_source_name(std::string_view run_id) {
  return std::string(agent::kAgentRunsFolder) + "/" + std::string(run_id) + std::string(kRunSuffix);
}

// The run id of a source name, when it names a run record.
std::optional<std::string> run_of_source(std::string_view name) {
  if (!name.starts_with(agent::kAgentRunsFolder) || !name.ends_with(kRunSuffix)) return std::nullopt;
  name.remove_prefix(agent::kAgentRunsFolder.size());
  if (!name.starts_with('/')) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kRunSuffix.size());
  if (!agent::is_valid_agent_run_id(name)) return std::nullopt;
  return std::string(name);
}

std::vector<derived::Source> sources_of(const fs::path& document, const FileStamp& stamp,
                                        const std::vector<ShownRun>& runs) {
  std::vector<derived::Source> sources;
  sources.reserve(runs.size() + 1);
  sources.push_back({document.filename().string(), stamp});
  for (const auto& run : runs) sources.push_back({run_source_name(run.id), run.stamp});
  return sources;
}

}  // namespace

fs::path list_snapshot_path(const fs::path& document) { return document.parent_path() / kListSnapshotFileName; }

bool shown_runs_unchanged(const fs::path& data_dir, const std::vector<ShownRun>& runs) {
  std::vector<derived::Source> sources;
  sources.reserve(runs.size());
  for (const auto& run : runs) sources.push_back({run_source_name(run.id), run.stamp});
  return derived::sources_unchanged(data_dir, sources);
}

std::optional<ListSnapshot> current_list_snapshot(const fs::path& data_dir, const fs::path& document,
                                                  const FileStamp& stamp) {
  if (!file_stamp_settled(stamp)) return std::nullopt;
  // An answer is shorter than its document with the images' paths of its
  // runs: a file far longer is not one, and is not read.
  const std::uintmax_t most = 2 * static_cast<std::uintmax_t>(stamp.size) + kSlackBytes;
  auto kept = derived::read_derived_file(list_snapshot_path(document), list_snapshot_form(), data_dir, most);
  if (!kept || kept->sources.empty() || kept->sources.front().name != document.filename().string() ||
      kept->sources.front().stamp != stamp)
    return std::nullopt;
  ListSnapshot snapshot;
  snapshot.document = stamp;
  for (std::size_t i = 1; i < kept->sources.size(); ++i) {
    auto run = run_of_source(kept->sources[i].name);
    if (!run) return std::nullopt;
    snapshot.runs.push_back({std::move(*run), kept->sources[i].stamp});
  }
  snapshot.answer = std::make_shared<const std::string>(std::move(kept->body));
  return snapshot;
}

void write_list_snapshot(const fs::path& document, const ListSnapshot& snapshot) {
  if (!snapshot.answer) return;
  // A key the process knows never goes to disk here: records copied as they
  // stood before it was known, and not masked since, keep their answer off
  // the disk.
  if (secrets::contains_known_secret(*snapshot.answer)) return;
  const std::string_view body[] = {*snapshot.answer};
  (void)derived::write_derived_file(list_snapshot_path(document), list_snapshot_form(),
                                    sources_of(document, snapshot.document, snapshot.runs), body);
}

void write_list_snapshot_later(const fs::path& document, ListSnapshot snapshot, std::chrono::milliseconds delay) {
  derived::LaterWriter::schedule(list_snapshot_path(document), delay, [document, snapshot = std::move(snapshot)] {
    write_list_snapshot(document, snapshot);
  });
}

void drop_list_snapshot(const fs::path& document) { derived::LaterWriter::drop(list_snapshot_path(document)); }

void flush_list_snapshot_writes() { derived::LaterWriter::flush(); }

}  // namespace dovize::history
