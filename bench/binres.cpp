// The binary residual file: a million records of ten data fields and one residual to .drs, against
// the same records read from the same store and written with one buffered write per record.
#include "fit/binary_residual_file.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ondrel;

namespace {

constexpr i8b n_records = 1000000;
constexpr i8b n_fields = 10;

// The record store stand-in: the records side by side in memory.
const std::vector<wp> &store() {
  static const std::vector<wp> values = [] {
    std::vector<wp> v(static_cast<std::size_t>(n_records * n_fields));
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<wp>(i % 9973) * 0.25;
    return v;
  }();
  return values;
}

const std::vector<wp> &residuals() {
  static const std::vector<wp> r(static_cast<std::size_t>(n_records), 0.125);
  return r;
}

void read_row(i8b record, wp *fields) {
  std::memcpy(fields, store().data() + (record - 1) * n_fields, n_fields * sizeof(wp));
}

std::string stem() {
  return "/tmp/ondrel_bench_" + std::to_string(getpid()) + "_binres";
}

void BM_binres_drs(benchmark::State &state) {
  const std::string s = stem();
  binres_inputs in;
  in.BINRES = -1;
  in.NRECS = n_records;
  in.NDFLD = n_fields;
  in.NRESCOL = 1;
  in.RESPFLD = 1;
  in.residuals = fspan1<const wp>(residuals());
  in.stem = s;
  in.STEMLEN = static_cast<i8b>(s.size());
  communication ct;
  binres_record_reader reader = [](error_handler &, i8b rec, fspan1<wp> fields) {
    read_row(rec, fields.data());
  };
  for (auto _ : state) {
    error_handler eh;
    l_write_binres_file(eh, ct, in, reader);
    if (eh.terminate)
      state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * n_records);
  std::remove((s + ".drs").c_str());
}
BENCHMARK(BM_binres_drs)->Unit(benchmark::kMillisecond);

// The same bytes: one buffered write of the framed record per record.
void BM_plain_buffered_writes(benchmark::State &state) {
  const std::string name = stem() + "_plain.drs";
  constexpr std::int32_t bytes = (n_fields + 1) * sizeof(wp);
  read_row(1, std::vector<wp>(n_fields).data());
  for (auto _ : state) {
    std::FILE *f = std::fopen(name.c_str(), "wb");
    unsigned char record[bytes + 8];
    std::memcpy(record, &bytes, 4);
    std::memcpy(record + 4 + bytes, &bytes, 4);
    wp values[n_fields + 1];
    for (i8b i = 1; i <= n_records; ++i) {
      read_row(i, values);
      values[n_fields] = residuals()[static_cast<std::size_t>(i - 1)];
      std::memcpy(record + 4, values, bytes);
      std::fwrite(record, 1, sizeof record, f);
    }
    std::fclose(f);
  }
  state.SetItemsProcessed(state.iterations() * n_records);
  std::remove(name.c_str());
}
BENCHMARK(BM_plain_buffered_writes)->Unit(benchmark::kMillisecond);

} // namespace
