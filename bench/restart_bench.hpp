// The shared pieces of the restart-file benchmarks: a scratch folder, the error-handler reset between
// passes and a model of many US terms.
#pragma once

#include "../tests/job/restart/restart_fixture.hpp"
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ondrel::bench {

// A folder under the temporary directory, the working folder while it lives; removed with its files.
class bench_folder {
public:
  explicit bench_folder(benchmark::State &state) : here_(std::filesystem::current_path()) {
    std::string name = (std::filesystem::temp_directory_path() / "ondrel_bench_XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) {
      state.SkipWithError("cannot make a temporary folder");
      return;
    }
    path_ = name;
    std::filesystem::current_path(path_);
  }
  ~bench_folder() {
    std::error_code ec;
    std::filesystem::current_path(here_, ec);
    if (!path_.empty())
      std::filesystem::remove_all(path_, ec);
  }
  bench_folder(const bench_folder &) = delete;
  bench_folder &operator=(const bench_folder &) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file(const char *name) const { return (path_ / name).string(); }

private:
  std::filesystem::path here_, path_;
};

// An error handler without messages for the next pass (a bench must not let them pile up); false
// when the pass ended in a terminating error.
inline bool clean_pass(benchmark::State &state, error_handler &eh, const char *failure) {
  const bool ok = !eh.terminate;
  if (!ok)
    state.SkipWithError(failure);
  eh = error_handler{};
  return ok;
}

// t terms "t0001.Variety" ... each with one US structure of order 4 (class 9, 10 parameters), after
// one residual section (its variance and an order-10 structure without parameters): 10 t + 1
// parameters. The values are exact in the eight digits the files keep, so a read is checked for
// equality. `labelled`: a last term "Variety" and the structures labelled by their term and it
// ("t0001.Variety;Variety_j" in the tables).
inline restart_test::model_tables_fixture many_terms(i8b t, bool labelled = false) {
  restart_test::model_tables_fixture f;
  f.labels = {"yield"};
  f.add_parameter(2.5, 1, 1);
  f.columns.push_back({10, 0, 1, 0});
  f.sections = {{1, 1}};
  if (labelled)
    f.column_labels.push_back({0, 0});
  f.NEQ = 0;
  char label[32];
  for (i8b k = 1; k <= t; ++k) {
    const i8b first = static_cast<i8b>(f.gammas.size()) + 1;
    for (i8b i = 1; i <= 4; ++i)
      for (i8b j = 1; j <= i; ++j)
        f.add_parameter(i == j ? 1.0 + static_cast<wp>(k) / 64 : -0.125 * static_cast<wp>(j), i == j ? 1 : 4,
                        1);
    f.columns.push_back({4, 10, 9, first});
    if (labelled)
      f.column_labels.push_back({k, t + 1});
    std::snprintf(label, sizeof label, "t%04lld.Variety", static_cast<long long>(k));
    f.add_term(label, 10000 + k + 1, 40); // one structure, column k + 1
    f.NEQ += 40;
  }
  if (labelled)
    f.add_term("Variety", -999, 1);
  return f;
}

} // namespace ondrel::bench
