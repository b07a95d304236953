#include "config/install_record.hpp"

#include "core/uuid.hpp"

#include <mutex>

#include <climits>
#include <ctime>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace dovize::config {
namespace fs = std::filesystem;

const json::Record<InstallRecord>& describe_json(json::Tag<InstallRecord>) {
  static const json::Record<InstallRecord> record{
      "InstallRecord", json::field("user_id", &InstallRecord::user_id),
      json::field("created_date", &InstallRecord::created_date, json::kWriteIfPresent)};
  return record;
}

Result<fs::path> app_state_path() {
  auto dir = config_dir();
  if (!dir.ok()) return config_dir_error(dir.error());
  return *dir / "app_state.json";
}

std::string new_uuid_v4() { return dovize::new_uuid_v4(); }

namespace {

std::string today(const Clock& clock) { return local_date_text(clock.unix_millis(), clock); }

// The metadata can be read: the record counts as present.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

Result<InstallRecord> read_record(const fs::path& path) {
  DOVIZE_TRY_ASSIGN(auto text, read_utf8_file(path));
  return json::from_text<InstallRecord>(text);
}

}  // namespace

std::optional<std::string> get_or_create_user_id(const Clock& clock) {
  // Two first calls at once (the pages ask from several windows) must not
  // make two identifiers: the check and the creation go together.
  static std::mutex creating;
  std::lock_guard lock(creating);
  auto fail = [](const std::string& text) {
    log::debug("Failed to get/create user_id: {}", text);
    return std::nullopt;
  };
  auto path = app_state_path();
  if (!path.ok()) return fail(path.error());
  // Another process on the data folder (another session on a shared home)
  // finds the record this one makes, never makes one of its own beside it.
  auto folder = hold_data_folder(path->parent_path());
  if (!folder.ok()) return fail(folder.error());
  if (metadata_readable(*path)) {
    auto record = read_record(*path);
    if (!record.ok()) return fail(record.error());
    return record->user_id;
  }
  InstallRecord record{new_uuid_v4(), today(clock)};
  if (path->has_parent_path()) {
    auto made = create_private_dir(path->parent_path());
    if (!made.ok()) return fail(made.error());
  }
  // Written whole or not at all: a half-written record would stay damaged.
  auto written = write_file_atomic(*path, json::to_text(record, json::Style::kPretty));
  if (!written.ok()) return fail(written.error());
  log::debug("Created new user_id: {}", record.user_id);
  return record.user_id;
}

bool is_new_user(const Clock& clock) {
  auto path = app_state_path();
  if (!path.ok()) {
    log::debug("Failed to check is_new_user: {}", path.error());
    return false;
  }
  if (!metadata_readable(*path)) return true;
  auto record = read_record(*path);
  if (!record.ok()) {
    log::debug("Failed to check is_new_user: {}", record.error());
    return false;
  }
  if (!record->created_date) return false;
  return *record->created_date == today(clock);
}

}  // namespace dovize::config
