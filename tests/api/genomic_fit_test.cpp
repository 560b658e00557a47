// A genomic fit end to end through codr.h: a marker file of 40 genotypes x 300 markers, a random term on
// the genomic relationship formed from it (giv(gen, 1)) and host records; G formed densely in the test
// from the centred markers. With the plain marker method the fit must be the dense REML fit on G (also
// when some genotypes have no records); with a reweighting method it must reach the fixed point of the
// test's dense loop (REML at fixed weights, the weights updated from the dense marker effects, G
// re-formed).
#include "../foundation/scratch_dir.hpp"
#include "fit_host.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ondrel::fit_testing {
namespace genomic_fit_test {
namespace {

constexpr int n_ids = 40, n_markers = 300;

// Codes 0..2 of each genotype (rows) and marker, the records and the dense pieces the test derives.
struct genomic_job {
  std::vector<std::vector<int>> code; // [genotype][marker]
  oracle::matrix Zc;                  // centred values (code - 1), genotypes x markers
  std::vector<double> two_pq;         // 2p(1-p) per marker, p the allele frequency
  double s2pq = 0.0;
  oracle::job_data data;

  genomic_job() {
    oracle::seeded rng(2026);
    code.assign(n_ids, std::vector<int>(n_markers));
    for (auto &row : code)
      for (int &c : row)
        c = rng.integer(0, 2);
    Zc = oracle::matrix(n_ids, n_markers);
    two_pq.assign(n_markers, 0.0);
    for (int j = 0; j < n_markers; ++j) {
      double mean = 0.0;
      for (int k = 0; k < n_ids; ++k) {
        Zc(k, j) = code[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] - 1.0;
        mean += code[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] / static_cast<double>(n_ids);
      }
      const double p = mean / 2.0;
      two_pq[static_cast<std::size_t>(j)] = 2.0 * p * (1.0 - p);
      s2pq += two_pq[static_cast<std::size_t>(j)];
    }
    // Genetic values from the markers, two or three records per genotype.
    std::vector<double> effect(n_markers);
    for (double &e : effect)
      e = 0.15 * rng.normal();
    std::vector<std::vector<double>> rows;
    for (int k = 0; k < n_ids; ++k) {
      double g = 0.0;
      for (int j = 0; j < n_markers; ++j)
        g += Zc(k, j) * effect[static_cast<std::size_t>(j)];
      for (int r = 0; r < 2 + k % 2; ++r)
        rows.push_back({50.0 + g + 1.5 * rng.normal(), static_cast<double>(k + 1)});
    }
    data = oracle::detail::assemble({"y", "gen"}, rows, 0, 0, n_ids, 1, g_matrix(initial_weights(0.0)));
    data.dataset = oracle::detail::describe("genomic", data.nrow,
                                            {R"({"name": "y"})", oracle::detail::factor("gen", n_ids)});
  }

  // The reader's starting weights: 1 / S2PQ under the plain method, 4 (k - t) / (k + 1) / S2PQ under a
  // reweighting one of k degrees of freedom (t = 2, the default offset).
  std::vector<double> initial_weights(double k) const {
    const double w = k > 0.0 ? 4.0 * static_cast<double>(static_cast<float>((k - 2.0) / (k + 1.0) / s2pq))
                             : 4.0 * static_cast<double>(static_cast<float>(0.25 / s2pq));
    return std::vector<double>(n_markers, w);
  }
  oracle::matrix g_matrix(const std::vector<double> &w) const {
    oracle::matrix G(n_ids, n_ids);
    for (int j = 0; j < n_markers; ++j)
      for (int c = 0; c < n_ids; ++c)
        for (int r = 0; r < n_ids; ++r)
          G(r, c) += w[static_cast<std::size_t>(j)] * Zc(r, j) * Zc(c, j);
    return G;
  }
  std::string marker_text() const {
    std::string text = "ID";
    for (int j = 1; j <= n_markers; ++j)
      text += " m" + std::to_string(j);
    text += "\n";
    for (int k = 0; k < n_ids; ++k) {
      text += std::to_string(k + 1);
      for (int c : code[static_cast<std::size_t>(k)])
        text += " " + std::to_string(c);
      text += "\n";
    }
    return text;
  }
  std::string job(const std::string &path, const std::string &marker_options) const {
    return R"({"marker_file": {"name": ")" + path + "\"" + marker_options +
           R"(}, "model": {"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["gen", 1], "already_processed": true}]}}, "options": {)" +
           converge_tightly + "}}";
  }
};

