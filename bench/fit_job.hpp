// The job building shared by the benchmarks of whole fits through the C interface: simulated data
// sets and their descriptions, the synthetic pedigree's animals with breeding values, the fit's own
// stage timers read back per iteration, and the scratch directory the fits run in.
#pragma once

#include "ondrel/codr.h"
#include "synthetic_pedigree.hpp"

#include "api/handle_type.hpp"
#include "api/odr_object.hpp"
#include "foundation/error_handler_type.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ondrel::bench_fit {

inline int32_t len(const std::string &s) {
  return static_cast<int32_t>(s.size());
}

inline double normal(ondrel::splitmix &rng) {
  const double u = (static_cast<double>(rng.next() >> 11) + 0.5) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * rng.unif());
}

struct job {
  std::vector<double> data; // column-major
  int32_t nrow = 0, ncol = 0;
  std::string description, text;
};

inline std::string factor(const std::string &name, i8b levels) {
  return R"({"name": ")" + name + R"(", "field_type": "vt_integer_factor", "number_of_levels": )" +
         std::to_string(levels) + "}";
}

inline std::string describe(const std::string &name, int32_t nrow, std::initializer_list<std::string> variables) {
  std::string t = R"({"name": ")" + name + R"(", "number_of_observations": )" + std::to_string(nrow) +
                  R"(, "number_of_variables": )" + std::to_string(variables.size()) + R"(, "variables": [)";
  const char *sep = "";
  for (const std::string &v : variables) {
    t += sep + v;
    sep = ", ";
  }
  return t + "]}";
}

// The pedigree as a fit reads it: "code sire dam" lines, 0 unknown, founders included.
inline void write_pedigree_file(const ondrel::synthetic_pedigree &ped, const std::string &path) {
  std::ofstream out(path);
  for (i8b k = 1; k <= ped.n; ++k)
    out << k << ' ' << ped.sire[static_cast<std::size_t>(k)] << ' ' << ped.dam[static_cast<std::size_t>(k)]
        << '\n';
}

// The animals of a synthetic pedigree (written to `pedigree_path`) with their breeding values drawn
// down the pedigree (σ²_a = 1, half the parents' sum plus Mendelian sampling) and herd-year effects.
struct simulated_animals {
  std::string pedigree_path;
  ondrel::synthetic_pedigree ped;
  i8b herd_years;
  ondrel::splitmix rng{99};
  std::vector<double> bv, hy;

  // `levels` herd-years, or (0) as many as the animal model of the ordering benchmarks has.
  simulated_animals(i8b animals, const std::string &path, i8b levels = 0)
      : pedigree_path(path), ped(ondrel::make_pedigree(animals)),
        herd_years(levels > 0 ? levels : ondrel::animal_model_herd_years(animals)), bv(static_cast<std::size_t>(ped.n) + 1, 0.0),
        hy(static_cast<std::size_t>(herd_years)) {
    write_pedigree_file(ped, pedigree_path);
    for (double &v : hy)
      v = normal(rng);
  }
  // Animal k's breeding value, its parents' drawn before.
  double draw(i8b k) {
    const i8b s = ped.sire[static_cast<std::size_t>(k)], d = ped.dam[static_cast<std::size_t>(k)];
    const double parents = 0.5 * (bv[static_cast<std::size_t>(s)] + bv[static_cast<std::size_t>(d)]);
    const double mendelian = std::sqrt(1.0 - 0.25 * ((s > 0) + (d > 0)));
    return bv[static_cast<std::size_t>(k)] = parents + mendelian * normal(rng);
  }
  // A record of animal k in herd-year h (1-based) with σ²_e = 2.
  double record(i8b k, i8b h) {
    return 100.0 + hy[static_cast<std::size_t>(h - 1)] + bv[static_cast<std::size_t>(k)] +
           std::sqrt(2.0) * normal(rng);
  }
  // The job of records (y, herd-year, animal) in `data`, column-major, on `threads` threads.
  void finish(job &j, int threads) const {
    j.ncol = 3;
    j.description = describe(
        "animals", j.nrow,
        {R"({"name": "y"})", factor("hy", herd_years), R"({"name": "animal", "is_pedigree_factor": true})"});
    j.text =
        R"({"pedigree_file": {"name": ")" + pedigree_path +
        R"("}, "model": {"response": "y", "fixed": "mu + hy", "random": "animal"}, "options": {"debug": 256, "maximum_number_of_threads": )" +
        std::to_string(threads) + "}}";
  }
};

