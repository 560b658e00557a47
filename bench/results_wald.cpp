// The Wald tests of a fit through the C interface: a fixed "trt" and a random "blk" on seeded data,
// fitted without denominator DF ("ddf" -1), with the algebraic DenDF (6: the derivative matrices
// collected in the last iteration) and with the numerical DenDF (1: one extra iteration per variance
// parameter). The differences from the first are the cost of the DenDF. One core.
#include "ondrel/codr.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct job {
  std::string description, text;
  std::vector<double> data; // y, trt, blk column-major
  int32_t nrow = 0;
};

job make_job(int32_t records, int32_t levels, int32_t blocks, int ddf) {
  std::mt19937_64 gen(20261214);
  std::normal_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int32_t> pick_t(1, levels), pick_b(1, blocks);
  std::vector<double> u(static_cast<std::size_t>(blocks) + 1);
  for (double &x : u)
    x = 1.5 * unit(gen);
  job j;
  j.nrow = records;
  j.data.resize(3 * static_cast<std::size_t>(records));
  for (int32_t r = 0; r < records; ++r) {
    const int32_t t = pick_t(gen), b = pick_b(gen);
    j.data[static_cast<std::size_t>(r)] = 20.0 + 0.1 * t + u[static_cast<std::size_t>(b)] + unit(gen);
    j.data[static_cast<std::size_t>(records + r)] = t;
    j.data[static_cast<std::size_t>(2 * records + r)] = b;
  }
  j.description = R"({"dataset": {"name": "trial", "number_of_observations": )" + std::to_string(records) +
                  R"(, "number_of_variables": 3, "variables": [{"name": "y"}, {"name": "trt", )"
                  R"("field_type": "vt_integer_factor", "number_of_levels": )" +
                  std::to_string(levels) +
                  R"(}, {"name": "blk", "field_type": "vt_integer_factor", "number_of_levels": )" +
                  std::to_string(blocks) + "}]}}";
  j.text = R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "options": {"ddf": )" +
           std::to_string(ddf) + "}}";
  return j;
}

void fit(benchmark::State &state) {
  const job j = make_job(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                         static_cast<int32_t>(state.range(2)), static_cast<int>(state.range(3)));
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  for (auto _ : state) {
    codr_handle h = nullptr;
    int32_t status = 0;
    codr_initialise(&status, &h, "ODR", 3);
    codr_input_real_2d(&status, &h, j.description.data(), static_cast<int32_t>(j.description.size()),
                       j.data.data(), j.nrow, 3);
    codr_input_info(&status, &h, j.text.data(), static_cast<int32_t>(j.text.size()));
    codr_process(&status, &h, "", 0);
    if (status > 0)
      state.SkipWithError("the fit failed");
    state.counters["status"] = status;
    codr_cleanup(&h);
  }
  omp_set_num_threads(threads);
}
// records, trt levels, blk levels, ddf
BENCHMARK(fit)
    ->Args({10000, 20, 900, -1})
    ->Args({10000, 20, 900, 6})
    ->Args({10000, 20, 900, 1})
    ->Args({10000, 50, 3000, -1})
    ->Args({10000, 50, 3000, 1})
    ->Args({20000, 50, 5000, -1})
    ->Args({20000, 50, 5000, 6})
    ->Args({20000, 50, 5000, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
