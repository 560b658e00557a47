// The typed getters on pedigree-sized arrays: a million identities read into a string array, and a
// million integers and reals read into vectors, as the A-inverse engine and the data set-up read them.
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <type_traits>

namespace {

using namespace ondrel;

constexpr int elements = 1000000;

struct tree {
  json_core json;
  json_tree root;
  tree() {
    std::string t = R"({"id": [)";
    for (int i = 1; i <= elements; ++i)
      t += (i > 1 ? ",\"A" : "\"A") + std::to_string(i) + '"';
    t += R"(], "sex": [)";
    for (int i = 1; i <= elements; ++i)
      t += (i > 1 ? "," : "") + std::to_string(i % 2);
    t += R"(], "fgen": [)";
    for (int i = 1; i <= elements; ++i)
      t += (i > 1 ? "," : "") + std::to_string(i % 7) + ".5";
    t += "]}";
    root.reset(json.parse(t));
  }
};

tree &pedigree() {
  static tree t;
  return t;
}

void BM_string_array(benchmark::State &state) {
  tree &t = pedigree();
  for (auto _ : state) {
    error_handler eh;
    string_array ids;
    get_value_from_jptr_string_1d_by_key(eh, t.json, t.root.get(), "id", ids);
    benchmark::DoNotOptimize(ids.sat_size());
  }
  state.SetItemsProcessed(state.iterations() * elements);
}
BENCHMARK(BM_string_array)->Unit(benchmark::kMillisecond);

// Both vectors are read with their exact size, as the A-inverse engine reads "sex" and "fgen".
template <class T> void read_vectors(benchmark::State &state, const char *key) {
  tree &t = pedigree();
  for (auto _ : state) {
    error_handler eh;
    farray1<T> values;
    if constexpr (std::is_same_v<T, wp>)
      get_value_from_jptr_real_wp_1d_by_key(eh, t.json, t.root.get(), key, values, {.size = elements});
    else
      get_value_from_jptr_integer_1d_by_key(eh, t.json, t.root.get(), key, values, {.size = elements});
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations() * elements);
}
void BM_integer_vector(benchmark::State &state) {
  read_vectors<i8b>(state, "sex");
}
BENCHMARK(BM_integer_vector)->Unit(benchmark::kMillisecond);

void BM_real_vector(benchmark::State &state) {
  read_vectors<wp>(state, "fgen");
}
BENCHMARK(BM_real_vector)->Unit(benchmark::kMillisecond);

} // namespace