// One record per animal of the pedigree, one thread; `levels` herd-years as simulated_animals takes them.
inline job animal_job(i8b animals, const std::string &pedigree_path, i8b levels = 0) {
  simulated_animals sim(animals, pedigree_path, levels);
  job j;
  j.nrow = static_cast<int32_t>(sim.ped.n);
  j.data.resize(3 * static_cast<std::size_t>(j.nrow));
  for (i8b k = 1; k <= sim.ped.n; ++k) {
    sim.draw(k);
    const std::size_t r = static_cast<std::size_t>(k - 1);
    const i8b h = sim.rng.below(sim.herd_years) + 1;
    j.data[static_cast<std::size_t>(j.nrow) + r] = static_cast<double>(h);
    j.data[2 * static_cast<std::size_t>(j.nrow) + r] = static_cast<double>(k);
    j.data[r] = sim.record(k, h);
  }
  sim.finish(j, 1);
  return j;
}

// A new object given the job's data set and then its text (`text`), the fit's stage timers' reports
// (printed to standard output when the job's "debug" option switches them on) going to "timings.txt".
inline void run_job(int32_t &status, codr_handle &h, const job &j, const std::string &text) {
  codr_initialise(&status, &h, "ODR", 3);
  codr_input_real_2d(&status, &h, j.description.data(), len(j.description), j.data.data(), j.nrow, j.ncol);
  std::fflush(stdout);
  const int saved_stdout = dup(1), printed = open("timings.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(printed, 1);
  if (status <= 0)
    codr_process(&status, &h, text.data(), len(text));
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(printed);
  close(saved_stdout);
}

// The fit's own stage timers (milliseconds), per iteration on average, grouped as the closing note
// reports them. The stage timers of an iteration are reset at its start, so their reports, printed
// after each iteration, are summed; the whole iteration's timer runs on over the fit.
struct iteration_split {
  double whole = 0, assembly = 0, ordering = 0, factorisation = 0, inversion = 0, ai_update = 0, setup = 0;
};

// The stage timers' reports in `printed` summed over the iterations, by timer name.
inline std::map<std::string, double> stage_totals(const std::string &printed) {
  std::map<std::string, double> total;
  std::ifstream in(printed);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ITERATION ", 0) == 0)
      inside = true;
    else if (line.rfind("... ITERATION ", 0) == 0)
      inside = false;
    else if (inside) {
      std::istringstream row(line);
      std::string name, colon;
      double ms = 0;
      if (row >> name) {
        if (!name.empty() && name.back() == ':')
          name.pop_back();
        else
          row >> colon;
        if (row >> ms)
          total[name] += ms;
      }
    }
  }
  return total;
}

inline iteration_split mean_iteration(codr_handle h, const std::string &printed, int32_t iterations) {
  std::map<std::string, double> total = stage_totals(printed);
  iteration_split s;
  ondrel::error_handler eh;
  ondrel::i8b type = 0;
  ondrel::odr_object *o = nullptr;
  ondrel::handle_to_object(eh, h, type, &o);
  if (o == nullptr || iterations <= 0)
    return s;
  const ondrel::timing_store &ts = o->cdt.timers;
  auto timer = [&](const char *name, const char *group) {
    const i8b id = ts.ts_find_id(name, group);
    return id > 0 ? static_cast<double>(ts.timers(id).total) : 0.0;
  };
  const double n = iterations;
  s.whole = timer("K7VITR", "DEFAULT_GROUP") / n;
  s.assembly = (total["K7VSSF"] + total["K7VXXS"] + total["K7VXXG"]) / n;
  s.ordering = total["REORDER_MATRIX"] / n;
  s.factorisation = total["K7VXXAIL"] / n;
  s.inversion = total["K7VWVA"] / n;
  s.ai_update = (total["K7VWVG"] + total["K7VWVC"] + total["K7VSCG"] + total["K7VSCR"] + total["K7VUPD"]) / n;
  s.setup = timer("AIDATA_BODY", "AIDATA_BODY") - timer("AIWORK", "AIWORK");
  return s;
}

// The fits run in a scratch directory, removed at exit: they write their report files into the
// working directory, and the benchmark writes the pedigree file and the timers' reports there.
struct scratch {
  std::filesystem::path dir;
  scratch() {
    char tmpl[] = "/tmp/ondrel_bench_fit_XXXXXX";
    if (const char *made = mkdtemp(tmpl); made != nullptr && chdir(made) == 0)
      dir = made;
  }
  ~scratch() {
    std::error_code ignored;
    if (!dir.empty() && chdir("/") == 0)
      std::filesystem::remove_all(dir, ignored);
  }
};

inline std::string scratch_directory() {
  static scratch s;
  return s.dir.empty() ? std::string(".") : s.dir.string();
}


} // namespace ondrel::bench_fit
