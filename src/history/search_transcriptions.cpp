/*
 * Searches the voice history by keyword and UTC date range and offers this to the agent as a tool.
 * The tool turns JSON arguments into a TranscriptionSearch and loads the history on a blocking
 * pool. The records pass a SearchFilter, and search_answer sorts, cuts and formats what is left.
 * Records are handled as pointers into the loaded store, so the answer is built while that store
 * is still alive. Arguments of a wrong type and unreadable dates are ignored rather than reported.
 */
#include "history/search_transcriptions.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/tools/plan.hpp"
#include "core/blocking_pool.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "history/kept_takes.hpp"

namespace dovize::history {

namespace {

using agent::Tool;
using agent::ToolContext;
using agent::ToolDefinition;
using agent::ToolResult;
using agent::truncate_str;
using nlohmann::json;

constexpr std::size_t kPreviewRecords = 3;
// Handed to truncate_str for each preview line; the full output shows the texts uncut.
constexpr std::size_t kPreviewBytes = 40;

// Digits with an optional leading "+".
template <class T>
std::optional<T> date_part(std::string_view text) {
  // from_chars accepts no leading plus, so it is taken off first; a lone "+" is then empty and
  // gives no value.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for T ends here: "99999999999" does not fit a 32-bit year and gives no
  // value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of a year. For 2024-03-01 the year stays 2024, for 2024-02-29 it becomes 2023.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and a year of era of 399, never a negative one.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts in March: 1 March is 0 and 1 April is (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years and 719468 the distance from 0000-03-01 to
  // 1970-01-01. For 2024-03-01: 5 * 146097 + 8766 - 719468 = 19783.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, as it indexes the table with m - 1.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// "%Y-%m-%d %H:%M" in UTC, or the plain seconds outside the calendar's range.
std::string utc_minute_text(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[64];
  if (::gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm) == 0)
    return std::to_string(seconds);
  return text;
}

}  // namespace

TranscriptionSearch read_transcription_search(const json& arguments) {
  TranscriptionSearch search;
  if (!arguments.is_object()) return search;
  if (auto it = arguments.find("query"); it != arguments.end() && it->is_string())
    search.query = it->get<std::string>();
  // A whole number without sign, as parsed or as built in memory.
  if (auto it = arguments.find("limit");
      it != arguments.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
    search.limit = it->get<std::uint64_t>();
  if (auto it = arguments.find("date_from"); it != arguments.end() && it->is_string())
    search.date_from = it->get<std::string>();
  if (auto it = arguments.find("date_to"); it != arguments.end() && it->is_string())
    search.date_to = it->get<std::string>();
  return search;
}

// Both bounds are inclusive and lie in UTC. "2024-03-01" gives 1709251200 as a start and
// 1709337599, the last second of that day, as an end.
std::optional<std::int64_t> parse_date_bound(std::string_view text, bool is_start) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // A leading minus makes a fourth, empty part, so negative years are refused here.
  if (parts.size() != 3) return std::nullopt;
  const auto year = date_part<std::int32_t>(parts[0]);
  const auto month = date_part<std::uint32_t>(parts[1]);
  const auto day = date_part<std::uint32_t>(parts[2]);
  // The month is checked before days_in_month is called, and the short circuit keeps a month of 0
  // or 13 from reaching its table.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
    return std::nullopt;
  const std::int64_t midnight = days_from_civil(*year, *month, *day) * 86400;
  return is_start ? midnight : midnight + 86399;
}

std::vector<std::string> transcription_preview_lines(const std::vector<const TranscriptionRecord*>& records,
                                                     std::size_t limit) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < std::min(limit, records.size()); ++i)
    lines.push_back("- " + truncate_str(records[i]->text, kPreviewBytes));
  return lines;
}

namespace {

// Whether a record lies within the search's days and holds its query, in
// any case.
class SearchFilter {
 public:
  // A date that cannot be parsed gives no bound, just like a missing one: "2024-13-01" leaves that
  // side open instead of matching nothing. The query is lowered once here, the records' texts one
  // by one.
  explicit SearchFilter(const TranscriptionSearch& search)
      : from_(search.date_from ? parse_date_bound(*search.date_from, true) : std::nullopt),
        to_(search.date_to ? parse_date_bound(*search.date_to, false) : std::nullopt),
        query_(unicode::to_lower(search.query)) {}

  // The dates are compared first, so the text is lowered only for records within the range. Not
  // const, because it writes to lowered_; one filter must not be shared between threads.
  bool operator()(const TranscriptionRecord& record) {
    if (from_ && record.timestamp < *from_) return false;
    if (to_ && record.timestamp > *to_) return false;
    if (query_.empty()) return true;
    unicode::to_lower_into(record.text, lowered_);
    return lowered_.find(query_) != std::string::npos;
  }

