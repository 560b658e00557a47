// Marker effects of a genomic term on 40 genotyped individuals and 300 markers (single-precision values
// and two-bit codes): G formed densely in the test from the centred markers, a genomic BLUP fit state from
// dense mixed-model equations solved with LAPACK; the effects and their standard errors against the dense
// formulas with the genomic term in the dense block and in the sparse part; the reweighting and Bayes B
// passes; the marker report's lines and file.
#include "fit/reports/gblup_markers.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "json_access/marker_data_type.hpp"

#include "../../api/dense_reml_oracle.hpp"
#include "../../foundation/captured_unit.hpp"
#include "../../foundation/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace gblup_markers_test {
namespace {

using oracle::matrix;

constexpr int n_ids = 40, n_markers = 300, n_records = 80;
constexpr i8b genomic_g = 2; // the G-inverse is known matrix 3, its structure code -3

// A marker set and the dense quantities the test derives from it.
struct marker_fixture {
  marker_data md;
  std::vector<std::vector<double>> value; // value[j][k]: marker j (0-based) of genotype k as read
  matrix Z;                               // centred values, genotypes x markers
  matrix G, Ginv;
  std::vector<wp> giv; // packed G-inverse

  marker_fixture(bool coded, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> code(0, 2), quarter(0, 8);
    md.ids = n_ids;
    md.markers = n_markers;
    md.label_mode = 1;
    md.method = 0;
    md.pev = 1;
    value.assign(n_markers, std::vector<double>(n_ids));
    if (coded) {
      md.smode = 2;
      md.values_per_word = 16;
      md.levels = 3;
      md.step = 1.0f;
      md.rdata.allocate(1, (n_markers + 15) / 16, 1, n_ids);
      md.rdata.fill(0);
    } else {
      md.smode = 32;
      md.values_per_word = 1;
      md.rdata.allocate(1, n_markers, 1, n_ids);
    }
    for (int j = 1; j <= n_markers; ++j)
      for (int k = 1; k <= n_ids; ++k) {
        if (coded) {
          const auto c = static_cast<std::uint64_t>(code(rng));
          const auto bits = static_cast<std::uint64_t>(md.rdata((j + 15) / 16, k)) | (c << ((j % 16) * 2));
          md.rdata((j + 15) / 16, k) = static_cast<i8b>(bits);
          value[j - 1][k - 1] = static_cast<double>(c);
        } else {
          const float v = static_cast<float>(quarter(rng)) / 4.0f;
          md.rdata(j, k) = static_cast<i8b>(std::bit_cast<std::uint32_t>(v));
          value[j - 1][k - 1] = v;
        }
      }
    md.marker_work_1.allocate(1, n_markers, 0.0);
    md.marker_work_2.allocate(1, n_markers, 0.0);
    md.marker_work_3.allocate(1, n_markers, 0.0);
    md.marker_work_4.allocate(1, n_markers, 0.0);
    md.marker_numbers.allocate(1, n_markers, 0);
    double s2pq = 0.0;
    for (int j = 1; j <= n_markers; ++j) {
      double mean = 0.0;
      for (double v : value[j - 1])
        mean += v / n_ids;
      const double p = mean / 2.0;
      md.marker_work_3(j) = mean;
      md.marker_work_4(j) = 2.0 * p * (1.0 - p);
      md.marker_numbers(j) = 1000 + j;
      s2pq += md.marker_work_4(j);
    }
    md.report_value_2 = s2pq;
    for (int j = 1; j <= n_markers; ++j)
      md.marker_work_2(j) = (j == 7) ? 0.0 : (1.0 + 0.5 * (j % 3)) / s2pq;
    Z = matrix(n_ids, n_markers);
    for (int j = 0; j < n_markers; ++j)
      for (int k = 0; k < n_ids; ++k)
        Z(k, j) = value[j][k] - md.marker_work_3(j + 1);
    form_g();
  }

  // G = sum_j w_j z_j z_j' + 0.01 I from the current weights, its inverse and the packed inverse.
  void form_g() {
    G = matrix(n_ids, n_ids);
    for (int j = 0; j < n_markers; ++j) {
      const double w = md.marker_work_2(j + 1);
      for (int c = 0; c < n_ids; ++c)
        for (int r = 0; r < n_ids; ++r)
          G(r, c) += w * Z(r, j) * Z(c, j);
    }
    for (int i = 0; i < n_ids; ++i)
      G(i, i) += 0.01;
    Ginv = oracle::cholesky(G).inverse();
    giv.clear();
    for (int r = 0; r < n_ids; ++r)
      for (int c = 0; c <= r; ++c)
        giv.push_back(Ginv(r, c));
  }
};

// A genomic BLUP fit state: mu and the genomic term; 80 records, two per genotype; the mixed-model
// equations solved densely. Equations: 1 the response row, 2 mu, 3..42 the genotypes.
struct blup_fixture {
  double gamma = 0.7, sigma2 = 1.3;
  std::vector<wp> sol;   // 1..42 (index 0 the response row)
  matrix cinv;           // 41 x 41 over mu and the genotypes
  std::vector<wp> dense; // packed inverse over equations 1..42, row 1 zero
  std::vector<i8b> keys, row_end;
  std::vector<wp> values;
  farray2<i8b> STRUC, INTER;
  std::vector<i8b> term_id{1, 2}, term_sizes{1, n_ids}, GCON{1, 2};
  std::vector<wp> GAMMAS;

