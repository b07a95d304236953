// Writes a history of a given number of records into a data folder, as the
// growth benchmarks make it (support/history_data.hpp), for the benchmark
// scripts that start the whole program on a heavy history.
//
// Usage: history_seed <data folder> <records>
#include "history/store_index.hpp"
#include "support/history_data.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <records>\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[2]);
  if (n < 0) {
    std::fprintf(stderr, "history_seed: a number of records, not %s\n", argv[2]);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  bench::build_history(argv[1], n);
  dovize::history::wait_for_store_index_writes();
  return 0;
}