const genomic_job &the_job() {
  static const genomic_job j;
  return j;
}

class genomic_fit : public ScratchDir {};

void expect_no_stand_in(fit_host &host) {
  const std::string m = host.all_messages();
  EXPECT_EQ(m.find("not implemented"), std::string::npos) << m;
}

// The plain method: the fit is genomic BLUP on G = Z Z' / S2PQ.
TEST_F(genomic_fit, PlainMethodFitsTheDenseGenomicReml) {
  const genomic_job &gj = the_job();
  const std::string path = file("genotypes.grr", gj.marker_text());
  fit_host host;
  ASSERT_EQ(host.dataset(gj.data), 0);
  ASSERT_LE(host.process(gj.job(path, "")), 0) << host.all_messages();
  expect_no_stand_in(host);
  const oracle::fit dense = oracle::reml_fit(gj.data.pb);
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  // At the fitted parameters: the dense log-likelihood and its score.
  const double gamma = sigma[0] / sigma[1];
  const oracle::profile at = oracle::reml_profile(gj.data.pb, gamma);
  const std::optional<double> logl = host.real_scalar("SCALAR_LOGLIK");
  ASSERT_TRUE(logl);
  const double constant = 0.5 * dense.df * std::log(2.0 * std::numbers::pi);
  EXPECT_NEAR(*logl, at.loglik + constant, 1e-6);
  EXPECT_LT(std::abs(oracle::reml_score(gj.data.pb, gamma)), 1e-4);
  EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-5));
  EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-5));
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(effect.size(), 1u + n_ids);
  for (int k = 0; k < n_ids; ++k)
    EXPECT_NEAR(effect[static_cast<std::size_t>(k + 1)], dense.u[static_cast<std::size_t>(k)], 1e-5) << k;
}

// Genotypes of the marker file without records: the data factor has 38 levels, the term takes the 40 of
// the structure, and the fit is the dense fit whose last two columns of Z are empty.
TEST_F(genomic_fit, GenotypesWithoutRecordsFitTheDenseGenomicReml) {
  const genomic_job &gj = the_job();
  oracle::job_data d = gj.data;
  std::vector<double> y, gen;
  for (int r = 0; r < d.nrow; ++r)
    if (d.column(r, 1) <= 38.0) {
      y.push_back(d.column(r, 0));
      gen.push_back(d.column(r, 1));
    }
  const int nrec = static_cast<int>(y.size());
  d.nrow = nrec;
  d.data = y;
  d.data.insert(d.data.end(), gen.begin(), gen.end());
  d.dataset =
      oracle::detail::describe("genomic", nrec, {R"({"name": "y"})", oracle::detail::factor("gen", 38)});
  oracle::problem pb = gj.data.pb;
  pb.X = oracle::matrix(nrec, 1);
  pb.Z = oracle::matrix(nrec, n_ids);
  pb.y = y;
  for (int r = 0; r < nrec; ++r) {
    pb.X(r, 0) = 1.0;
    pb.Z(r, static_cast<int>(gen[static_cast<std::size_t>(r)]) - 1) = 1.0;
  }
  const oracle::fit dense = oracle::reml_fit(pb);
  const std::string path = file("genotypes.grr", gj.marker_text());
  fit_host host;
  ASSERT_EQ(host.dataset(d), 0);
  ASSERT_LE(host.process(gj.job(path, "")), 0) << host.all_messages();
  expect_no_stand_in(host);
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  EXPECT_TRUE(near_relative(sigma[0], dense.sigma2_u(), 1e-5));
  EXPECT_TRUE(near_relative(sigma[1], dense.sigma2, 1e-5));
  const std::vector<double> effect = host.reals("TABLE_SLN:EFFECT");
  ASSERT_EQ(effect.size(), 1u + n_ids);
  for (int k = 0; k < n_ids; ++k)
    EXPECT_NEAR(effect[static_cast<std::size_t>(k + 1)], dense.u[static_cast<std::size_t>(k)], 1e-5) << k;
}

