// The table of a growth benchmark: one row per operation, one column per
// data size, each figure printed beside its goal where one is set, and the
// growth per tenfold of data between the two largest sizes (1.0: flat, 10.0:
// linear). A figure over its goal fails the run. A figure set from a sample
// is its median, printed with the sample's least and greatest; its goal
// holds the median, or every figure of the sample (`Held::every`, for a goal
// that no launch may miss).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class GrowthTable {
 public:
  enum class Held { median, every };

  GrowthTable(std::string title, std::string size_name, std::vector<long> sizes)
      : title_(std::move(title)), size_name_(std::move(size_name)), sizes_(std::move(sizes)) {}

  void set(const std::string& row, const std::string& unit, long size, double value) {
    Row& r = find(row, unit);
    r.values[size] = value;
  }
  // The median of the sample, printed with its least and greatest.
  void set_sample(const std::string& row, const std::string& unit, long size, std::vector<double> sample) {
    if (sample.empty()) return;
    std::sort(sample.begin(), sample.end());
    Row& r = find(row, unit);
    r.values[size] = sample[sample.size() / 2];
    r.ranges[size] = {sample.front(), sample.back()};
  }
  void goal(const std::string& row, const std::string& unit, long size, double limit, Held held = Held::median) {
    Row& r = find(row, unit);
    r.goals[size] = limit;
    if (held == Held::every) r.held_every.insert(size);
  }

  // Prints the table; false when a figure is over its goal.
  bool print() const {
    bool ok = true;
    const bool samples = std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return !r.ranges.empty(); });
    const int width = samples ? 40 : 24;
    std::printf("\n%s (%s: ", title_.c_str(), size_name_.c_str());
    for (size_t i = 0; i < sizes_.size(); ++i) std::printf("%s%ld", i ? " / " : "", sizes_[i]);
    std::printf(")\n");
    for (const auto& r : rows_) {
      std::printf("  %-58s", (r.name + " [" + r.unit + "]").c_str());
      for (long n : sizes_) {
        auto v = r.values.find(n);
        auto g = r.goals.find(n);
        auto range = r.ranges.find(n);
        std::string cell = v == r.values.end() ? "-" : format(v->second);
        if (range != r.ranges.end())
          cell += " [" + format(range->second.first) + "-" + format(range->second.second) + "]";
        if (g != r.goals.end()) {
          const double held = range != r.ranges.end() && r.held_every.count(n) ? range->second.second
                              : v != r.values.end()                            ? v->second
                                                                               : 0;
          const bool over = v != r.values.end() && held > g->second;
          ok = ok && !over;
          cell += " (goal " + format(g->second) + (r.held_every.count(n) ? " each" : "") + (over ? " OVER)" : ")");
        }
        std::printf(" %-*s", width, cell.c_str());
      }
      if (auto growth = growth_of(r)) std::printf(" x%.2f per 10x", *growth);
      std::printf("\n");
    }
    std::fflush(stdout);
    return ok;
  }

 private:
  struct Row {
    std::string name, unit;
    std::map<long, double> values, goals;
    std::map<long, std::pair<double, double>> ranges;  // least and greatest of a sample
    std::set<long> held_every;
  };
  Row& find(const std::string& name, const std::string& unit) {
    for (auto& r : rows_)
      if (r.name == name) return r;
    rows_.push_back({name, unit, {}, {}, {}, {}});
    return rows_.back();
  }
  static std::string format(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
    return buf;
  }
  // Between the two largest sizes that have figures.
  std::optional<double> growth_of(const Row& r) const {
    std::vector<std::pair<long, double>> have;
    for (long n : sizes_)
      if (auto v = r.values.find(n); v != r.values.end()) have.emplace_back(n, v->second);
    if (have.size() < 2) return std::nullopt;
    const auto [n1, v1] = have[have.size() - 2];
    const auto [n2, v2] = have.back();
    if (v1 <= 0 || v2 <= 0) return std::nullopt;
    return std::pow(v2 / v1, 1.0 / std::log10(static_cast<double>(n2) / static_cast<double>(n1)));
  }

  std::string title_, size_name_;
  std::vector<long> sizes_;
  std::vector<Row> rows_;
};

// VmRSS of this process in MiB; 0 when it cannot be read.
inline double self_resident_mib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  double mib = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::string_view(line).starts_with("VmRSS:")) mib = std::atof(line + 6) / 1024.0;
  std::fclose(status);
  return mib;
}

}  // namespace bench
