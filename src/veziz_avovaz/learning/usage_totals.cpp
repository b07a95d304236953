#include "veziz_avovaz/learning/usage_totals.hpp"

#include <system_error>

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "veziz_avovaz/learning/records.hpp"

namespace dovize::veziz_avovaz {

namespace fs = std::filesystem;

fs::path learning_dir(const fs::path& data_dir) { return data_dir / "memory" / ".veziz-avovaz" / "agent"; }

Result<LearningUsageTotals> learning_usage_totals(const fs::path& data_dir) {
  const fs::path folder = learning_dir(data_dir) / "runs";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return LearningUsageTotals{};
  fs::directory_iterator it(folder, ec);
  if (ec) return err(os_error_text(ec));
  LearningUsageTotals totals;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    // Only plain files: a FIFO or a link in the folder is never opened.
    if (!fs::is_regular_file(fs::symlink_status(it->path(), ec))) continue;
    auto text = read_file(it->path());
    if (!text) continue;
    auto run = json::from_text<StoredLearningRun>(*text);
    if (!run || !run->usage) continue;
    totals.input_tokens = saturating_add(totals.input_tokens, run->usage->input_tokens);
    totals.output_tokens = saturating_add(totals.output_tokens, run->usage->output_tokens);
    totals.total_tokens = saturating_add(totals.total_tokens, run->usage->total_tokens);
    totals.estimated = totals.estimated || run->usage->estimated;
  }
  return totals;
}

}  // namespace dovize::veziz_avovaz