  explicit blup_fixture(const matrix &Ginv) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int q = n_ids + 1;
    matrix c(q, q), rhs(q, 1);
    for (int r = 0; r < n_records; ++r) {
      const int k = 1 + r % n_ids;
      const double y = 10.0 + noise(rng);
      c(0, 0) += 1.0;
      c(0, k) += 1.0;
      c(k, 0) += 1.0;
      c(k, k) += 1.0;
      rhs(0, 0) += y;
      rhs(k, 0) += y;
    }
    for (int i = 0; i < n_ids; ++i)
      for (int j = 0; j < n_ids; ++j)
        c(1 + i, 1 + j) += Ginv(i, j) / gamma;
    const oracle::cholesky cc(c);
    const matrix x = cc.solve(rhs);
    cinv = cc.inverse();
    sol.assign(q + 1, 0.0);
    for (int i = 0; i < q; ++i)
      sol[static_cast<std::size_t>(i + 1)] = x(i, 0);
    // Equation e = i + 2 for index i of c.
    for (int r = 1; r <= q + 1; ++r)
      for (int col = 1; col <= r; ++col)
        dense.push_back(r == 1 || col == 1 ? 0.0 : cinv(r - 2, col - 2));
    // Sparse runs of equations 3..42: the diagonal, then the columns downwards to mu.
    row_end.assign(q + 2, 0);
    for (int r = 3; r <= q + 1; ++r) {
      keys.push_back(r);
      values.push_back(cinv(r - 2, r - 2));
      for (int col = r - 1; col >= 2; --col) {
        keys.push_back(col);
        values.push_back(cinv(r - 2, col - 2));
      }
      row_end[static_cast<std::size_t>(r)] = static_cast<i8b>(keys.size());
    }
    STRUC.allocate(1, 16, 1, 2);
    STRUC.fill(0);
    STRUC(4, 1) = 1;
    STRUC(3, 2) = -(genomic_g + 1);
    STRUC(4, 2) = 2;
    INTER.allocate(1, 4, 1, 2);
    INTER.fill(0);
    INTER(1, 2) = -2;
    INTER(4, 2) = genomic_g;
    GAMMAS = {1.0, gamma};
  }

  genomic_fit_view view(const std::vector<wp> &giv) const {
    return {.giv = fspan1<const wp>(giv),
            .solutions = fspan1<const wp>(sol.data(), 1, n_ids + 2),
            .nstruct = 2,
            .STRUC = fspan2<const i8b>(STRUC),
            .nterms = 2,
            .term_id = fspan1<const i8b>(term_id),
            .term_sizes = fspan1<const i8b>(term_sizes),
            .INTER = fspan2<const i8b>(INTER),
            .GAMMAS = fspan1<const wp>(GAMMAS),
            .GCON = fspan1<const i8b>(GCON),
            .sigma2 = sigma2};
  }
  pev_inverse_view inverse(bool in_dense) const {
    if (in_dense)
      return {.dense = fspan1<const wp>(dense), .ndense = n_ids + 2};
    return {.dense = fspan1<const wp>(dense.data(), 1, 3),
            .ndense = 2,
            .keys = fspan1<const i8b>(keys),
            .values = fspan1<const wp>(values),
            .row_end = fspan1<const i8b>(row_end.data(), 0, n_ids + 2)};
  }
  double genetic_variance() const { return gamma * sigma2; }
};

bool near(double a, double b, double rel) {
  return std::abs(a - b) <= rel * std::max(std::abs(b), 1e-12);
}

// G^-1 g of the fixture's genetic effects.
std::vector<double> giv_times_effects(const marker_fixture &mf, const blup_fixture &bf) {
  std::vector<double> v(n_ids, 0.0);
  for (int i = 0; i < n_ids; ++i)
    for (int k = 0; k < n_ids; ++k)
      v[static_cast<std::size_t>(i)] += mf.Ginv(i, k) * bf.sol[static_cast<std::size_t>(k + 2)];
  return v;
}

