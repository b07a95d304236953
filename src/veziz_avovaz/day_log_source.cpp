/*
 * Decides from the given facts alone and opens no file: a kept log settles the answer by itself,
 * the index entry counts only when no log is kept, and whole_log is what remains without either.
 */
#include "veziz_avovaz/day_log_source.hpp"

namespace dovize::veziz_avovaz {

DayLogSource day_log_source(const DayLogFacts& facts) {
  switch (facts.kept) {
    case KeptLogState::stands:
      return facts.kept_lines_in_index && facts.lines_wanted ? DayLogSource::index_lines : DayLogSource::kept_log;
    case KeptLogState::stale:
      return DayLogSource::grown_log;
    case KeptLogState::none:
      break;
  }
  switch (facts.entry) {
    case IndexEntryState::describes:
      return facts.lines_wanted ? DayLogSource::index_lines : DayLogSource::pending_entry;
    case IndexEntryState::older:
      return DayLogSource::grown_log;
    case IndexEntryState::none:
      break;
  }
  return DayLogSource::whole_log;
}

}  // namespace dovize::veziz_avovaz
