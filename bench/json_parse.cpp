// The JSON tree on a pedigree-shaped text: {"id":[...],"male":[...],"female":[...]} with a million
// identities per array, as an A-inverse object receives it.
#include "foundation/json_core.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace ondrel;

// Identities per array. The tree then holds 1 object, 3 arrays and 3 × 1000000 strings, so walk()
// counts 3000004 nodes.
constexpr int animals = 1000000;

// The text is built once, on the first call, and shared by the benchmarks. Callers that time from
// the start or measure memory must call this beforehand, or the building is counted as parsing.
const std::string &pedigree_text() {
  static const std::string text = [] {
    std::string t = "{";
    const char *arrays[] = {"id", "male", "female"};
    for (int a = 0; a < 3; ++a) {
      if (a > 0)
        t += ',';
      t += '"';
      t += arrays[a];
      t += "\":[";
      for (int i = 1; i <= animals; ++i) {
        if (i > 1)
          t += ',';
        // Founders have unknown parents ("0"); later animals point at earlier ones.
        const std::int64_t parent =
            a == 0 ? i : (i <= 1000 ? 0 : (i * std::int64_t{7919} + a * 104729) % (i - 1) + 1);
        t += parent == 0 ? std::string("\"0\"") : "\"A" + std::to_string(parent) + '"';
      }
      t += ']';
    }
    t += '}';
    return t;
  }();
  return text;
}

// The second field of statm is the resident set in pages, hence the product with the page size.
// The result is 0 when the file cannot be opened or read.
long resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

struct tree_stats {
  std::int64_t nodes = 0;
  std::int64_t text_bytes = 0; // bytes of names and string values
};

// Goes exactly two levels below the root, which is all this text has; a deeper tree would be
// undercounted. Names are taken from the arrays and string values from their elements.
tree_stats walk(const json_value *root) {
  tree_stats s;
  s.nodes = 1;
  for (const json_value *a = root->first_child(); a != nullptr; a = a->next()) {
    ++s.nodes;
    s.text_bytes += static_cast<std::int64_t>(a->name().size());
    for (const json_value *e = a->first_child(); e != nullptr; e = e->next()) {
      ++s.nodes;
      s.text_bytes += static_cast<std::int64_t>(e->string_value().size());
    }
  }
  return s;
}

void BM_parse(benchmark::State &state) {
  // Fetched before the first memory reading, so that the text's own megabytes are not charged to
  // the tree.
  const std::string &text = pedigree_text();
  json_core js;
  // Memory of one tree, from the resident size of the process (node blocks come straight from the
  // system, so nothing of an earlier tree is reused).
  const long before = resident_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  json_tree probe(js.parse(text));
  const double cold = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = resident_bytes();
  // The probe has to be walked before it is released, and the resident size read while it is still
  // alive.
  const tree_stats s = walk(probe.get());
  probe.reset();

  for (auto _ : state) {
    json_tree t(js.parse(text));
    benchmark::DoNotOptimize(t.get());
    // Freeing a tree of three million nodes is kept off the clock; BM_destroy measures it
    // separately.
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  if (js.failed())
    state.SkipWithError(js.error_message().c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = static_cast<double>(s.nodes);
  // The first parse of the process, into memory never used before.
  state.counters["first_parse_MB_per_s"] = static_cast<double>(text.size()) / cold / 1e6;
  state.counters["bytes_per_node"] = static_cast<double>(after - before) / static_cast<double>(s.nodes);
  // Takes the characters of names and strings out of the memory growth, leaving the cost of the
  // node structure itself.
  state.counters["bytes_per_node_beyond_text"] =
      static_cast<double>(after - before - s.text_bytes) / static_cast<double>(s.nodes);
}
BENCHMARK(BM_parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_walk(benchmark::State &state) {
  json_core js;
  json_tree t(js.parse(pedigree_text()));
  tree_stats s;
  for (auto _ : state) {
    s = walk(t.get());
    benchmark::DoNotOptimize(s);
  }
  // The rate multiplies the nodes of one walk by the iterations and divides by the time, so s must
  // hold a single walk's count, not a sum.
  state.counters["nodes_per_second"] =
      benchmark::Counter(static_cast<double>(s.nodes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_walk)->Unit(benchmark::kMillisecond);

// The reverse of BM_parse: each iteration needs a new tree to destroy, parsed while the clock is
// stopped.
void BM_destroy(benchmark::State &state) {
  json_core js;
  for (auto _ : state) {
    state.PauseTiming();
    json_tree t(js.parse(pedigree_text()));
    state.ResumeTiming();
    t.reset();
  }
}
BENCHMARK(BM_destroy)->Unit(benchmark::kMillisecond);

void BM_serialize(benchmark::State &state) {
  json_core js;
  json_tree t(js.parse(pedigree_text()));
  const json_print_options opts{.compact = state.range(0) != 0};
  std::string out;
  for (auto _ : state) {
    js.serialize(t.get(), out, opts);
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration writes the same tree with the same options, so the size of the last output
  // stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.SetLabel(opts.compact ? "compact" : "indented");
}
BENCHMARK(BM_serialize)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The source tree is parsed once and outlives the loop; each copy is released off the clock, so
// only the copying is timed.
void BM_clone(benchmark::State &state) {
  json_core js;
  json_tree t(js.parse(pedigree_text()));
  for (auto _ : state) {
    json_tree c(js.clone(t.get()));
    benchmark::DoNotOptimize(c.get());
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_clone)->Unit(benchmark::kMillisecond);

} // namespace
