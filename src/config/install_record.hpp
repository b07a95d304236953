// The install record `app_state.json`: an anonymous identifier of this
// installation and the local date it was created. Written once, on first
// use, and never rewritten; a damaged file is left as it is.
#pragma once

#include "core/local_date.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

namespace dovize::config {

struct InstallRecord {
  std::string user_id;
  std::optional<std::string> created_date;  // "%Y-%m-%d", local time
  bool operator==(const InstallRecord&) const = default;
};

const json::Record<InstallRecord>& describe_json(json::Tag<InstallRecord>);

// `app_state.json` in the data folder; "Failed to get config directory: {}".
Result<std::filesystem::path> app_state_path();

// The installation's identifier, created (with today's local date) when the
// record does not exist yet. Nothing when the record cannot be read or made.
std::optional<std::string> get_or_create_user_id(const Clock& clock = SystemClock::instance());
// True before the record exists and on the local day it was created.
bool is_new_user(const Clock& clock = SystemClock::instance());

// The local calendar date of a Unix time in milliseconds, "%Y-%m-%d"; a
// time outside the calendar gives today's date.
using dovize::local_date_text;

// A random (version 4) UUID, 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace dovize::config
