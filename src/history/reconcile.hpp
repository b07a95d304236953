// Start-up repair of what a crash left behind: records still "processing",
// output-history folders that no record owns, and the files of records
// whose removal ended before the files went. Run once per start, before the
// input monitors, in this order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace dovize::history {

// Voice-assistant records in "processing" become errors with the text-only
// output summary. The number changed.
Result<std::size_t> reconcile_stale_voice_assistant_records();
// Voice-input records in "processing" become "empty" (retryable); one that
// waited for its recognition (kRecognitionInterrupted) becomes an "error"
// with that reason and one that waited for its delivery keeps its text as
// not delivered.
Result<std::size_t> reconcile_stale_voice_input_records();
// prune_output_history against the records (none without a document).
Result<std::size_t> reconcile_output_history();

// Removes the WAVs of `recordings` that no record names and that were last
// changed before a moment ago, when the document was read whole and no
// damaged document is kept aside beside it. The number removed.
Result<std::size_t> reconcile_recordings();

// Removes the screenshots and run records listed by a delete or clear that
// ended before they were gone (history/record_files.hpp) and that no record
// of the document, read whole, names; nothing while a damaged document is
// kept aside. The number removed.
Result<std::size_t> reconcile_record_files();

// What the start-up repairs leave in memory of the history they read.
//  - keep_for_list: the records, for a launch that lists the history next
//    (its main window shows at once).
//  - let_go: nothing, for a start that may stay hidden: a document without
//    its index is read for one in pieces rather than whole, and records a
//    repair with work to do had to read are let go once the repairs are done.
enum class RecordsAfterRepairs { keep_for_list, let_go };

// Told of a repair that failed, with its place (0, 1, 2) in the order.
using RepairFailed = std::function<void(std::size_t step, const std::string& error)>;

// The three repairs above, in their order, on a thread of their own, after
// the take files are folded and the removals that waited for the data
// folder are done (history/kept_takes.hpp). A start that finds the folder
// held by another program does not wait for it: the take files become this
// run's kept takes (settled as the repairs settle them, shown by the list)
// and the repairs run on the kept takes' thread once the folder frees,
// settling only the records "processing" at the start. It holds
// the history's lock and its kept records from before this returns until the
// repairs are done, so every read and change of the history (a new take's
// record included) comes after them, as when they run before anything else.
// A repair that fails is handed to `failed`. Then reconcile_recordings (as
// of the thread's start) and reconcile_record_files, which log their own
// failures. Either way the index of a document without one is written for
// the next start. Throws std::system_error when no thread can be started.
std::thread start_startup_repairs(RecordsAfterRepairs after, RepairFailed failed);
// The same on the calling thread, for a start that cannot start one.
void run_startup_repairs(RecordsAfterRepairs after, const RepairFailed& failed);

}  // namespace dovize::history
