// The choice of the source that answers a day log's read, against the table
// its header writes: every combination of what is kept, the index entry and
// the lines wanted matches exactly one row, and the choice is that row's.
#include "veziz_avovaz/day_log_source.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dovize::veziz_avovaz {
namespace {

using Kept = KeptLogState;
using Entry = IndexEntryState;
using Source = DayLogSource;

// One row of the header's table; none where the row takes any value.
struct Row {
  Kept kept;
  std::optional<bool> in_index;
  std::optional<Entry> entry;
  std::optional<bool> lines;
  Source source;
};

const Row kTable[] = {
    {Kept::stands, false, std::nullopt, std::nullopt, Source::kept_log},
    {Kept::stands, true, std::nullopt, false, Source::kept_log},
    {Kept::stands, true, std::nullopt, true, Source::index_lines},
    {Kept::stale, std::nullopt, std::nullopt, std::nullopt, Source::grown_log},
    {Kept::none, std::nullopt, Entry::describes, false, Source::pending_entry},
    {Kept::none, std::nullopt, Entry::describes, true, Source::index_lines},
    {Kept::none, std::nullopt, Entry::older, std::nullopt, Source::grown_log},
    {Kept::none, std::nullopt, Entry::none, std::nullopt, Source::whole_log},
};

template <class T>
bool matches(const std::optional<T>& cell, T value) {
  return !cell || *cell == value;
}

TEST(DayLogSource, EveryCaseIsOneRowOfTheTable) {
  for (const Kept kept : {Kept::none, Kept::stands, Kept::stale})
    for (const bool in_index : {false, true})
      for (const Entry entry : {Entry::none, Entry::describes, Entry::older})
        for (const bool lines : {false, true}) {
          const DayLogFacts facts{kept, in_index, entry, lines};
          SCOPED_TRACE("kept " + std::to_string(static_cast<int>(kept)) + ", in index " + std::to_string(in_index) +
                       ", entry " + std::to_string(static_cast<int>(entry)) + ", lines " + std::to_string(lines));
          const Row* row = nullptr;
          int rows = 0;
          for (const Row& r : kTable)
            if (r.kept == kept && matches(r.in_index, in_index) && matches(r.entry, entry) && matches(r.lines, lines)) {
              row = &r;
              ++rows;
            }
          ASSERT_EQ(rows, 1);
          EXPECT_EQ(day_log_source(facts), row->source);
        }
}

}  // namespace
}  // namespace dovize::veziz_avovaz
