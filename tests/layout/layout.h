// Registry of record sizes printed by the layout check.
#pragma once
#include <cstddef>
#include <vector>

namespace vexa::layout {

struct Record {
  const char* name;
  size_t size;
};

inline std::vector<Record>& Records() {
  static std::vector<Record> r;
  return r;
}

struct Add {
  Add(std::initializer_list<Record> rs) { Records().insert(Records().end(), rs.begin(), rs.end()); }
};

}  // namespace vexa::layout

#define VEXA_LAYOUT_CAT2(a, b) a##b
#define VEXA_LAYOUT_CAT(a, b) VEXA_LAYOUT_CAT2(a, b)
// VEXA_LAYOUT_RECORDS(VEXA_REC(T), ...): lists record sizes; the sizes themselves
// are checked by the static_asserts next to each record's definition.
#define VEXA_LAYOUT_RECORDS(...) static ::vexa::layout::Add VEXA_LAYOUT_CAT(layout_add_, __LINE__){__VA_ARGS__};
#define VEXA_REC(T) \
  ::vexa::layout::Record { #T, sizeof(T) }
