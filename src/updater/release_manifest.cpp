/*
 * Maps the manifest's JSON fields onto UpdateManifest and turns a release into the object given to
 * the page. format_update_date() is the strict step in between: update_info_json() shows its
 * refusal as a null date, so an unreadable date does not hide the release. manifest_url() stands
 * apart and forms the address a manifest is fetched from.
 */
#include "updater/release_manifest.hpp"

#include <cctype>
#include <cstdio>

namespace dovize::updater {

namespace {

// Returns false when the n characters would run past the end, so short texts may be probed. On
// failure `out` can be unset or hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

const json::Record<UpdateManifest>& describe_json(json::Tag<UpdateManifest>) {
  static const json::Record<UpdateManifest> record{"UpdateManifest",
                                                   json::field("version", &UpdateManifest::version),
                                                   json::field("pub_date", &UpdateManifest::pub_date),
                                                   json::field("notes", &UpdateManifest::notes),
                                                   json::field("url", &UpdateManifest::url),
                                                   json::field("signature", &UpdateManifest::signature)};
  return record;
}

std::optional<std::string> format_update_date(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test has to come before the direct indexing, which reaches s[16]; digits() checks its
  // own bounds and may go first.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // Second 60 passes because RFC 3339 allows leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    // A point needs one to nine digits after it. Then ".500" becomes ".5", while ".000" becomes
    // empty and loses its point as well.
    if (at == start || at - start > 9) return std::nullopt;
    fraction = std::string(s.substr(start, at - start));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  std::string offset;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    offset = "Z";
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // In "+02:00" the hours start at at + 1, the colon is at at + 3 and the minutes start at at +
    // 4, six characters in all. Both "+00:00" and "-00:00" come out as "Z".
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", s[at], oh, om);
    offset = (oh == 0 && om == 0) ? "Z" : buf;
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole date invalid.
  if (at != s.size()) return std::nullopt;
  char head[32];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out = head;
  if (!fraction.empty()) out += "." + fraction;
  return out + offset;
}

nlohmann::ordered_json update_info_json(const UpdateManifest& manifest) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = manifest.version;
  auto date = manifest.pub_date ? format_update_date(*manifest.pub_date) : std::nullopt;
  j["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
  j["body"] = manifest.notes ? nlohmann::ordered_json(*manifest.notes) : nlohmann::ordered_json(nullptr);
  return j;
}

Result<std::string> manifest_url(std::string_view download_host, std::string_view channel) {
  // substr() shortens itself for a host under eight characters, so an empty host ends in this
  // error too. The comparison is case-sensitive.
  if (download_host.substr(0, 8) != "https://") return err("the update address is not https");
  return std::string(download_host) + "/linux/" + std::string(channel) + ".json";
}

}  // namespace dovize::updater
