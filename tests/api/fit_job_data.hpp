// Seeded data for the model-fit jobs checked through the C interface: each generator gives the data
// set as the host passes it (column-major, NaN for a missing response) and the same records as a
// dense problem for the REML oracle (records with a missing response left out).
#pragma once

#include "dense_reml_oracle.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace ondrel::oracle {

// Draws of fixed sequence on every platform: the engine is specified by the standard, the
// distributions are not, so they are written here.
class seeded {
public:
  explicit seeded(std::uint64_t seed) : engine_(seed) {}
  double uniform() { return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53; }
  int integer(int lo, int hi) { return lo + static_cast<int>(uniform() * (hi - lo + 1)); }
  double normal() {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * std::numbers::pi * uniform());
  }

private:
  std::mt19937_64 engine_;
};

struct job_data {
  std::vector<std::string> names; // the variables, in column order; the response first
  int nrow = 0;
  std::vector<double> data; // nrow x names.size(), column-major
  int missing = 0;          // responses that are NaN
  std::string pedigree;     // "animal sire dam" lines, 0 unknown; empty without a pedigree
  std::string dataset;      // the description a host gives with the data
  problem pb;               // the records with a response
  double column(int record, int variable) const {
    return data[static_cast<std::size_t>(variable) * static_cast<std::size_t>(nrow) +
                static_cast<std::size_t>(record)];
  }
};

namespace detail {

// Lays out the records (one row each: the response, then the factor codes from 1) and the oracle
// problem: X the mean and the levels 2.. of the fixed factor (when it has more than one level), Z
// the incidence of the random factor with q levels.
// The variables, each a JSON object text; the response first.
inline std::string describe(const std::string &name, int nrow, const std::vector<std::string> &variables) {
  std::string text = R"({"dataset": {"name": ")" + name + R"(", "number_of_observations": )" +
                     std::to_string(nrow) + R"(, "number_of_variables": )" +
                     std::to_string(variables.size()) + R"(, "variables": [)";
  for (std::size_t k = 0; k < variables.size(); ++k)
    text += (k > 0 ? ", " : "") + variables[k];
  return text + "]}}";
}

inline std::string factor(const std::string &name, int levels) {
  return R"({"name": ")" + name + R"(", "field_type": "vt_integer_factor", "number_of_levels": )" +
         std::to_string(levels) + "}";
}

inline job_data assemble(std::vector<std::string> names, const std::vector<std::vector<double>> &rows,
                         int fixed_levels, int fixed_column, int random_levels, int random_column,
                         const matrix &g) {
  job_data d;
  d.names = std::move(names);
  d.nrow = static_cast<int>(rows.size());
  const std::size_t ncol = d.names.size();
  d.data.resize(ncol * rows.size());
  int kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < ncol; ++j)
      d.data[j * rows.size() + i] = rows[i][j];
    if (std::isnan(rows[i][0]))
      ++d.missing;
    else
      ++kept;
  }
  const int p = fixed_levels > 1 ? fixed_levels : 1;
  d.pb.X = matrix(kept, p);
  d.pb.Z = matrix(kept, random_levels);
  d.pb.G = g;
  d.pb.term_columns = fixed_levels > 1 ? std::vector<int>{1, fixed_levels - 1} : std::vector<int>{1};
  int r = 0;
  for (const std::vector<double> &row : rows) {
    if (std::isnan(row[0]))
      continue;
    d.pb.y.push_back(row[0]);
    d.pb.X(r, 0) = 1.0;
    if (fixed_levels > 1) {
      const int level = static_cast<int>(row[static_cast<std::size_t>(fixed_column)]);
      if (level > 1)
        d.pb.X(r, level - 1) = 1.0;
    }
    d.pb.Z(r, static_cast<int>(row[static_cast<std::size_t>(random_column)]) - 1) = 1.0;
    ++r;
  }
  return d;
}

} // namespace detail

// Job 1: y with a random "gen" of 12 groups of 2 to 9 records.
inline job_data one_way_job(std::uint64_t seed = 20261214) {
  seeded rng(seed);
  const int groups = 12;
  const double sigma_u = 2.0, sigma_e = 1.2;
  std::vector<std::vector<double>> rows;
  for (int g = 1; g <= groups; ++g) {
    const double u = sigma_u * rng.normal();
    const int size = rng.integer(2, 9);
    for (int k = 0; k < size; ++k)
      rows.push_back({30.0 + u + sigma_e * rng.normal(), static_cast<double>(g)});
  }
  job_data d = detail::assemble({"y", "gen"}, rows, 0, 0, groups, 1, matrix::identity(groups));
  d.dataset = detail::describe("one_way", d.nrow, {R"({"name": "y"})", detail::factor("gen", groups)});
  return d;
}