// Expected standard error of marker j (1-based): w sqrt(z'G^-1 P G^-1 z + S2 (1/w - z'G^-1 z)).
double dense_se(const marker_fixture &mf, const blup_fixture &bf, int j) {
  const double w = mf.md.marker_work_2(j);
  if (w == 0.0)
    return 0.0;
  std::vector<double> gz(n_ids, 0.0);
  for (int i = 0; i < n_ids; ++i)
    for (int k = 0; k < n_ids; ++k)
      gz[static_cast<std::size_t>(i)] += mf.Ginv(i, k) * mf.Z(k, j - 1);
  double q = 0.0, zgz = 0.0;
  for (int i = 0; i < n_ids; ++i) {
    zgz += mf.Z(i, j - 1) * gz[static_cast<std::size_t>(i)];
    for (int k = 0; k < n_ids; ++k)
      q += gz[static_cast<std::size_t>(i)] * bf.sigma2 * bf.cinv(1 + i, 1 + k) *
           gz[static_cast<std::size_t>(k)];
  }
  const double d = 1.0 / w - zgz, S2 = bf.genetic_variance();
  return d > 0.0 ? w * std::sqrt(q + S2 * d) : -w * std::sqrt(q + S2 * std::abs(d));
}

// Effects and standard errors against the dense computation: both storages, the genomic term in the
// dense block and in the sparse part, one marker of weight 0 and one whose prior term is not positive.
TEST(GblupMarkers, EffectsAndStandardErrorsMatchTheDenseComputation) {
  for (bool coded : {false, true})
    for (bool in_dense : {true, false}) {
      SCOPED_TRACE(std::string(coded ? "two-bit codes" : "single-precision values") +
                   (in_dense ? ", dense block" : ", sparse part"));
      marker_fixture mf(coded, coded ? 5u : 6u);
      const blup_fixture bf(mf.Ginv);
      // A weight far above the inverse of z'G^-1 z after G is formed: 1/w - z'G^-1 z < 0.
      mf.md.marker_work_2(11) = 1e4;
      mf.md.mdfoffset = 2; // cleared: the genomic parameter (code 2) is not unbounded under rtmethod 0
      error_handler eh;
      i8b g = genomic_g;
      gblupeffects(eh, bf.view(mf.giv), mf.md, g, {});
      ASSERT_FALSE(eh.terminate);
      EXPECT_EQ(g, genomic_g);
      EXPECT_EQ(mf.md.reader_word_2, 2);
      EXPECT_EQ(mf.md.mdfoffset, 0);
      EXPECT_DOUBLE_EQ(mf.md.genetic_variance, bf.genetic_variance());
      const std::vector<double> v = giv_times_effects(mf, bf);
      for (int j = 1; j <= n_markers; ++j) {
        double K = 0.0;
        for (int k = 0; k < n_ids; ++k)
          K += mf.Z(k, j - 1) * v[static_cast<std::size_t>(k)];
        const double want = mf.md.marker_work_2(j) * K;
        EXPECT_TRUE(near(mf.md.marker_work_1(j), want, 1e-10))
            << j << ": " << mf.md.marker_work_1(j) << " " << want;
      }
      EXPECT_EQ(mf.md.marker_work_1(7), 0.0);

      std::vector<wp> se(n_markers, -7.0);
      gbluppev(eh, bf.view(mf.giv), bf.inverse(in_dense), mf.md, g, fspan1<wp>(se));
      ASSERT_FALSE(eh.terminate);
      for (int j = 1; j <= n_markers; ++j)
        EXPECT_TRUE(near(se[static_cast<std::size_t>(j - 1)], dense_se(mf, bf, j), 1e-10))
            << j << ": " << se[static_cast<std::size_t>(j - 1)] << " " << dense_se(mf, bf, j);
      EXPECT_EQ(se[6], 0.0) << "weight 0";
      EXPECT_LT(se[10], 0.0) << "prior term not positive";
    }
}

// Standard errors do not depend on the number of threads.
TEST(GblupMarkers, StandardErrorsIndependentOfThreadCount) {
  marker_fixture mf(true, 9u);
  const blup_fixture bf(mf.Ginv);
  const int before = omp_get_max_threads();
  std::vector<std::vector<wp>> runs;
  for (int threads : {1, 2, 4}) {
    omp_set_num_threads(threads);
    std::vector<wp> se(n_markers, 0.0);
    error_handler eh;
    gbluppev(eh, bf.view(mf.giv), bf.inverse(false), mf.md, genomic_g, fspan1<wp>(se));
    ASSERT_FALSE(eh.terminate);
    runs.push_back(se);
  }
  omp_set_num_threads(before);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
}

