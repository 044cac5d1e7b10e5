#include <cstdio>

int main() {
  // Unbuffered standard output: the "Port:" line must reach a pipe at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::puts("tolvane: the live service is not built yet");
  return 0;
}
