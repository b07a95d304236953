// dovize-run-record [FILE]: reads one agent run record (FILE, or standard
// input when FILE is "-" or missing) and prints it again as the store writes
// it. A record that does not read prints the error and exits with 1; an
// unreadable file exits with 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "agent/run_record.hpp"
#include "core/atomic_file.hpp"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    std::cerr << "usage: dovize-run-record [FILE]\n";
    return argc > 2 ? 2 : 0;
  }
  std::string text;
  if (argc < 2 || std::string_view(argv[1]) == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto read = dovize::read_file(argv[1]);
    if (!read.ok()) {
      std::cerr << argv[1] << ": " << read.error() << "\n";
      return 2;
    }
    text = std::move(*read);
  }
  auto run = dovize::agent::read_run_record(text);
  if (!run.ok()) {
    std::cerr << run.error() << "\n";
    return 1;
  }
  std::cout << dovize::agent::write_run_record(*run) << "\n";
  return 0;
}
