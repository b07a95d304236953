// The release manifest of the download host ("<host>/linux/<channel>.json"):
// {"version", "pub_date", "notes", "url", "signature"}, where `signature`
// is the text of the package's minisign signature file; and the release as
// the page sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/release.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

namespace dovize::updater {

const json::Record<UpdateManifest>& describe_json(json::Tag<UpdateManifest>);

// An RFC 3339 date and time written again in its canonical form: the
// fraction only when it is not zero (no trailing zeros), "Z" for a zero
// offset; nothing when the text is not such a date.
std::optional<std::string> format_update_date(std::string_view text);

// {"version", "date", "body"}: the date through format_update_date, the
// notes as given; absent values are null.
nlohmann::ordered_json update_info_json(const UpdateManifest& manifest);

// "<host>/linux/<channel>.json"; https only.
Result<std::string> manifest_url(std::string_view download_host, std::string_view channel);

}  // namespace dovize::updater