// A reweighting method without the Bayes B step: the components of the fit's end agree with the fixed
// point of the dense loop.
TEST_F(genomic_fit, ReweightingReachesTheDenseFixedPoint) {
  const genomic_job &gj = the_job();
  const double k = 3.0; // "method": 3
  std::vector<double> w = gj.initial_weights(k);
  double s = gj.s2pq, sigma2_u = 0.0, sigma2_e = 0.0, first_sigma2_u = 0.0;
  oracle::problem pb = gj.data.pb;
  int rounds = 0;
  for (; rounds < 500; ++rounds) {
    pb.G = gj.g_matrix(w);
    const oracle::fit f = oracle::reml_fit(pb);
    sigma2_u = f.sigma2_u();
    sigma2_e = f.sigma2;
    if (rounds == 0)
      first_sigma2_u = sigma2_u;
    const oracle::matrix ginv = oracle::cholesky(pb.G).inverse();
    std::vector<double> v(n_ids, 0.0);
    for (int i = 0; i < n_ids; ++i)
      for (int c = 0; c < n_ids; ++c)
        v[static_cast<std::size_t>(i)] += ginv(i, c) * f.u[static_cast<std::size_t>(c)];
    double change = 0.0, sw = 0.0, swpq = 0.0;
    std::vector<double> next(n_markers);
    for (int j = 0; j < n_markers; ++j) {
      double K = 0.0;
      for (int i = 0; i < n_ids; ++i)
        K += gj.Zc(i, j) * v[static_cast<std::size_t>(i)];
      const double u = w[static_cast<std::size_t>(j)] * K;
      // The offset is 0 in the updates: the genomic parameter is not unbounded.
      next[static_cast<std::size_t>(j)] = (u * u / sigma2_u + k / s) / (k + 1.0);
      change = std::max(change, std::abs(next[static_cast<std::size_t>(j)] - w[static_cast<std::size_t>(j)]));
      sw += next[static_cast<std::size_t>(j)];
      swpq += next[static_cast<std::size_t>(j)] * gj.two_pq[static_cast<std::size_t>(j)];
    }
    w = next;
    s = n_markers * swpq / sw;
    if (change < 1e-10)
      break;
  }
  ASSERT_LT(rounds, 500) << "the dense loop did not settle";
  // The reweighting must matter: the fixed point is not the fit at the starting weights.
  EXPECT_FALSE(near_relative(sigma2_u, first_sigma2_u, 1e-2)) << sigma2_u << " " << first_sigma2_u;
  const std::string path = file("genotypes.grr", gj.marker_text());
  fit_host host;
  ASSERT_EQ(host.dataset(gj.data), 0);
  ASSERT_LE(host.process(gj.job(path, R"(, "method": 3)")), 0) << host.all_messages();
  expect_no_stand_in(host);
  const std::vector<double> sigma = host.reals("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 2u) << host.all_messages();
  EXPECT_TRUE(near_relative(sigma[0], sigma2_u, 1e-4));
  EXPECT_TRUE(near_relative(sigma[1], sigma2_e, 1e-4));
}

} // namespace
} // namespace genomic_fit_test
} // namespace ondrel::fit_testing
