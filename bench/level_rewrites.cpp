// The rewrites and the reading of calls over many levels: dsum(~x | site) and at(site) for 10^3 and
// 10^4 levels of site, and vm(animal, G) with 10^6 column labels. Time per level should not grow.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "model_description/api_process_model_function.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/reader/model_terms.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace ondrel;

namespace {

// Returns the text of a JSON array of numbered strings: labels(2, "s") gives ["s1","s2"]. The
// comma is put before every element but the first, so n = 0 gives an empty array.
std::string labels(i8b n, const char *stem) {
  std::string s = "[";
  for (i8b k = 1; k <= n; ++k)
    s += (k > 1 ? ",\"" : "\"") + std::string(stem) + std::to_string(k) + "\"";
  return s + "]";
}

// The root carries two members with the same name, "dataset": the first holds the variables site,
// x and animal, the second is G with its column labels. `levels` sets the labels of site and
// `columns` those of G, while animal has the single label a1.
std::string job_root(i8b levels, i8b columns) {
  return R"({"dataset": {"name": "data", "variables": [{"name": "site", "factor_labels": )" +
         labels(levels, "s") + R"(}, {"name": "x"}, {"name": "animal", "factor_labels": ["a1"]}]},)" +
         R"("dataset": {"name": "G", "variables": [], "column_labels": )" + labels(columns, "a") + "}}";
}

// A factor table holding site with `levels` levels.
model_tables with_site(error_handler &eh, i8b levels) {
  // The factor number returned by mt_append_factor indexes the tables. The level count goes into
  // both FLEVEL and INTER(1, ·), which have to agree.
  model_tables mt;
  const i8b site = mt.mt_append_factor(eh, "site");
  mt.FLEVEL(site) = mt.INTER(1, site) = levels;
  mt.NLEV(site) = 1;
  return mt;
}

// Times one rewrite of `terms`, the text of a JSON array, against a root with the given numbers of
// site and column labels.
void rewrite(benchmark::State &state, const std::string &terms, i8b levels, i8b columns) {
  communication ct;
  ct.ct_reset(false);
  json_core json;
  for (auto _ : state) {
    // The rewrite changes the tree `part` in place, so all the trees are parsed again for every
    // iteration. The clock is stopped meanwhile, since parsing up to 10^6 labels would otherwise
    // be counted with the rewrite.
    state.PauseTiming();
    json_tree part(json.parse(R"({"terms": )" + terms + "}"));
    json_tree options(json.parse("{}"));
    json_tree root(json.parse(job_root(levels, columns)));
    error_handler eh;
    state.ResumeTiming();
    api_process_model_functions(eh, ct, json, part.get(), options.get(), root.get(), "random", false, false,
                                true);
    if (eh.terminate)
      state.SkipWithError("the rewrite was refused");
  }
  // The invariant rate is levels times iterations over the time, and the inversion turns it into
  // seconds per level: 1000 levels in 2 ms show as 2 microseconds. A value that stays level
  // between two arguments means linear time.
  state.counters["per_level"] =
      benchmark::Counter(static_cast<double>(levels),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void rewrite_dsum(benchmark::State &state) {
  // G is not named in this term, so one column label is enough.
  rewrite(state, R"([{"name": "dsum", "arguments": [{"terms": ["x"]}, "site"]}])", state.range(0), 1);
}
BENCHMARK(rewrite_dsum)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void rewrite_vm(benchmark::State &state) {
  // The term names only animal and G, so the work depends on the column labels. The levels are set
  // to the same number because rewrite() divides by them for per_level.
  rewrite(state, R"([{"name": "vm", "arguments": ["animal", "G"]}])", state.range(0), state.range(0));
}
BENCHMARK(rewrite_vm)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// at(site) read into one factor per level.
void read_at(benchmark::State &state) {
  // The communication object and the parsed term serve all iterations; the tables that collect the
  // factors are made anew in each.
  communication ct;
  ct.ct_reset(false);
  json_core json;
  json_tree term(json.parse(R"({"name": "at", "arguments": ["site"]})"));
  const i8b levels = state.range(0);
  for (auto _ : state) {
    error_handler eh;
    model_tables mt = with_site(eh, levels);
    i8b trait_count = 0, factor = 0;
    // One call need not finish the term: add_term_from_jptr gets r by address and is called again
    // for as long as r stays at 1 or more. An error ends the loop too, so a refused term cannot
    // keep it running.
    for (i8b r = 1; r >= 1 && !eh.terminate;)
      add_term_from_jptr(eh, ct, "random", json, term.get(), factor, mt, trait_count, 0, &r);
    // The factors expected are site itself and one for each of its levels, so 1000 levels must
    // give 1001.
    if (eh.terminate || mt.NFACT != levels + 1)
      state.SkipWithError("at() was refused");
  }
  state.counters["per_level"] =
      benchmark::Counter(static_cast<double>(levels),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(read_at)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The terms a dsum() rewrite generates, read.
void read_dsum(benchmark::State &state) {
  communication ct;
  ct.ct_reset(false);
  json_core json;
  const i8b levels = state.range(0);
  // The rewrite is done once, before the timed loop, and leaves the generated terms in `part`. The
  // loop only reads them, so the same tree serves every iteration.
  json_tree part(json.parse(R"({"terms": [{"name": "dsum", "arguments": [{"terms": ["x"]}, "site"]}]})"));
  json_tree options(json.parse("{}"));
  json_tree root(json.parse(job_root(levels, 1)));
  // The rewrite has its own error handler, as those in the loop are new each time. Its state is
  // tested in the loop, where the benchmark can be marked as failed.
  error_handler eh0;
  api_process_model_functions(eh0, ct, json, part.get(), options.get(), root.get(), "random", false, false,
                              true);
  for (auto _ : state) {
    error_handler eh;
    model_tables mt = with_site(eh, levels);
    const i8b x = mt.mt_append_factor(eh, "x");
    // The generated terms refer to x as well as site, so x must be in the tables before they are
    // read; it is entered with one level.
    mt.FLEVEL(x) = mt.INTER(1, x) = mt.NLEV(x) = mt.INTER(3, x) = 1;
    i8b trait_count = 0, factor = 0;
    // Walks the generated terms in order. The inner loop repeats the call on one term until r
    // drops below 1, while factor and trait_count carry over from term to term.
    for (const json_value *t = part->member("terms")->first_child(); t != nullptr && !eh.terminate;
         t = t->next())
      for (i8b r = 1; r >= 1 && !eh.terminate;)
        add_term_from_jptr(eh, ct, "random", json, t, factor, mt, trait_count, 0, &r);
    if (eh0.terminate || eh.terminate)
      state.SkipWithError("dsum() was refused");
  }
  state.counters["per_level"] =
      benchmark::Counter(static_cast<double>(levels),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(read_dsum)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