// What a missing term, structure or switch leaves.
TEST(GblupMarkers, NoGenomicTermStructureOrStandardErrors) {
  marker_fixture mf(false, 3u);
  blup_fixture bf(mf.Ginv);
  error_handler eh;
  {
    SCOPED_TRACE("no term on the matrix");
    marker_data md = mf.md;
    md.mdfoffset = 2;
    i8b g = genomic_g + 1;
    gblupeffects(eh, bf.view(mf.giv), md, g, {});
    EXPECT_EQ(g, 0);
    EXPECT_EQ(md.method, -1);
    EXPECT_EQ(md.mdfoffset, 0);
    EXPECT_EQ(md.marker_work_1(1), 0.0);
  }
  {
    SCOPED_TRACE("no structure parameter");
    marker_data md = mf.md;
    bf.STRUC(4, 2) = 0;
    i8b g = genomic_g;
    gblupeffects(eh, bf.view(mf.giv), md, g, {});
    EXPECT_EQ(g, genomic_g);
    EXPECT_EQ(md.reader_word_2, 0);
    EXPECT_EQ(md.marker_work_1(1), 0.0);
    std::vector<wp> se(n_markers, 5.0);
    gbluppev(eh, bf.view(mf.giv), bf.inverse(true), md, g, fspan1<wp>(se));
    EXPECT_EQ(md.pev, 0);
    EXPECT_EQ(se, std::vector<wp>(n_markers, 0.0));
    bf.STRUC(4, 2) = 2;
  }
  {
    SCOPED_TRACE("a term of fewer levels than genotypes");
    marker_data md = mf.md;
    bf.term_sizes[1] = n_ids - 1;
    error_handler refused;
    i8b g = genomic_g;
    gblupeffects(refused, bf.view(mf.giv), md, g, {});
    EXPECT_TRUE(refused.terminate);
    ASSERT_EQ(refused.message_count, 1);
    EXPECT_EQ(refused.msg(1).ecode, ehc_not_implemented);
    EXPECT_EQ(
        std::string(rtrim_view(refused.msg(1).message)),
        "marker effects of a genomic term with 39 levels for the 40 genotypes of its marker file are not "
        "implemented yet");
    EXPECT_EQ(md.marker_work_1(1), 0.0);
    bf.term_sizes[1] = n_ids;
  }
  {
    SCOPED_TRACE("pev 0");
    marker_data md = mf.md;
    md.pev = 0;
    std::vector<wp> se(n_markers, 5.0);
    gbluppev(eh, bf.view(mf.giv), bf.inverse(true), md, genomic_g, fspan1<wp>(se));
    EXPECT_EQ(se, std::vector<wp>(n_markers, 0.0));
  }
  EXPECT_FALSE(eh.terminate);
}

// Work storage that cannot be had: code -999 with n, and the routine returns. The views claim a marker
// set of 3 x 10^9 genotypes over a few real values; nothing is read before the allocation fails.
TEST(GblupMarkers, AllocationFailureReportsTheOrder) {
  marker_fixture mf(false, 3u);
  const blup_fixture bf(mf.Ginv);
  const i8b n = 3000000000;
  mf.md.ids = n;
  std::vector<wp> few(8, 0.0);
  genomic_fit_view v = bf.view(mf.giv);
  v.giv = fspan1<const wp>(few.data(), 1, n * (n + 1) / 2);
  v.solutions = fspan1<const wp>(few.data(), 1, n + 2);
  std::vector<i8b> sizes{1, n};
  v.term_sizes = fspan1<const i8b>(sizes);
  for (int routine = 0; routine < 2; ++routine) {
    SCOPED_TRACE(routine == 0 ? "gblupeffects" : "gbluppev");
    error_handler eh;
    i8b g = genomic_g;
    std::vector<wp> se(n_markers, 0.0);
    if (routine == 0)
      gblupeffects(eh, v, mf.md, g, {});
    else
      gbluppev(eh, v, bf.inverse(true), mf.md, g, fspan1<wp>(se));
    EXPECT_TRUE(eh.terminate);
    ASSERT_EQ(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).ecode, ehc_alloc_fail);
    EXPECT_EQ(eh.msg(1).iv, n);
  }
}

