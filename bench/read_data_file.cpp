// The data stage over a host data set of 10^6 records x 10 fields: records kept in memory, on the
// scratch file, and with an integer factor of 10^5 distinct values coded ("recode") while reading.
// The fold map of k-fold cross-validation over the same records kept in memory. One core.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/checks/cross_validation.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/data/read_data_file.hpp"
#include "job/driver/new_aidtin.hpp"
#include "model_description/reader/model_tables.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ondrel {
namespace {

constexpr i8b records = 1000000;
constexpr i8b fields = 10;
constexpr i8b distinct_levels = 100000;

// State the data stage needs, set up once by the constructor; read() can then run repeatedly on
// the same object, because it drops the records it produced.
struct data_job {
  error_handler eh;
  communication ct;
  core_data cdt;
  model_tables mt;
  job_data jd;
  json_core json;
  json_tree root;
  std::vector<wp> values;

  data_job(const std::string &data_file, bool factor) {
    ct.ct_reset(false);
    cdt.cdt_initialise(eh);
    std::string variables, names;
    // Both lists hold the same ten names in the same order: variables goes into the job, with the
    // factor type on v2 when asked, and names describes the host array.
    for (i8b k = 1; k <= fields; ++k) {
      const std::string sep = k > 1 ? ", " : "";
      variables += sep + R"({"name": "v)" + std::to_string(k) + "\"" +
                   (factor && k == 2 ? R"(, "field_type": "vt_integer_factor")" : "") + "}";
      names += sep + R"({"name": "v)" + std::to_string(k) + "\"}";
    }
    root.reset(
        json.parse(R"({"dataset": {"variables": [)" + variables + R"(]}, "data_file": )" + data_file + "}"));
    new_aidtin(eh, ct, json, root->member("dataset"), cdt, mt, jd);
    set_data_variable_links(mt);
    cdt.response_count = 1;
    cdt.response_factors.allocate(1, 2, 0);
    cdt.response_factors(1) = 1;
    values.resize(static_cast<std::size_t>(records * fields));
    // Field k of record r sits at r + k * records, the column-major order declared below. Here k
    // counts from 0, so k == 1 is v2. Its values run from 1000 to 100999: record 1 gives 8919,
    // record 13 gives 1000 + 102947 % 100000 = 3947. As 7919 shares no factor with 100000, each
    // value occurs once in every 100000 successive records, ten times in all.
    for (i8b r = 0; r < records; ++r)
      for (i8b k = 0; k < fields; ++k)
        values[static_cast<std::size_t>(r + k * records)] =
            k == 1 ? static_cast<wp>(1000 + (r * 7919) % distinct_levels) : static_cast<wp>(r % 97 + k);
    const std::string description = R"({"name": "d", "number_of_observations": )" + std::to_string(records) +
                                    R"(, "storage_order": "so_column_major", "variables": [)" + names + "]}";
    // values is a member and is not resized after this, so the pointer stays valid for as long as
    // the job exists.
    cdt.host_data_sets.udst_add(eh, description, values.data(), records, fields);
  }
  void read() {
    read_data_file(eh, ct, json, root.get(), root->member("dataset"), cdt, mt, jd, "");
    if (eh.terminate || jd.records_retained != records)
      throw std::runtime_error("the data stage failed");
    // Dropped so that the next pass starts without these records; this call is part of the timed
    // work.
    jd.records.dst_reset();
  }
};

void run(benchmark::State &state, const std::string &data_file, bool factor) {
  data_job job(data_file, factor);
  for (auto _ : state) {
    job.eh = error_handler{};
    job.jd.FLLKEY(2, 1) = 0;
    job.read();
  }
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_read_data_file_in_memory(benchmark::State &state) {
  run(state, "{}", false);
}
BENCHMARK(BM_read_data_file_in_memory)->Unit(benchmark::kMillisecond);

void BM_read_data_file_scratch(benchmark::State &state) {
  run(state, R"({"noscratch": false})", false);
}
BENCHMARK(BM_read_data_file_scratch)->Unit(benchmark::kMillisecond);

void BM_read_data_file_recode(benchmark::State &state) {
  run(state, R"({"recode": 1})", true);
}
BENCHMARK(BM_read_data_file_recode)->Unit(benchmark::kMillisecond);

// v3 (levels 2..98) is the cross-validated factor, v4 (one fold per level) the fold field.
void BM_crossvala(benchmark::State &state) {
  data_job job("{}", false);
  // Calls the stage directly, not through read(), which would drop the records that crossvala
  // needs in every pass.
  read_data_file(job.eh, job.ct, job.json, job.root.get(), job.root->member("dataset"), job.cdt, job.mt,
                 job.jd, "");
  if (job.eh.terminate || !job.jd.level_order.allocated())
    job.jd.level_order.allocate(1, 2, 1, 0);
  // v3 is not declared as a factor, so its level count is set by hand; 100 covers its largest
  // value, 98.
  job.mt.FLEVEL(3) = 100;
  const crossval_records in{.records = &job.jd.records,
                            .level_order = &job.jd.level_order,
                            .FLLKEY = &job.jd.FLLKEY,
                            .count = job.jd.records_retained,
                            .LBIN = job.cdt.LBIN};
  // Messages from the read are discarded, so message_count below counts those of the fold map
  // alone.
  job.eh = error_handler{};
  farray1<i8b> fold;
  farray2<wp> effects;
  for (auto _ : state) {
    // Set afresh for every call, as the check below takes any other value on return as a failure.
    i8b kcv = 3;
    crossvala(job.eh, 1, in, fold, effects, job.mt, 4, 0, kcv);
    if (job.eh.terminate || kcv != 3 || job.eh.message_count != 0)
      throw std::runtime_error("the fold map failed");
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_crossvala)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ondrel
