// Prints the size of every checked record. The checks themselves are the
// static_asserts in the headers included by the layout_*.cpp files.
#include <cstdio>

#include "layout.h"

int main() {
  for (const auto& r : vexa::layout::Records()) std::printf("%-28s %4zu bytes\n", r.name, r.size);
  std::printf("%zu records checked for a %zu-bit build\n", vexa::layout::Records().size(), sizeof(void*) * 8);
  return vexa::layout::Records().empty() ? 1 : 0;
}