// The offset stays for a parameter of code 4 or with rtmethod 1; sums z'G^-1 g below 1e-8 give effects
// of exactly 0.
TEST(GblupMarkers, OffsetRuleAndSmallSumsCut) {
  marker_fixture mf(false, 12u);
  blup_fixture bf(mf.Ginv);
  struct offset_case {
    i8b gcon, rtmethod, want;
  };
  for (const offset_case &c : std::vector<offset_case>{{3, 0, 0}, {4, 0, 2}, {2, 1, 2}}) {
    SCOPED_TRACE(c.gcon * 10 + c.rtmethod);
    marker_data md = mf.md;
    md.mdfoffset = 2;
    md.rtmethod = c.rtmethod;
    bf.GCON[1] = c.gcon;
    error_handler eh;
    i8b g = genomic_g;
    gblupeffects(eh, bf.view(mf.giv), md, g, {});
    EXPECT_EQ(md.mdfoffset, c.want);
  }
  bf.GCON[1] = 2;
  // Effects scaled so that the largest |z'G^-1 g| is 0.9e-8: every effect exactly 0; at 1.1e-8 that
  // marker keeps its effect.
  const std::vector<double> v = giv_times_effects(mf, bf);
  double largest = 0.0;
  int at = 0;
  for (int j = 1; j <= n_markers; ++j) {
    double K = 0.0;
    for (int k = 0; k < n_ids; ++k)
      K += mf.Z(k, j - 1) * v[static_cast<std::size_t>(k)];
    if (mf.md.marker_work_2(j) > 0.0 && std::abs(K) > largest) {
      largest = std::abs(K);
      at = j;
    }
  }
  const std::vector<wp> solutions = bf.sol;
  for (double target : {0.9e-8, 1.1e-8}) {
    SCOPED_TRACE(target);
    for (std::size_t e = 2; e < bf.sol.size(); ++e)
      bf.sol[e] = solutions[e] * target / largest;
    marker_data md = mf.md;
    error_handler eh;
    i8b g = genomic_g;
    gblupeffects(eh, bf.view(mf.giv), md, g, {});
    if (target < 1e-8) {
      for (int j = 1; j <= n_markers; ++j)
        ASSERT_EQ(md.marker_work_1(j), 0.0) << j;
    } else {
      EXPECT_TRUE(near(std::abs(md.marker_work_1(at)), md.marker_work_2(at) * target, 1e-9));
    }
  }
}

// The packed helpers on a 4 x 4 matrix against its full form.
TEST(GblupMarkers, PackedRowsAndProducts) {
  const double full[4][4] = {{4, 1, 2, 0.5}, {1, 5, -1, 3}, {2, -1, 6, 1.5}, {0.5, 3, 1.5, 7}};
  std::vector<wp> A;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c <= r; ++c)
      A.push_back(full[r][c]);
  const std::vector<wp> x{1.0, -2.0, 0.5, 3.0};
  for (i8b m = 1; m <= 4; ++m) {
    std::vector<wp> y(4, 99.0);
    l_formvc(fspan1<wp>(y), fspan1<const wp>(x), fspan1<const wp>(A), 4, m);
    for (i8b r = 0; r < m; ++r) {
      double want = 0.0;
      for (int c = 0; c < 4; ++c)
        want += full[r][c] * x[static_cast<std::size_t>(c)];
      EXPECT_DOUBLE_EQ(y[static_cast<std::size_t>(r)], want) << m << " " << r;
    }
  }
  for (i8b i = 1; i <= 4; ++i) {
    std::vector<wp> row(4, 0.0);
    getgivrow(fspan1<const wp>(A), fspan1<wp>(row), i, 4);
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(row[static_cast<std::size_t>(j)], full[i - 1][j]);
  }
}

// The reference pass of a reweighting method, written from the formulas: new weights from the effects,
// then the Bayes B step on the previous state.
struct reference_state {
  std::vector<double> w;
  double threshold, min_weight, s2pq, s2pq2;
  i8b zeroed;
  double mu = 0.0;
};

void reference_pass(reference_state &st, const marker_fixture &mf, const blup_fixture &bf, double k, double t,
                    i8b rtmethod, i8b fbb, i8b &below, double &W) {
  // Effects with the weights as they stand, G formed from them.
  marker_fixture dense = mf;
  for (int j = 1; j <= n_markers; ++j)
    dense.md.marker_work_2(j) = st.w[static_cast<std::size_t>(j - 1)];
  dense.form_g();
  const std::vector<double> v = giv_times_effects(dense, bf);
  const double S2 = bf.genetic_variance(), s = st.s2pq;
  for (int j = 0; j < n_markers; ++j) {
    double K = 0.0;
    for (int i = 0; i < n_ids; ++i)
      K += mf.Z(i, j) * v[static_cast<std::size_t>(i)];
    const double u = st.w[static_cast<std::size_t>(j)] > 0.0 ? st.w[static_cast<std::size_t>(j)] * K : 0.0;
    st.w[static_cast<std::size_t>(j)] =
        rtmethod <= 1 ? (u * u / S2 + (k - t) / s) / (k + 1.0) : (u * u / S2 + (k - t)) / (k + 1.0);
  }
  W = 0.0;
  below = 0;
  if (fbb > 0) {
    double mu = st.w[0];
    for (double x : st.w)
      mu = std::min(mu, x);
    double gap = st.threshold - st.min_weight;
    const float sq = (static_cast<float>(fbb) * 0.001f) * (static_cast<float>(fbb) * 0.001f);
    W = static_cast<double>(sq) / (k + 1.0) / s;
    if (!(st.zeroed > n_markers * fbb / 100))
      gap = std::min(2.0 * gap, W);
    st.threshold = mu + gap;
    st.mu = mu;
    st.min_weight = static_cast<float>(mu);
    i8b z = 0;
    for (double &x : st.w)
      if (x < st.threshold) {
        x = 0.0;
        ++z;
      }
    below = z;
    st.zeroed = z;
  }
  double sw = 0.0, a = 0.0, b = 0.0;
  for (int j = 0; j < n_markers; ++j) {
    const double x = st.w[static_cast<std::size_t>(j)], pq = mf.md.marker_work_4(j + 1);
    sw += x;
    a += x * pq;
    b += (x * pq) * (x * pq);
  }
  st.s2pq = n_markers * a / sw;
  st.s2pq2 = (n_markers / sw) * (n_markers / sw) * b;
}

