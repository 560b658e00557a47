// The additive plus dominance method: every registered matrix against dense matrices built here from
// their definitions (A by the tabular method, inverses and log-determinants by LAPACK), the order
// check, and the text files of the write option.
#include "../foundation/scratch_dir.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "pedigree/k7vvodped.hpp"
#include "pedigree/listing_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ondrel {
namespace dominance_test {
namespace {

using dense = std::vector<std::vector<wp>>; // 1-based, element 0 unused

struct pedigree_case {
  std::vector<std::pair<i8b, i8b>> rows; // (sire, dam) of codes 1..n
  std::vector<wp> fgen;                  // empty: no fgen values
  bool mgs = false;
};

// Ten animals: an unrelated base (animal 4 with fgen 2.5), two full-sib families (animal 7 with one
// generation of selfing), a sire-only half-sib with a starting inbreeding, a full-sib mating, and a
// selfing.
pedigree_case ten_animals(bool with_fgen) {
  pedigree_case p;
  p.rows = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {1, 0}, {5, 6}, {7, 7}};
  if (with_fgen)
    p.fgen = {0, 0, 0, 2.5, 0, 0, 1.0, 0.3, 0, 0};
  return p;
}

// The oracle: F by the rules of the method, then A by the tabular method with A(i,i) = 1 + F_i.
struct additive_oracle {
  i8b n = 0;
  dense A;
  std::vector<wp> F;
  wp a(i8b x, i8b y) const { return x == 0 || y == 0 ? 0.0 : A[x][y]; }
};

additive_oracle tabular(const pedigree_case &p) {
  additive_oracle o;
  o.n = static_cast<i8b>(p.rows.size());
  o.A.assign(o.n + 1, std::vector<wp>(o.n + 1, 0.0));
  o.F.assign(o.n + 1, 0.0);
  const wp rs = 0.5, rd = p.mgs ? 0.25 : 0.5;
  for (i8b i = 1; i <= o.n; ++i) {
    const auto [s, d] = p.rows[i - 1];
    const wp v = p.fgen.empty() ? 0.0 : p.fgen[i - 1];
    const wp t = std::trunc(v);
    const wp selfing = std::pow(0.5, std::min(t, 20.0));
    wp Fi = 0;
    if (s == 0 && d == 0) {
      Fi = 1 - (1 - (v - t)) * selfing;
    } else if (s == 0 || d == 0) {
      Fi = t >= 1 ? 1 - (1 - (v - t)) * selfing : v;
    } else {
      const wp g = 2 * rs * rd * o.a(s, d);
      Fi = t >= 1 ? 1 - (1 - g) * selfing : std::max(g, v);
    }
    o.F[i] = Fi;
    for (i8b j = 1; j < i; ++j)
      o.A[i][j] = o.A[j][i] = rs * o.a(s, j) + rd * o.a(d, j);
    o.A[i][i] = 1 + Fi;
  }
  return o;
}

// Inverse and log-determinant by Cholesky (dpotrf, dpotri).
dense lapack_inverse(const dense &M, wp &logdet) {
  const i8b n = static_cast<i8b>(M.size()) - 1;
  std::vector<double> a(static_cast<std::size_t>(n * n));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      a[static_cast<std::size_t>((j - 1) * n + i - 1)] = M[i][j];
  const blas_int nn = static_cast<blas_int>(n);
  blas_int info = 0;
  dpotrf_("L", &nn, a.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  logdet = 0;
  for (i8b i = 0; i < n; ++i)
    logdet += 2 * std::log(a[static_cast<std::size_t>(i * n + i)]);
  dpotri_("L", &nn, a.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  dense inv(n + 1, std::vector<wp>(n + 1, 0.0));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      inv[i][j] = inv[j][i] = a[static_cast<std::size_t>((j - 1) * n + i - 1)];
  return inv;
}

// The registered matrices as dense ones.
dense from_sparse(const ainv_mtx &e) {
  const i8b n = e.nrow;
  dense M(n + 1, std::vector<wp>(n + 1, 0.0));
  for (i8b i = 1; i <= n; ++i) {
    const i8b end = i < n ? e.LAINV(i + 1) : e.nnz;
    for (i8b q = e.LAINV(i) + 1; q <= end; ++q)
      M[i][e.LAINV(n + q)] = M[e.LAINV(n + q)][i] = e.AINV(q);
  }
  return M;
}
dense from_packed(const ainv_mtx &e) {
  const i8b n = e.nrow;
  dense M(n + 1, std::vector<wp>(n + 1, 0.0));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= i; ++j)
      M[i][j] = M[j][i] = e.AINV(i * (i - 1) / 2 + j);
  return M;
}
dense from_diagonal(const ainv_mtx &e) {
  dense M(e.nrow + 1, std::vector<wp>(e.nrow + 1, 0.0));
  for (i8b i = 1; i <= e.nrow; ++i)
    M[i][i] = e.AINV(i);
  return M;
}

void expect_near(const dense &got, const dense &want, wp tol, const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  wp worst = 0;
  for (std::size_t i = 1; i < got.size(); ++i)
    for (std::size_t j = 1; j < got.size(); ++j)
      worst = std::max(worst, std::abs(got[i][j] - want[i][j]));
  EXPECT_LT(worst, tol) << what;
}

struct run_result {
  error_handler eh;
  ainv_mtxs store;
  std::vector<std::string> names;
  farray1<wp> F;
  i8b registered = -1, failure = -1;
  const ainv_mtx *component(i8b k) const {
    if (k > store.NAINV)
      return nullptr;
    i8b pos = 0;
    store.amtxs_pos_integer_i8b(store.nainv_ids(k), pos);
    return pos >= 1 ? &store.m(pos) : nullptr;
  }
};

void run(run_result &r, const pedigree_case &p, i8b c, i8b write = 0, const std::string &root = "") {
  const i8b n = static_cast<i8b>(p.rows.size());
  farray2<i8b> ped(1, 3, 1, n);
  for (i8b i = 1; i <= n; ++i) {
    ped(1, i) = i;
    ped(2, i) = p.rows[i - 1].first;
    ped(3, i) = p.rows[i - 1].second;
  }
  r.store.amtxs_register_to_ainv(r.eh, 1);
  r.store.amtxs_register_to_ainv(r.eh, 2);
  r.F.allocate(0, n, 0.0);
  for (i8b i = 1; i <= n && !p.fgen.empty(); ++i)
    r.F(i) = p.fgen[i - 1];
  k7vvodped(r.eh,
            {.parents = &ped,
             .n = n,
             .m = 2,
             .fgen = !p.fgen.empty(),
             .mgs = p.mgs,
             .c = c,
             .write = write,
             .root = root},
            r.store, r.names, r.F, r.registered, r.failure);
}

// The dominance relationship of two animals from A: 1/4 (1 - F_i)(1 - F_j)(A_ss A_dd + A_sd A_ds).
dense dominance(const pedigree_case &p, const additive_oracle &o) {
  dense D(o.n + 1, std::vector<wp>(o.n + 1, 0.0));
  for (i8b i = 1; i <= o.n; ++i) {
    D[i][i] = 1 - o.F[i];
    for (i8b j = 1; j < i; ++j) {
      const auto [si, di] = p.rows[i - 1];
      const auto [sj, dj] = p.rows[j - 1];
      D[i][j] = D[j][i] =
          0.25 * (1 - o.F[i]) * (1 - o.F[j]) * (o.a(si, sj) * o.a(di, dj) + o.a(si, dj) * o.a(di, sj));
    }
  }
  return D;
}

TEST(Dominance, EveryModelAgainstDenseMatrices) {
  for (const bool mgs : {false, true})
    for (i8b c = 1; c <= 6; ++c) {
      SCOPED_TRACE("c = " + std::to_string(c) + (mgs ? " mgs" : ""));
      pedigree_case p = ten_animals(true);
      p.mgs = mgs;
      const additive_oracle o = tabular(p);
      const i8b n = o.n;
      run_result r;
      run(r, p, c);
      ASSERT_FALSE(r.eh.terminate) << r.eh.msg(r.eh.message_count).message;
      EXPECT_EQ(r.failure, 0);
      EXPECT_EQ(r.registered, c);
      for (i8b i = 1; i <= n; ++i)
        EXPECT_NEAR(r.F(i), o.F[i], 1e-14) << i;

      // "NRM" is the inverse of A, with ln det A.
      wp ld = 0;
      const dense Ainv = lapack_inverse(o.A, ld);
      const ainv_mtx *nrm = r.component(2);
      ASSERT_NE(nrm, nullptr);
      EXPECT_EQ(nrm->name.value_or(""), "NRM");
      EXPECT_EQ(nrm->storage_type, storage_sparse);
      expect_near(from_sparse(*nrm), Ainv, 1e-12, "NRM");
      EXPECT_NEAR(nrm->ldet, ld, 1e-12);

      // The names and storage forms registered for c, with the name table.
      std::vector<std::pair<std::string, i8b>> want;
      if (c == 1)
        want = {{"Dominance", storage_dense}};
      else
        want = {{"BetFamInv ", storage_dense}, {"DomWIfam", storage_diagonal}};
      const std::vector<std::pair<std::string, i8b>> more = {{"Genetic_Di", storage_diagonal},
                                                             {"Genetic_E", storage_diagonal},
                                                             {"Cov_AD", storage_dense},
                                                             {"H_Dominance", storage_dense}};
      for (i8b k = 3; k <= c; ++k)
        want.push_back(more[static_cast<std::size_t>(k - 3)]);
      ASSERT_EQ(r.store.NAINV, 2 + c);
      ASSERT_GE(r.names.size(), 111u);
      EXPECT_EQ(r.names[110], "NRM         ");
      for (std::size_t k = 0; k < want.size(); ++k) {
        const ainv_mtx *e = r.component(3 + static_cast<i8b>(k));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->name.value_or(""), want[k].first);
        EXPECT_EQ(e->storage_type, want[k].second) << want[k].first;
        std::string entry = want[k].first;
        entry.resize(12, ' ');
        EXPECT_EQ(r.names[static_cast<std::size_t>(113 - (3 + static_cast<i8b>(k)) - 1)], entry);
      }

      if (c == 1) {
        const dense D = dominance(p, o);
        const dense Dinv = lapack_inverse(D, ld);
        const ainv_mtx *e = r.component(3);
        expect_near(from_packed(*e), Dinv, 1e-12, "Dominance");
        EXPECT_NEAR(e->ldet, ld, 1e-12);
        continue;
      }
      // Families in order of first appearance: (1,2), (3,4), (1,5)... here (1,2), (3,4), (5,6), (7,7).
      const std::vector<std::pair<i8b, i8b>> fam = {{1, 2}, {3, 4}, {5, 6}, {7, 7}};
      const i8b nf = static_cast<i8b>(fam.size());
      dense B(nf + 1, std::vector<wp>(nf + 1, 0.0));
      for (i8b f = 1; f <= nf; ++f)
        for (i8b g = 1; g <= nf; ++g) {
          const auto [pf, qf] = fam[f - 1];
          const auto [pg, qg] = fam[g - 1];
          B[f][g] = 0.25 * (1 - o.a(pf, qf) / 2) * (1 - o.a(pg, qg) / 2) *
                    (o.a(pf, pg) * o.a(qf, qg) + o.a(pf, qg) * o.a(qf, pg));
        }
      const dense Binv = lapack_inverse(B, ld);
      const ainv_mtx *bf = r.component(3);
      ASSERT_EQ(bf->nrow, nf);
      expect_near(from_packed(*bf), Binv, 1e-12, "BetFamInv");
      EXPECT_NEAR(bf->ldet, ld, 1e-12);
      const std::vector<i8b> family = {10, 0, 0, 0, 0, 1, 1, 2, 0, 3, 4};
      ASSERT_EQ(bf->LAINV.size(), n + 1);
      for (i8b k = 1; k <= n + 1; ++k)
        EXPECT_EQ(bf->LAINV(k), family[static_cast<std::size_t>(k - 1)]) << k;

      // Within-family values (1 - F_i) - B(f,f), inverted; Genetic_Di, Genetic_E, Cov_AD, H_Dominance.
      struct diag_case {
        i8b k;
        std::function<wp(i8b)> matrix; // the element of the matrix itself; 0: not inverted
      };
      const auto inbred = [&](i8b i) { return o.F[i] > 1e-10 && o.F[i] < 1 - 1e-10; };
      const std::vector<diag_case> diags = {
          {4, [&](i8b i) { return (1 - o.F[i]) - (family[i] > 0 ? B[family[i]][family[i]] : 0.0); }},
          {5, [&](i8b i) { return inbred(i) ? o.F[i] * (1 - o.F[i]) : 0.0; }},
          {6, [&](i8b i) { return inbred(i) ? o.F[i] * o.F[i] : 0.0; }},
          {7, [&](i8b i) { return 2 * o.F[i]; }},
          {8, [&](i8b i) { return o.F[i]; }}};
      for (const diag_case &d : diags) {
        if (d.k > 2 + c)
          break;
        const ainv_mtx *e = r.component(d.k);
        SCOPED_TRACE(e->name.value_or(""));
        const dense got = e->storage_type == storage_dense ? from_packed(*e) : from_diagonal(*e);
        wp want_ld = 0;
        dense want(n + 1, std::vector<wp>(n + 1, 0.0));
        for (i8b i = 1; i <= n; ++i) {
          const wp x = d.matrix(i);
          if (x != 0) {
            want[i][i] = 1 / x;
            want_ld += std::log(std::abs(x));
          }
        }
        expect_near(got, want, 1e-12, "diagonal");
        EXPECT_NEAR(e->ldet, want_ld, 1e-12);
      }
    }
}

// Edge cases of the per-animal rules: fgen 2.5 gives 0.875; MGS coefficients 0.25 and 0.0625;
// without fgen an offspring of unrelated parents has F = 0 and the A-inverse diagonal 2.
TEST(Dominance, InbreedingRulesAndCoefficients) {
  run_result r;
  run(r, ten_animals(true), 2);
  ASSERT_FALSE(r.eh.terminate);
  EXPECT_DOUBLE_EQ(r.F(4), 0.875);
  EXPECT_DOUBLE_EQ(r.F(9), 0.25);  // full sibs mated
  EXPECT_DOUBLE_EQ(r.F(7), 0.5);   // one generation of selfing over unrelated parents
  EXPECT_DOUBLE_EQ(r.F(8), 0.3);   // starting inbreeding of a one-parent animal
  EXPECT_DOUBLE_EQ(r.F(10), 0.75); // selfed: one parent (F = 0.5) in both places
  // MGS: the sire's row gets -0.5 delta and the grandsire's -0.25 delta, delta = 1 / (1 - 1/4 - 1/16).
  pedigree_case m;
  m.rows = {{0, 0}, {0, 0}, {1, 2}};
  m.mgs = true;
  run_result r2;
  run(r2, m, 1);
  ASSERT_FALSE(r2.eh.terminate);
  const dense got = from_sparse(*r2.component(2));
  const wp delta = 1 / (1 - 0.25 - 0.0625);
  EXPECT_NEAR(got[3][3], delta, 1e-15);
  EXPECT_NEAR(got[3][1], -0.5 * delta, 1e-15);
  EXPECT_NEAR(got[3][2], -0.25 * delta, 1e-15);
  EXPECT_NEAR(got[2][2], 1 + 0.0625 * delta, 1e-15);
  EXPECT_NEAR(got[2][1], 0.125 * delta, 1e-15);
  // Three generations of selfing over unrelated parents: F = 7/8, within-family value 1/8 - 1/4 < 0,
  // kept (inverted, in the log-determinant by its magnitude) with one warning.
  pedigree_case selfed;
  selfed.rows = {{0, 0}, {0, 0}, {1, 2}, {1, 2}};
  selfed.fgen = {0, 0, 3.0, 0};
  run_result r4;
  run(r4, selfed, 2);
  ASSERT_FALSE(r4.eh.terminate);
  EXPECT_DOUBLE_EQ(r4.F(3), 0.875);
  const ainv_mtx &within = *r4.component(4);
  EXPECT_DOUBLE_EQ(within.AINV(3), -8.0);
  EXPECT_DOUBLE_EQ(within.AINV(4), 1 / 0.75);
  EXPECT_NEAR(within.ldet, 2 * std::log(1.0) + std::log(0.125) + std::log(0.75), 1e-15);
  EXPECT_EQ(r4.eh.msg(r4.eh.message_count).message,
            "the within-family dominance value is not positive for 1 individuals, the first individual 3");
  EXPECT_EQ(r4.eh.msg(r4.eh.message_count).etype, ehs_warning);
  pedigree_case plain;
  plain.rows = {{0, 0}, {0, 0}, {1, 2}};
  run_result r3;
  run(r3, plain, 1);
  EXPECT_EQ(r3.F(3), 0.0);
  EXPECT_EQ(from_sparse(*r3.component(2))[3][3], 2.0);
}

// A parent coded at or after its progeny ends the method before anything is registered, for every
// model number; the count of matrices is not raised.
TEST(Dominance, OrderErrorRegistersNothing) {
  struct case_t {
    std::vector<std::pair<i8b, i8b>> rows;
    i8b c;
  };
  const std::vector<case_t> cases = {{{{0, 0}, {3, 0}, {0, 0}}, 1}, // sire coded after its progeny
                                     {{{0, 0}, {0, 0}, {3, 1}}, 2}, // sire code equal to its progeny's
                                     {{{0, 0}, {1, 4}, {0, 0}, {0, 0}}, 6}};
  for (const case_t &c : cases) {
    pedigree_case p;
    p.rows = c.rows;
    run_result r;
    run(r, p, c.c, 1, "/nonexistent-folder/x");
    EXPECT_TRUE(r.eh.terminate);
    EXPECT_EQ(r.failure, 99);
    EXPECT_EQ(r.registered, 0);
    EXPECT_EQ(r.eh.msg(r.eh.message_count).message, "Pedigree order error");
    EXPECT_EQ(r.store.NAINV, 2);
    EXPECT_EQ(r.component(2)->nrow, 0);
  }
}

} // namespace
} // namespace dominance_test
} // namespace ondrel

