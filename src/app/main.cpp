// Process entry. The shell replaces this with the full start-up.
#include <cstdio>

int main() {
  std::puts("Dovize");
  return 0;
}