struct reweight_case {
  const char *label;
  i8b method, rtmethod, fbb, mdfoffset;
  bool files;
};

// Three scripted passes of each reweighting setting: weights, threshold, counts and the residual-file
// lines against the reference; G re-formed by the test between the passes as the fit re-forms it.
TEST(GblupMarkers, ReweightingAndBayesBOverThreePasses) {
  for (const reweight_case &c : std::vector<reweight_case>{{"rtmethod 1, Bayes B 1%", 4, 1, 1, 1, true},
                                                           {"rtmethod 2, Bayes B 1%", 5, 2, 1, 0, true},
                                                           {"no Bayes B", 4, 1, 0, 1, true},
                                                           {"Bayes B without files", 4, 1, 1, 1, false}}) {
    SCOPED_TRACE(c.label);
    marker_fixture mf(true, 21u);
    marker_data &md = mf.md;
    const double k = static_cast<double>(c.method), t = static_cast<double>(c.mdfoffset);
    md.method = c.method;
    md.report_value_1 = k;
    md.mdfoffset = c.mdfoffset;
    md.rtmethod = c.rtmethod;
    md.fbb = c.fbb;
    md.reader_word_1 = 0;
    // The reader's starting state.
    const float w0 = static_cast<float>((k - t) / (k + 1.0) / (c.rtmethod >= 2 ? 1.0 : md.report_value_2));
    md.work_single = w0;
    md.work_real = static_cast<double>(w0) * (1.0 + 1e-7);
    for (int j = 1; j <= n_markers; ++j)
      md.marker_work_2(j) = 4.0 * w0;
    // Five markers zeroed by an earlier step: more than 1% of 300 once they stay zeroed.
    for (int j = 1; j <= 5; ++j)
      md.marker_work_2(20 * j) = 0.0;
    reference_state st{.w = {},
                       .threshold = md.work_real,
                       .min_weight = w0,
                       .s2pq = md.report_value_2,
                       .s2pq2 = 0.0,
                       .zeroed = 0};
    for (int j = 1; j <= n_markers; ++j)
      st.w.push_back(md.marker_work_2(j));
    mf.form_g();
    for (int pass = 1; pass <= 3; ++pass) {
      SCOPED_TRACE(pass);
      const blup_fixture bf(mf.Ginv);
      const i8b previous = md.reader_word_1;
      const double previous_gap = md.work_real - static_cast<double>(md.work_single);
      i8b below = 0;
      double W = 0.0;
      reference_pass(st, mf, bf, k, t, c.rtmethod, c.fbb, below, W);
      error_handler eh;
      i8b g = genomic_g;
      test_support::captured_unit res(11);
      gblupeffects(eh, bf.view(mf.giv), md, g, {.output_to_file = c.files, .res_unit = 11});
      ASSERT_FALSE(eh.terminate);
      for (int j = 1; j <= n_markers; ++j)
        ASSERT_TRUE(near(md.marker_work_2(j), st.w[static_cast<std::size_t>(j - 1)], 1e-9))
            << j << ": " << md.marker_work_2(j) << " " << st.w[static_cast<std::size_t>(j - 1)];
      EXPECT_TRUE(near(md.report_value_2, st.s2pq, 1e-10));
      EXPECT_TRUE(near(md.report_value_3, st.s2pq2, 1e-10));
      const std::vector<std::string> lines = scratch_lines(res.text());
      if (!c.files) {
        EXPECT_TRUE(lines.empty());
      } else if (c.fbb == 0) {
        ASSERT_EQ(lines.size(), 1u);
      } else {
        EXPECT_EQ(md.reader_word_1, st.zeroed);
        EXPECT_TRUE(near(md.work_real, st.threshold, 1e-9));
        EXPECT_EQ(md.work_single, static_cast<float>(st.mu));
        const double gap = md.work_real - static_cast<double>(md.work_single);
        if (pass == 1)
          EXPECT_TRUE(near(md.work_real - st.mu, std::min(2.0 * previous_gap, W), 1e-6)) << "the gap doubles";
        else
          EXPECT_TRUE(near(md.work_real - st.mu, previous_gap, 1e-6)) << "more than 1% zeroed: the gap stays";
        EXPECT_GE(md.reader_word_1, 5);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], format_text("(2I8,4D16.9)", {previous, below, static_cast<double>(md.work_single),
                                                         md.work_real}));
        EXPECT_EQ(lines[1], "");
        EXPECT_EQ(lines[2], format_text("(' Bayes B',I6,F6.1,' % zeroed effects',E12.4,E12.4)",
                                        {st.zeroed, 100.0 * st.zeroed / n_markers, gap, W}));
        EXPECT_EQ(lines[2].substr(0, 8), " Bayes B");
      }
      if (c.files) {
        double sw = 0.0;
        for (double x : st.w)
          sw += x;
        EXPECT_EQ(lines.back(), format_text("('S2PQ S2PQ^2 Scle Gvar Swts RT MKRM PI',F10.2,4F12.4,4I5)",
                                            {st.s2pq, st.s2pq2, sw / n_markers * st.s2pq,
                                             bf.genetic_variance(), sw, c.rtmethod, c.method, c.fbb}));
        EXPECT_EQ(lines.back().substr(0, 37), "S2PQ S2PQ^2 Scle Gvar Swts RT MKRM PI");
      }
      // The fit re-forms G from the new weights before the next iteration.
      mf.form_g();
    }
  }
}

