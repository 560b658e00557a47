// The parameter-value tables of a run: the editable text tables of the variance parameters.
//   BM_table_write/P/kind   a table of P parameters written: kind 1 the ".tsv" template (opened,
//                           written, closed), kind 3 the ".msv" the fit rewrites after each save (the
//                           file stays open and is rewound), expected O(P)
//   BM_table_read/P/kind    the same table read back unedited into the model: kind 2 the ".tsv" as
//                           written, kind 4 an ".esv" holding the same lines label first, matched by
//                           label (each line the next one expected: one pass), expected O(P)
//   BM_table_round_trip/P   the ".tsv" written and read back, the case a run meets
// P = 10 t + 1: one residual section and t terms, each with a US structure of order 4 (10 parameters)
// labelled "t<k>.Variety;Variety_<j>". The parameter number is written in four characters, so from
// parameter 10000 on it is "****" and the table cannot be read back: the largest P here is 9991.
// The files live in a folder of their own under the temporary directory and are removed afterwards.
// One core: the OpenMP thread count is set to 1.
#include "job/restart/parameter_tables.hpp"

#include "restart_bench.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace {

using bench::bench_folder;
using bench::clean_pass;
using bench::many_terms;

const bool one_thread = [] {
  omp_set_num_threads(1);
  return true;
}();

std::string read_file(const std::string &name) {
  std::ifstream in(name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ".esv" form of a written table: `"label", GN, type, letter, value` per parameter line, without
// the comments, the response line and the relationship fields.
bool write_esv(const std::string &tsv, const std::string &esv) {
  std::istringstream in(read_file(tsv));
  std::ofstream out(esv);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.starts_with("Response "))
      continue;
    const std::size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1);
    if (q1 == std::string::npos || q2 == std::string::npos || q1 < 2)
      return false;
    std::size_t end = q2 + 2; // the type, the letter and the value: three fields
    for (int i = 0; i < 3 && end != std::string::npos; ++i)
      end = line.find(',', end + 1);
    if (end == std::string::npos)
      return false;
    out << line.substr(q1, q2 - q1 + 1) << ", " << line.substr(0, q1 - 2) << line.substr(q2 + 1, end - q2 - 1)
        << '\n';
  }
  return static_cast<bool>(out);
}

const parameter_table_relations no_relations{};

// One benchmark's table: the model of P = range(0) parameters and the stem of its files in a folder of
// its own.
struct table_case {
  bench_folder dir;
  restart_test::model_tables_fixture f;
  restart_model m;
  std::vector<wp> stored;
  std::string stem;
  error_handler eh;

  explicit table_case(benchmark::State &state)
      : dir(state), f(many_terms((state.range(0) - 1) / 10, true)), m(f.view()), stored(f.gammas),
        stem(dir.file("job")) {}
  i8b parameters() const { return static_cast<i8b>(stored.size()); }

  bool write(benchmark::State &state, i8b kind) {
    tsvio_write(eh, true, kind, m, f.params(), no_relations, stem);
    return clean_pass(state, eh, "the table was not written");
  }

  // Reads `name` with `kind` into values set to zero; false unless every value came back and the
  // notice was the only message.
  bool read_back(benchmark::State &state, i8b kind, const std::string &name) {
    std::fill(f.gammas.begin(), f.gammas.end(), 0.0); // microseconds, cheaper than pausing
    i8b flag = 1;
    tsvio_read(eh, true, kind, m, f.params(), flag, name);
    if (f.gammas != stored || eh.message_count != 1 || eh.msg(1).etype != ehs_notice) {
      state.SkipWithError(eh.message_count != 0 ? eh.msg(1).message.c_str() : "the values did not come back");
      return false;
    }
    return clean_pass(state, eh, "the read failed");
  }
};

void BM_table_write(benchmark::State &state) {
  const i8b kind = state.range(1);
  table_case c(state);
  if (!c.dir.ok())
    return;
  for (auto _ : state)
    if (!c.write(state, kind))
      break;
  io_close(parameter_table_unit); // kind 3 leaves it open
  const std::string written = read_file(c.stem + (kind == 1 ? ".tsv" : ".msv"));
  if (std::count(written.begin(), written.end(), '\n') != 9 + c.parameters() + 10)
    state.SkipWithError("the table does not hold every parameter");
  state.SetItemsProcessed(state.iterations() * c.parameters());
}
BENCHMARK(BM_table_write)
    ->ArgsProduct({{1'001, 5'001, 9'991}, {1, 3}})
    ->ArgNames({"P", "kind"})
    ->Unit(benchmark::kMillisecond);

void BM_table_read(benchmark::State &state) {
  const i8b kind = state.range(1);
  table_case c(state);
  if (!c.dir.ok() || !c.write(state, 1))
    return;
  if (kind == 4 && !write_esv(c.stem + ".tsv", c.stem + ".esv")) {
    state.SkipWithError("the .esv table was not written");
    return;
  }
  const std::string name = c.stem + (kind == 2 ? ".tsv" : ".esv");
  for (auto _ : state)
    if (!c.read_back(state, kind, name))
      break;
  state.SetItemsProcessed(state.iterations() * c.parameters());
}
BENCHMARK(BM_table_read)
    ->ArgsProduct({{1'001, 5'001, 9'991}, {2, 4}})
    ->ArgNames({"P", "kind"})
    ->Unit(benchmark::kMillisecond);

void BM_table_round_trip(benchmark::State &state) {
  table_case c(state);
  if (!c.dir.ok())
    return;
  for (auto _ : state)
    if (!c.write(state, 1) || !c.read_back(state, 2, c.stem + ".tsv"))
      break;
  state.SetItemsProcessed(state.iterations() * c.parameters());
}
BENCHMARK(BM_table_round_trip)->Arg(1'001)->Arg(5'001)->Arg(9'991)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
