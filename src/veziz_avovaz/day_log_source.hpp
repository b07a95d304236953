// Which source answers a read of one activity day log (of events or of
// episodes). The kept day logs (kept_day_logs.hpp) keep each day log as last
// read; a launch that kept nothing yet may take a log from the day-log index
// (day_log_index.hpp) as far as the index describes it. The choice is made
// here alone, from what the read finds before it reads any of the log's
// bytes: the log kept, the index entry and the stamps. Each source is then
// one small step of the kept day logs.
//
//   kept log            | entry     | lines wanted | source
//   --------------------|-----------|--------------|----------------
//   stands, lines read  |  (not     |   any        | kept_log
//   stands, lines in    |  looked   |   no         | kept_log
//     the index         |  at)      |   yes        | index_lines
//   stale               |           |   any        | grown_log
//   none                | describes |   no         | pending_entry
//   none                | describes |   yes        | index_lines
//   none                | older     |   any        | grown_log
//   none                | none      |   any        | whole_log
//
// "stands": the kept log's stamp is the file's and was settled when taken;
// "stale": kept under another stamp. An entry "describes" the file when its
// stamp is the file's (links not followed) and settled; it is "older" when
// it is of another version of the file, which may be this one grown.
//
// A step that cannot answer says what it learnt, and the choice is asked
// again: index lines the index does not hold as its head says drop the kept
// log (and the entry is never taken again for that stamp), so the next
// choice sees no kept log; a grown log whose first bytes are no longer those
// read before is answered by the whole log from the same bytes.
//
// Reads given a budget (core/read_budget.hpp) refuse outside the choice:
// opening the index to find the entry, and a whole log to parse, refuse;
// every other source is at hand.
#pragma once

namespace dovize::veziz_avovaz {

enum class KeptLogState { none, stands, stale };
enum class IndexEntryState { none, describes, older };

struct DayLogFacts {
  KeptLogState kept = KeptLogState::none;
  bool kept_lines_in_index = false;               // a kept log taken from the index, its lines not read yet
  IndexEntryState entry = IndexEntryState::none;  // looked at only without a kept log
  bool lines_wanted = true;
};

enum class DayLogSource {
  kept_log,       // the kept log answers as it is
  pending_entry,  // the index entry is kept as the log, its lines left in the index
  index_lines,    // the log's lines are read from the index (its entry kept first when none is)
  grown_log,      // the file is read, and only the lines after the bytes read before are parsed
  whole_log,      // the file is read and parsed whole
};

DayLogSource day_log_source(const DayLogFacts& facts);

}  // namespace dovize::veziz_avovaz