namespace ondrel {
namespace dominance_test {
namespace {

class DominanceFiles : public ::ScratchDir {};

std::string giv_line(const std::string &row, const std::string &col, const std::string &value) {
  return std::string(6 - row.size(), ' ') + row + std::string(6 - col.size(), ' ') + col + value + "\n";
}

// Write option 1 on four animals (1 x 2 gives 3, 1 x 3 gives 4 with F = 1/4): every matrix before and
// after inversion, as golden texts worked out by hand.
TEST_F(DominanceFiles, GoldenMatrixFiles) {
  pedigree_case p;
  p.rows = {{0, 0}, {0, 0}, {1, 2}, {1, 3}};
  run_result r1;
  run(r1, p, 1, 1, dir_ + "/job");
  ASSERT_FALSE(r1.eh.terminate);
  run_result r6;
  run(r6, p, 6, 1, dir_ + "/job6");
  ASSERT_FALSE(r6.eh.terminate);
  const std::string one = "   1.0000000    ", zero = "   0.0000000    ", zero15 = "  0.0000000    ";
  const std::map<std::string, std::string> golden = {
      {"job_4.giv", giv_line("1", "1", one) + giv_line("2", "2", one) + giv_line("3", "3", one) +
                        giv_line("4", "3", "  0.93750000E-01") + giv_line("4", "4", "  0.75000000    ")},
      {"job_D.giv", giv_line("1", "1", one) + giv_line("2", "2", one) +
                        giv_line("3", "3", "   1.0118577    ") + giv_line("4", "3", " -0.12648221    ") +
                        giv_line("4", "4", "   1.3491436    ")},
      {"job6_2.giv", giv_line("1", "1", "  0.25000000    ") + giv_line("2", "1", "  0.93750000E-01") +
                         giv_line("2", "2", "  0.17578125    ")},
      {"job6_B.giv", giv_line("1", "1", "   5.0000000    ") + giv_line("2", "1", "  -2.6666667    ") +
                         giv_line("2", "2", "   7.1111111    ")},
      {"job6_W.div", "  1.0000000    \n  1.0000000    \n  1.3333333    \n  1.7414966    \n"},
      {"job6_I.div", zero15 + "\n" + zero15 + "\n" + zero15 + "\n  5.3333333    \n"},
      {"job6_E.div", zero15 + "\n" + zero15 + "\n" + zero15 + "\n  16.000000    \n"},
      {"job6_3.giv", giv_line("1", "1", zero) + giv_line("2", "2", zero) + giv_line("3", "3", zero) +
                         giv_line("4", "4", "  0.50000000    ")},
      {"job6_C.giv", giv_line("1", "1", zero) + giv_line("2", "2", zero) + giv_line("3", "3", zero) +
                         giv_line("4", "4", "   2.0000000    ")},
      {"job6_8.giv", giv_line("1", "1", zero) + giv_line("2", "2", zero) + giv_line("3", "3", zero) +
                         giv_line("4", "4", "  0.25000000    ")},
      {"job6_H.giv", giv_line("1", "1", zero) + giv_line("2", "2", zero) + giv_line("3", "3", zero) +
                         giv_line("4", "4", "   4.0000000    ")},
  };
  for (const auto &[name, text] : golden)
    EXPECT_EQ(scratch_read(dir_ + "/" + name), text) << name;
  // c = 1 writes no family or inbreeding files.
  for (const char *absent : {"job_2.giv", "job_B.giv", "job_W.div", "job_I.div"})
    EXPECT_FALSE(scratch_exists(dir_ + "/" + absent)) << absent;
  // Another non-zero write option writes the diagonal inbreeding files only.
  run_result r2;
  run(r2, p, 4, 2, dir_ + "/diag");
  ASSERT_FALSE(r2.eh.terminate);
  EXPECT_EQ(scratch_read(dir_ + "/diag_E.div"), golden.at("job6_E.div"));
  EXPECT_TRUE(scratch_exists(dir_ + "/diag_I.div"));
  for (const char *absent : {"diag_2.giv", "diag_B.giv", "diag_W.div"})
    EXPECT_FALSE(scratch_exists(dir_ + "/" + absent)) << absent;
  // A folder that cannot be written: the error names the file, nothing is registered.
  run_result bad;
  run(bad, p, 3, 1, dir_ + "/missing/job");
  EXPECT_TRUE(bad.eh.terminate);
  EXPECT_EQ(bad.eh.terminate_code, ehc_io);
  EXPECT_EQ(bad.eh.msg(bad.eh.message_count).message, "unable to open file " + dir_ + "/missing/job_I.div");
  EXPECT_EQ(bad.registered, 0);
}

// Integers wider than their field are written whole after one blank instead of asterisks.
TEST(Dominance, WideIntegersStayReadable) {
  std::string line;
  put_integer_field(line, 1000001, 6);
  put_integer_field(line, 1000001, 6);
  EXPECT_EQ(line, " 1000001 1000001");
  line.clear();
  put_integer_field(line, 999999, 6);
  put_integer_field(line, 12, 6);
  EXPECT_EQ(line, "999999    12");
}

} // namespace
} // namespace dominance_test
} // namespace ondrel
