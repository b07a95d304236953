#include "veziz_avovaz/episodes/stored_episode.hpp"

namespace dovize::veziz_avovaz {

const json::Record<StoredEpisode>& describe_json(json::Tag<StoredEpisode>) {
  using E = StoredEpisode;
  // The array form may stop after `status`.
  static const json::Record<E> record{
      "StoredEpisode",
      json::field("id", &E::id),
      json::field("activity_key", &E::activity_key),
      json::field("app", &E::app),
      json::field("start_ms", &E::start_ms),
      json::field("end_ms", &E::end_ms),
      json::field("event_ids", &E::event_ids),
      json::field("status", &E::status),
      json::field("closed_reason", &E::closed_reason, json::kOrDefault, json::kWriteIfPresent),
      json::field("run_id", &E::run_id, json::kOrDefault, json::kWriteIfPresent),
      json::field("summary_uri", &E::summary_uri, json::kOrDefault, json::kWriteIfPresent)};
  return record;
}

}  // namespace dovize::veziz_avovaz