// Method 0 derives effects only: weights, sums and the residual file stay.
TEST(GblupMarkers, PlainMethodLeavesWeightsAndFile) {
  marker_fixture mf(false, 4u);
  const blup_fixture bf(mf.Ginv);
  const std::vector<wp> before(mf.md.marker_work_2.data(), mf.md.marker_work_2.data() + n_markers);
  const double s2pq = mf.md.report_value_2;
  error_handler eh;
  i8b g = genomic_g;
  test_support::captured_unit res(11);
  gblupeffects(eh, bf.view(mf.giv), mf.md, g, {.output_to_file = true, .res_unit = 11});
  EXPECT_EQ(std::vector<wp>(mf.md.marker_work_2.data(), mf.md.marker_work_2.data() + n_markers), before);
  EXPECT_EQ(mf.md.report_value_2, s2pq);
  EXPECT_EQ(res.text(), "");
  EXPECT_NE(mf.md.marker_work_1(1), 0.0);
}

// The marker report on a hand-made marker set of four markers.
class GblupReport : public ScratchDir {
protected:
  marker_data md;
  void SetUp() override {
    ScratchDir::SetUp();
    md.markers = 4;
    md.method = 0;
    md.label_mode = 1;
    md.snpname = "SNP";
    md.marker_numbers.allocate(1, 4, 0);
    md.marker_numbers(1) = 42;
    md.marker_numbers(2) = 7;
    md.marker_numbers(3) = 123456;
    md.marker_numbers(4) = 9;
    md.marker_work_1.allocate(1, 4, 0.0);
    md.marker_work_2.allocate(1, 4, 0.5);
  }
  std::string mef() const { return scratch_read(dir_ + "/job.mef"); }
};

// The marker-effects file: header, integer labels as (I10, 6X), text labels cut to 16 characters; with
// four markers no effect exceeds L = 4.5 mean |u|, so the listing holds its title only.
TEST_F(GblupReport, MarkerEffectsFileAndLabels) {
  md.marker_work_1(1) = 2.0;
  md.marker_work_1(2) = -23.0;
  md.marker_work_1(3) = 11.0;
  md.marker_work_2(3) = 0.25;
  const std::vector<wp> se{0.5, -0.25, 0.0, 1.0};
  for (i8b mode : {1, 4}) {
    SCOPED_TRACE(mode);
    md.label_mode = mode;
    md.marker_labels.allocate(1, 4);
    md.marker_labels(1) = "rs0000000000000042";
    md.marker_labels(2) = "short";
    md.marker_labels(3) = "abcdefghijklmnopq";
    md.marker_labels(4) = "x";
    test_support::captured_unit report(7), res(11);
    error_handler eh;
    gblupreport(eh, fspan1<const wp>(se), md, dir_ + "/job", "ASIS", 0,
                {.output_to_file = true, .report_unit = 7, .res_unit = 11});
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(report.text(), "") << "no formula lines under method 0";
    const std::vector<std::string> file = scratch_lines(mef());
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(file[0], "             SNP        Effect        seEffect  Weighting_in_G");
    const std::vector<std::string> labels =
        mode == 1 ? std::vector<std::string>{"        42      ", "         7      ", "    123456      ",
                                             "         9      "}
                  : std::vector<std::string>{"rs00000000000000", "           short", "abcdefghijklmnop",
                                             "               x"};
    for (int j = 1; j <= 4; ++j)
      EXPECT_EQ(file[static_cast<std::size_t>(j)],
                labels[static_cast<std::size_t>(j - 1)] +
                    format_text("(3G16.7)", {md.marker_work_1(j), se[static_cast<std::size_t>(j - 1)],
                                             md.marker_work_2(j)}));
    EXPECT_EQ(scratch_lines(res.text()),
              (std::vector<std::string>{"", " Listing of the larger marker/regressor effects"}));
  }
}

