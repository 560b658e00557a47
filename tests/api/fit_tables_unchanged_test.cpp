// The tables and scalars of five fits as they were when the texts under tests/data/fit_tables were
// written: the three end-to-end jobs and small versions of the two jobs of bench/fit_job ((a) fixed
// and random factors, (b) an animal model on a synthetic pedigree). Texts must match exactly; numbers
// may differ only by the rounding of the BLAS kernels OpenBLAS picks for the processor (a few units
// in the ninth digit after convergence), so any real change of a value fails. A change meant to move
// the numbers rewrites the texts with ONDREL_WRITE_FIT_TABLES=1 and says why in its commit.
#include "../../bench/synthetic_pedigree.hpp"
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include "foundation/json_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace fit_tables_unchanged_test {
namespace {

// Two lines agree when their words do, numbers up to the rounding of the processor's BLAS kernels:
// relative 1e-7 of the larger, or 1e-9 absolute for values near zero.
bool same_up_to_rounding(const std::string &a, const std::string &b) {
  std::istringstream wa(a), wb(b);
  std::string x, y;
  for (;;) {
    const bool ma = static_cast<bool>(wa >> x), mb = static_cast<bool>(wb >> y);
    if (!ma || !mb)
      return ma == mb;
    if (x == y)
      continue;
    char *ex = nullptr, *ey = nullptr;
    const double u = std::strtod(x.c_str(), &ex), v = std::strtod(y.c_str(), &ey);
    if (*ex != '\0' || *ey != '\0' || ex == x.c_str() || ey == y.c_str() || !std::isfinite(u) || !std::isfinite(v))
      return false;
    if (std::abs(u - v) > 1e-7 * std::max(std::abs(u), std::abs(v)) + 1e-9)
      return false;
  }
}

// Every digit a double holds.
std::string digits(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The folder of the texts: $ONDREL_TEST_DATA/fit_tables, else the one beside this source.
std::filesystem::path tables_folder() {
  if (const char *d = std::getenv("ONDREL_TEST_DATA"); d != nullptr && *d != '\0')
    return std::filesystem::path(d) / "fit_tables";
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "fit_tables";
}

// The names of the object's outputs that start with `prefix`, from "AVAILABLE_OUTPUT".
std::vector<std::string> outputs_named(codr_handle *h, const std::string &prefix) {
  std::vector<std::string> names;
  const std::string text = codr_testing::output_json(h, "AVAILABLE_OUTPUT").text;
  for (std::size_t at = text.find('"' + prefix); at != std::string::npos; at = text.find('"' + prefix, at + 1)) {
    const std::size_t end = text.find('"', at + 1);
    if (end == std::string::npos)
      break;
    const std::string name = text.substr(at + 1, end - at - 1);
    if (name.find(':') == std::string::npos &&
        std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One table row by row: its real, integer and text cells.
std::string table_text(codr_handle *h, const std::string &id) {
  std::ostringstream out;
  out << "== " << id << '\n';
  int32_t status = -12345, lrv = 0, liv = 0, lcv = 0;
  codr_output_table_data(&status, h, id.data(), len(id), nullptr, &lrv, nullptr, &liv, nullptr, &lcv);
  if (status != 4 && status != 0) {
    out << "(none: status " << status << ")\n";
    return out.str();
  }
  std::vector<double> rv(static_cast<std::size_t>(std::max(lrv, 1)));
  std::vector<int32_t> iv(static_cast<std::size_t>(std::max(liv, 1)));
  std::string cv(static_cast<std::size_t>(std::max(lcv, 1)), '\0');
  codr_output_table_data(&status, h, id.data(), len(id), rv.data(), &lrv, iv.data(), &liv, cv.data(), &lcv);
  out << "status " << status << " reals " << lrv << " integers " << liv << " texts " << lcv << '\n';
  for (int32_t k = 0; k < lrv; ++k)
    out << digits(rv[static_cast<std::size_t>(k)]) << '\n';
  for (int32_t k = 0; k < liv; ++k)
    out << iv[static_cast<std::size_t>(k)] << '\n';
  for (char &c : cv)
    if (c == '\0')
      c = '|';
  out << cv.substr(0, static_cast<std::size_t>(std::max(lcv, 0))) << '\n';
  return out.str();
}

std::string scalar_text(fit_host &host, const std::string &id) {
  if (const std::optional<double> v = host.real_scalar(id))
    return id + " " + digits(*v) + '\n';
  if (const std::optional<int32_t> v = host.integer_scalar(id))
    return id + " " + std::to_string(*v) + '\n';
  return id + " " + codr_testing::output_json(&host.h, id).text + '\n';
}

// What the guard compares: the five tables and every scalar.
std::string fit_text(fit_host &host) {
  std::string text;
  for (const char *table : {"TABLE_VARCOMP", "TABLE_SLN", "TABLE_YHT", "TABLE_WALD", "TABLE_TRACE"})
    text += table_text(&host.h, table);
  text += "== scalars\n";
  for (const std::string &id : outputs_named(&host.h, "SCALAR_"))
    text += scalar_text(host, id);
  return text;
}

// The jobs of bench/fit_job at a small size, drawn as the benchmark draws them.
double normal(splitmix &rng) {
  const double u = (static_cast<double>(rng.next() >> 11) + 0.5) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * rng.unif());
}

struct bench_job {
  std::vector<double> data; // column-major
  int32_t nrow = 0, ncol = 0;
  std::string description;
};

std::string factor_variable(const std::string &name, i8b levels) {
  return R"({"name": ")" + name + R"(", "field_type": "vt_integer_factor", "number_of_levels": )" +
         std::to_string(levels) + "}";
}

std::string described(const std::string &name, int32_t nrow, const std::vector<std::string> &variables) {
  std::string t = R"({"name": ")" + name + R"(", "number_of_observations": )" + std::to_string(nrow) +
                  R"(, "number_of_variables": )" + std::to_string(variables.size()) + R"(, "variables": [)";
  for (std::size_t k = 0; k < variables.size(); ++k)
    t += (k > 0 ? ", " : "") + variables[k];
  return t + "]}";
}

// (a): y = 10 + trt effect + u + e.
bench_job factors_job(int32_t records, i8b fixed_levels, i8b random_levels) {
  splitmix rng{2026};
  bench_job j;
  j.nrow = records;
  j.ncol = 3;
  j.data.resize(3 * static_cast<std::size_t>(records));
  std::vector<double> effect(static_cast<std::size_t>(fixed_levels)), u(static_cast<std::size_t>(random_levels));
  for (double &v : effect)
    v = normal(rng);
  for (double &v : u)
    v = normal(rng);
  const auto n = static_cast<std::size_t>(records);
  for (std::size_t r = 0; r < n; ++r) {
    const i8b t = rng.below(fixed_levels), b = rng.below(random_levels);
    j.data[n + r] = static_cast<double>(t + 1);
    j.data[2 * n + r] = static_cast<double>(b + 1);
    j.data[r] = 10.0 + effect[static_cast<std::size_t>(t)] + u[static_cast<std::size_t>(b)] +
                std::sqrt(2.0) * normal(rng);
  }
  j.description = described("factors", records,
                            {R"({"name": "y"})", factor_variable("trt", fixed_levels),
                             factor_variable("blk", random_levels)});
  return j;
}

// (b): one record per animal of a synthetic pedigree, herd-years, breeding values drawn down it.
bench_job animal_job(i8b animals, std::string &pedigree) {
  const synthetic_pedigree ped = make_pedigree(animals);
  const i8b herd_years = animal_model_herd_years(animals);
  splitmix rng{99};
  std::vector<double> bv(static_cast<std::size_t>(ped.n) + 1, 0.0), hy(static_cast<std::size_t>(herd_years));
  for (double &v : hy)
    v = normal(rng);
  bench_job j;
  j.nrow = static_cast<int32_t>(ped.n);
  j.ncol = 3;
  j.data.resize(3 * static_cast<std::size_t>(j.nrow));
  const auto n = static_cast<std::size_t>(j.nrow);
  for (i8b k = 1; k <= ped.n; ++k) {
    const i8b s = ped.sire[static_cast<std::size_t>(k)], d = ped.dam[static_cast<std::size_t>(k)];
    pedigree += std::to_string(k) + ' ' + std::to_string(s) + ' ' + std::to_string(d) + '\n';
    const double parents = 0.5 * (bv[static_cast<std::size_t>(s)] + bv[static_cast<std::size_t>(d)]);
    bv[static_cast<std::size_t>(k)] = parents + std::sqrt(1.0 - 0.25 * ((s > 0) + (d > 0))) * normal(rng);
    const std::size_t r = static_cast<std::size_t>(k - 1);
    const i8b h = rng.below(herd_years) + 1;
    j.data[n + r] = static_cast<double>(h);
    j.data[2 * n + r] = static_cast<double>(k);
    j.data[r] = 100.0 + hy[static_cast<std::size_t>(h - 1)] + bv[static_cast<std::size_t>(k)] +
                std::sqrt(2.0) * normal(rng);
  }
  j.description = described("animals", j.nrow,
                            {R"({"name": "y"})", factor_variable("hy", herd_years),
                             R"({"name": "animal", "is_pedigree_factor": true})"});
  return j;
}

const std::string one_thread = R"("maximum_number_of_threads": 1)";

class fit_tables_unchanged : public ScratchDir {
protected:
  // Fits `job` on a fresh object given `data` and compares its text with <name>.txt (or writes it
  // when asked to).
  void compare(const std::string &name, const std::string &description, const std::vector<double> &data,
               int32_t nrow, int32_t ncol, const std::string &job) {
    fit_host host;
    int32_t status = -12345;
    codr_input_real_2d(&status, &host.h, description.data(), len(description), data.data(), nrow, ncol);
    ASSERT_EQ(status, 0) << host.all_messages();
    status = host.process(job);
    ASSERT_LE(status, 0) << host.all_messages();
    const std::string got = fit_text(host);
    const std::filesystem::path path = tables_folder() / (name + ".txt");
    if (const char *w = std::getenv("ONDREL_WRITE_FIT_TABLES"); w != nullptr && *w == '1') {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no text " << path;
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got == expected)
      return;
    // The first line that differs beyond rounding, and the whole text beside the old one for a diff.
    std::istringstream a(expected), b(got);
    std::string la, lb;
    bool differs = false;
    for (int line = 1; !differs; ++line) {
      const bool ma = static_cast<bool>(std::getline(a, la)), mb = static_cast<bool>(std::getline(b, lb));
      if (!ma && !mb)
        break;
      if (ma != mb || (la != lb && !same_up_to_rounding(la, lb))) {
        ADD_FAILURE() << name << ": line " << line << " was \"" << la << "\", is \"" << lb << "\"";
        differs = true;
      }
    }
    if (!differs)
      return;
    const std::filesystem::path kept = std::filesystem::temp_directory_path() / ("ondrel_" + name + ".txt");
    std::ofstream(kept, std::ios::binary) << got;
    ADD_FAILURE() << "the new text is in " << kept;
  }
  void compare(const std::string &name, const oracle::job_data &d, const std::string &job) {
    compare(name, d.dataset, d.data, d.nrow, static_cast<int32_t>(d.names.size()), job);
  }
};

const std::string options = converge_tightly + ", " + one_thread;

TEST_F(fit_tables_unchanged, EndToEndJobs) {
  compare("one_way", one_way(), one_way_text(options));
  compare("blocks", blocks(), blocks_text(options));
  compare("animals", animals(), animal_text(file("pedigree.txt", animals().pedigree), options));
}

TEST_F(fit_tables_unchanged, BenchmarkJobsAtASmallSize) {
  const bench_job a = factors_job(1500, 10, 200);
  compare("factors", a.description, a.data, a.nrow, a.ncol,
          R"({"model": {"response": "y", "fixed": "mu + trt", "random": "blk"}, "options": {)" + one_thread + "}}");
  std::string pedigree;
  const bench_job b = animal_job(1500, pedigree);
  compare("animal", b.description, b.data, b.nrow, b.ncol,
          R"({"pedigree_file": {"name": ")" + file("animal_pedigree.txt", pedigree) +
              R"("}, "model": {"response": "y", "fixed": "mu + hy", "random": "animal"}, "options": {)" +
              one_thread + "}}");
}

} // namespace
} // namespace fit_tables_unchanged_test
} // namespace ondrel::fit_testing