// Job 2: a fixed "trt" of 4 levels and a random "blk" of 15, 0 to 3 records per cell, and a tenth
// of the responses (rounded) missing.
inline job_data blocks_job(std::uint64_t seed = 7151) {
  seeded rng(seed);
  const int levels = 4, blocks = 15;
  const double effect[levels] = {0.0, 1.5, -1.0, 3.0};
  const double sigma_b = 1.8, sigma_e = 1.0;
  std::vector<std::vector<double>> rows;
  for (int b = 1; b <= blocks; ++b) {
    const double u = sigma_b * rng.normal();
    for (int t = 1; t <= levels; ++t) {
      const int count = b == 1 ? 1 : rng.integer(0, 3); // the first block holds every level
      for (int k = 0; k < count; ++k)
        rows.push_back({20.0 + effect[t - 1] + u + sigma_e * rng.normal(), static_cast<double>(t),
                        static_cast<double>(b)});
    }
  }
  const int missing = static_cast<int>(std::lround(0.1 * static_cast<double>(rows.size())));
  for (int m = 0; m < missing;) {
    std::vector<double> &row =
        rows[static_cast<std::size_t>(rng.integer(0, static_cast<int>(rows.size()) - 1))];
    if (!std::isnan(row[0])) {
      row[0] = std::numeric_limits<double>::quiet_NaN();
      ++m;
    }
  }
  job_data d = detail::assemble({"y", "trt", "blk"}, rows, levels, 1, blocks, 2, matrix::identity(blocks));
  d.dataset = detail::describe(
      "blocks", d.nrow, {R"({"name": "y"})", detail::factor("trt", levels), detail::factor("blk", blocks)});
  return d;
}

// Breeding values of animals related by `a`, of standard deviation `sigma`: sigma L z with L the
// Cholesky factor of a and z standard normal draws, drawn first.
inline std::vector<double> breeding_values(const matrix &a, double sigma, seeded &rng) {
  const cholesky ca(a);
  const std::size_t n = static_cast<std::size_t>(a.rows);
  std::vector<double> z(n), breeding(n, 0.0);
  for (double &v : z)
    v = rng.normal();
  for (int i = 0; i < a.rows; ++i)
    for (int k = 0; k <= i; ++k)
      breeding[static_cast<std::size_t>(i)] += sigma * ca.l(i, k) * z[static_cast<std::size_t>(k)];
  return breeding;
}

// Job 3: an animal model on a pedigree of 60 animals over 4 generations of 15, founders unrelated;
// later generations take parents from the two generations before, mating relatives now and then,
// so some animals are inbred; a parent is unknown now and then. One record on each of 40 animals.
inline job_data animal_job(std::uint64_t seed = 4242) {
  seeded rng(seed);
  const int per_generation = 15, animals = 4 * per_generation;
  std::vector<int> sire(animals, 0), dam(animals, 0);
  for (int i = per_generation; i < animals; ++i) {
    const int generation = i / per_generation;
    const int lo = (generation >= 2 ? generation - 2 : 0) * per_generation,
              hi = generation * per_generation - 1;
    sire[static_cast<std::size_t>(i)] = rng.integer(lo, hi) + 1;
    do
      dam[static_cast<std::size_t>(i)] = rng.integer(lo, hi) + 1;
    while (dam[static_cast<std::size_t>(i)] == sire[static_cast<std::size_t>(i)]);
    if (rng.uniform() < 0.1)
      (rng.uniform() < 0.5 ? sire : dam)[static_cast<std::size_t>(i)] = 0;
  }
  const matrix a = relationship_matrix(sire, dam);
  const double sigma_a = 2.5, sigma_e = 1.2;
  const std::vector<double> breeding = breeding_values(a, sigma_a, rng);
  std::vector<std::vector<double>> rows; // the founders and the last 5 animals have no record
  for (int i = per_generation; i < animals - 5; ++i)
    rows.push_back({100.0 + breeding[static_cast<std::size_t>(i)] + sigma_e * rng.normal(), i + 1.0});
  job_data d = detail::assemble({"y", "animal"}, rows, 0, 0, animals, 1, a);
  for (int i = 0; i < animals; ++i)
    d.pedigree += std::to_string(i + 1) + ' ' + std::to_string(sire[static_cast<std::size_t>(i)]) + ' ' +
                  std::to_string(dam[static_cast<std::size_t>(i)]) + '\n';
  d.dataset = detail::describe("animals", d.nrow,
                               {R"({"name": "y"})", R"({"name": "animal", "is_pedigree_factor": true})"});
  return d;
}

// Plots crossed with environments, `reps` records of each plot in each environment, plot by plot:
// y = 10 + env effect + u(env, plot) + 0.8 × noise, u = C z across the environments of a plot (C lower
// triangular). The problem's X holds mu and env 2.., its Z (envs × plots columns) the plots alone.
template <std::size_t envs>
job_data env_plots_job(std::uint64_t seed, const double (&effect)[envs], const double (&c)[envs][envs],
                       int plots, int reps) {
  seeded rng(seed);
  std::vector<std::vector<double>> rows;
  for (int g = 1; g <= plots; ++g) {
    double z[envs], u[envs] = {};
    for (double &v : z)
      v = rng.normal();
    for (std::size_t i = 0; i < envs; ++i)
      for (std::size_t k = 0; k <= i; ++k)
        u[i] += c[i][k] * z[k];
    for (std::size_t e = 1; e <= envs; ++e)
      for (int r = 0; r < reps; ++r)
        rows.push_back({10.0 + effect[e - 1] + u[e - 1] + 0.8 * rng.normal(), static_cast<double>(e),
                        static_cast<double>(g)});
  }
  const int n = static_cast<int>(envs);
  job_data out =
      detail::assemble({"y", "env", "plot"}, rows, n, 1, n * plots, 2, matrix::identity(n * plots));
  out.dataset = detail::describe(
      "env_plots", out.nrow, {R"({"name": "y"})", detail::factor("env", n), detail::factor("plot", plots)});
  return out;
}

} // namespace ondrel::oracle