// Asterisk counts around 2L and 4L, capped at 99: marker 1 at u = multiple x L among 3999 markers of
// effect 1, so that L = 4.5 x 3999 / (4000 - 4.5 x multiple) and only marker 1 is listed.
TEST_F(GblupReport, AsteriskCounts) {
  struct star_case {
    double multiple;
    std::size_t stars;
  };
  const int n = 4000;
  md.markers = n;
  md.marker_work_1.allocate(1, n, 1.0);
  md.marker_work_2.allocate(1, n, 0.5);
  md.marker_numbers.allocate(1, n, 0);
  const std::vector<wp> se(static_cast<std::size_t>(n), 0.1);
  for (const star_case &c :
       std::vector<star_case>{{1.9, 0}, {2.1, 1}, {3.9, 1}, {4.1, 1}, {6.1, 2}, {500.0, 99}}) {
    SCOPED_TRACE(c.multiple);
    const double L = 4.5 * (n - 1) / (n - 4.5 * c.multiple);
    md.marker_work_1(1) = c.multiple * L;
    test_support::captured_unit res(11);
    error_handler eh;
    gblupreport(eh, fspan1<const wp>(se), md, dir_ + "/job", "ASIS", 0,
                {.output_to_file = true, .report_unit = 7, .res_unit = 11});
    ASSERT_FALSE(eh.terminate);
    const std::vector<std::string> lines = scratch_lines(res.text());
    ASSERT_EQ(lines.size(), 3u) << "only marker 1 is listed";
    const std::string &line = lines[2];
    EXPECT_EQ(line.substr(0, 56),
              format_text("(I10,2X,A16,2G14.6)", {1, "         0      ", c.multiple * L, 0.1}));
    EXPECT_EQ(line.substr(56), c.stars > 0 ? " " + std::string(c.stars, '*') : std::string()) << line;
  }
}

// Methods 3 and above: the formula lines, the n_zeroed line, selection by weight above 1.2 times the
// smallest weight; all effects 0: the formula lines only.
TEST_F(GblupReport, ReweightingFormulaSelectionAndZeroEffects) {
  md.method = 4;
  md.report_value_1 = 4.0;
  md.mdfoffset = 1;
  md.report_value_2 = 123.456;
  md.genetic_variance = 0.75;
  md.rtmethod = 1;
  md.reader_word_1 = 3;
  md.work_real = 0.0125;
  md.work_single = 0.01f;
  md.marker_work_2(1) = 0.0;
  md.marker_work_2(2) = 0.0119; // below V = 0.012
  md.marker_work_2(3) = 0.0121; // above
  md.marker_work_2(4) = 0.5;
  md.marker_work_1(1) = 0.0;
  md.marker_work_1(2) = 100.0; // large but not listed: the weight decides
  md.marker_work_1(3) = 0.001;
  md.marker_work_1(4) = 0.002;
  const std::vector<wp> se(4, 0.0);
  {
    test_support::captured_unit report(7), res(11);
    error_handler eh;
    gblupreport(eh, fspan1<const wp>(se), md, dir_ + "/job", "ASIS", 0,
                {.output_to_file = true, .report_unit = 7, .res_unit = 11});
    ASSERT_FALSE(eh.terminate);
    EXPECT_EQ(scratch_lines(report.text()),
              (std::vector<std::string>{
                  " The model was fitted using [u^2_j/S^2 + (k-t)/s]/(k+1) as effect variance",
                  " where S^2=  0.7500E+00; k=  4.00; t=1 and s=   123.46.",
                  " The ratio of genetic:marker variance is     123.456",
                  "       3 relative marker variances less than  0.0125 were fixed at 0."}));
    const std::vector<std::string> lines = scratch_lines(res.text());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].substr(0, 10), "         3");
    EXPECT_EQ(lines[3].substr(0, 10), "         4");
  }
  {
    SCOPED_TRACE("all effects 0");
    for (int j = 1; j <= 4; ++j)
      md.marker_work_1(j) = 0.0;
    std::remove((dir_ + "/job.mef").c_str());
    test_support::captured_unit report(7), res(11);
    error_handler eh;
    gblupreport(eh, fspan1<const wp>(se), md, dir_ + "/job", "ASIS", 0,
                {.output_to_file = true, .report_unit = 7, .res_unit = 11});
    EXPECT_EQ(scratch_lines(report.text()).size(), 4u);
    EXPECT_EQ(res.text(), "");
    EXPECT_FALSE(scratch_exists(dir_ + "/job.mef"));
  }
}

} // namespace
} // namespace gblup_markers_test
} // namespace ondrel
