// A program that reads keys raw from its terminal, as editors (nano, vim,
// emacs -nw) do: every byte as it comes, control keys included (Ctrl+V is
// byte 0x16). Run in a terminal, it sets the terminal raw, then writes
// $WINDOWID to the file "win" in the current folder, reads bytes up to a
// carriage return (the Enter key) and writes the bytes before it to the file
// "line" (through "line.tmp").
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  termios raw{};
  if (tcgetattr(0, &raw) != 0) return 2;
  cfmakeraw(&raw);
  if (tcsetattr(0, TCSANOW, &raw) != 0) return 2;
  const char* window = std::getenv("WINDOWID");
  if (FILE* f = std::fopen("win", "w")) {
    std::fprintf(f, "%s\n", window ? window : "");
    std::fclose(f);
  }
  std::string line;
  for (char c; ::read(0, &c, 1) == 1 && c != '\r';) line.push_back(c);
  FILE* out = std::fopen("line.tmp", "wb");
  if (!out) return 1;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fclose(out);
  return std::rename("line.tmp", "line") == 0 ? 0 : 1;
}
