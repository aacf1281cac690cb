#include <cstdio>

int main() {
  std::puts("ovk-filemanagerd 2026.08.34");
  return 0;
}