 private:
  std::optional<std::int64_t> from_, to_;
  std::string query_;
  // Kept between calls so that its storage can be reused from record to record.
  std::string lowered_;
};

// The answer over the records found, in the history's order.
ToolResult search_answer(std::vector<const TranscriptionRecord*> kept, const TranscriptionSearch& search) {
  // Newest first; records of the same second keep the order they came in, which is why the sort is
  // a stable one.
  std::stable_sort(kept.begin(), kept.end(), [](const TranscriptionRecord* a, const TranscriptionRecord* b) {
    return a->timestamp > b->timestamp;
  });
  // Cut after sorting, so the newest matches are the ones that stay. A limit of 0 empties the list
  // and gives the "No results" answer.
  if (kept.size() > search.limit) kept.resize(static_cast<std::size_t>(search.limit));

  ToolResult result;
  if (kept.empty()) {
    result.title = "Transcriptions";
    result.output =
        search.query.empty() ? "No transcriptions found." : "No transcriptions matching '" + search.query + "' found.";
    result.preview = "No results";
    return result;
  }
  // Counts the records after the cut: with 50 matches and a limit of 20 it says 20, as does
  // "count" below.
  std::string output = "Found " + std::to_string(kept.size()) + " transcription(s):\n\n";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const TranscriptionRecord& r = *kept[i];
    output += std::to_string(i + 1) + ". [" + utc_minute_text(r.timestamp) + "]";
    // The application's name appears only for records that carry focus information.
    if (r.focus_info) output += " [" + r.focus_info->app_name + "]";
    output += "\n   " + r.text + "\n\n";
  }
  result.title = search.query.empty() ? "Recent transcriptions" : "Search: " + search.query;
  result.output = std::move(output);
  std::string preview;
  for (const std::string& line : transcription_preview_lines(kept, kPreviewRecords)) {
    if (!preview.empty()) preview += '\n';
    preview += line;
  }
  result.preview = std::move(preview);
  result.extra = json{{"count", kept.size()}};
  return result;
}

}  // namespace

ToolResult search_transcription_store(const TranscriptionStore& store, const TranscriptionSearch& search) {
  SearchFilter matches(search);
  // Pointers into `store`, which must stay unchanged until the answer is built; the answer itself
  // holds copies of the texts.
  std::vector<const TranscriptionRecord*> kept;
  for (const TranscriptionRecord& record : store.records)
    if (matches(record)) kept.push_back(&record);
  return search_answer(std::move(kept), search);
}

Result<ToolResult> search_transcriptions(const TranscriptionSearch& search) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  // Beside takes not folded yet or removals waiting for the folder, the
  // records as the history's list shows them.
  const auto listed = kept_takes().listed(data_dir);
  // Filled in by the callback below. The pointers into the store do not leave that callback; only
  // the finished answer does.
  ToolResult result;
  DOVIZE_TRY(read_kept_transcriptions_in(data_dir, [&](const TranscriptionStore& store) {
    // With nothing listed, the document's records are already what the history shows, so they are
    // searched directly.
    if (listed.empty()) {
      result = search_transcription_store(store, search);
      return;
    }
    SearchFilter matches(search);
    std::vector<const TranscriptionRecord*> kept = shown_record_refs(store.records, listed);
    // The filter runs over the combined view, not over the document, so a record is matched by the
    // text the history shows.
    std::erase_if(kept, [&](const TranscriptionRecord* record) { return !matches(*record); });
    result = search_answer(std::move(kept), search);
  }));
  return result;
}

namespace {

class SearchTranscriptionsTool final : public Tool {
 public:
  std::string name() const override { return "search_transcriptions"; }

  ToolDefinition definition() const override {
    // The default shown to the model comes from the shared constant, in both the description and
    // the schema. The schema has no "required" entry, so a call without arguments is valid and
    // returns recent records.
    json limit = {
        {"type", "integer"},
        {"description", "Max number of results (default " + std::to_string(kDefaultTranscriptionSearchLimit) + ")"},
        {"default", kDefaultTranscriptionSearchLimit}};
    return {name(),
            "Search the user's voice transcription history. Returns matching transcriptions with timestamps and "
            "text. Can filter by keyword, date range, or return recent transcriptions.",
            json{{"type", "object"},
                 {"properties",
                  {{"query",
                    {{"type", "string"},
                     {"description", "Search keyword to filter transcriptions (optional, returns all if empty)"}}},
                   {"limit", std::move(limit)},
                   {"date_from",
                    {{"type", "string"}, {"description", "Start date filter (ISO format: YYYY-MM-DD), optional"}}},
                   {"date_to",
                    {{"type", "string"}, {"description", "End date filter (ISO format: YYYY-MM-DD), optional"}}}}}}};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext>) const override {
    // Read before the work is handed over and captured by value, so the blocking task does not
    // depend on `arguments`.
    const TranscriptionSearch search = read_transcription_search(arguments);
    // The outer result is the blocking task's own failure, the inner one the load's.
    auto load_and_search = [search]() -> Result<Result<ToolResult>> {
      // Turns an exception from the load or the search into the inner error, so that it is
      // reported as a failed load and not as a failed join.
      try {
        return search_transcriptions(search);
      } catch (const std::exception& e) {
        return err(std::string(e.what()));
      }
    };
    auto joined = co_await run_blocking(std::move(load_and_search));
    if (!joined.ok()) co_return err("Failed to join transcription load task: " + joined.error());
    auto& found = *joined;
    if (!found.ok()) co_return err("Failed to load transcriptions: " + found.error());
    co_return std::move(*found);
  }
};

}  // namespace

std::shared_ptr<const Tool> make_search_transcriptions_tool() {
  return std::make_shared<const SearchTranscriptionsTool>();
}

// Makes the tool available under the same name that name() returns; the two strings must be
// changed together.
void register_history_tools() {
  agent::register_tool_factory("search_transcriptions", make_search_transcriptions_tool);
}

}  // namespace dovize::history
