// The genomic relationship matrix of marker files the tests write: G against a plain triple loop in
// long double over the raw text, its inverse and log-determinant against LAPACK, the singular-row
// allowance, the report lines, the saved inverse and re-forming from changed weights.
#include "relationship_files/gblupgiv.hpp"

#include "../../foundation/captured_unit.hpp"
#include "foundation/blas_lapack.hpp"
#include "marker_files.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace gblupgiv_test {
namespace {

using namespace marker_test;

constexpr i4b res_unit = 91;

// G(r, c) = sum over markers of weight w(k) != 0 of w(k) z(r, k) z(c, k), z the value less the centre
// and 0 where `missing` marks the code missing; full n x n.
struct oracle {
  i8b n = 0;
  std::vector<long double> g;
  long double operator()(i8b r, i8b c) const { return g[static_cast<std::size_t>((r - 1) * n + c - 1)]; }
};

// The values the marker set holds, from the raw text: codes q = nint(x / step) (missing text: the
// imputed mean code) as q x step in single precision; real values as single precision.
std::vector<std::vector<wp>> values_from_text(const std::vector<genotype_values> &raw, i8b smode) {
  std::vector<std::vector<wp>> x;
  if (smode == 4) {
    for (const auto &row : raw) {
      x.emplace_back();
      for (wp v : row)
        x.back().push_back(static_cast<wp>(static_cast<rp>(v)));
    }
    return x;
  }
  const rp step = step_of(smode);
  const coded_summary s = summarise(raw, step);
  for (const auto &row : s.codes) {
    x.emplace_back();
    for (std::size_t k = 0; k < row.size(); ++k) {
      const i8b q = row[k] >= 0 ? row[k] : std::lround(s.mean[k] / static_cast<wp>(step));
      x.back().push_back(static_cast<wp>(static_cast<rp>(q) * step));
    }
  }
  return x;
}

oracle dense_g(const std::vector<std::vector<wp>> &x, const marker_data &md,
               const std::vector<std::pair<i8b, i8b>> &missing = {}) {
  oracle o;
  o.n = static_cast<i8b>(x.size());
  const i8b m = static_cast<i8b>(x.front().size());
  o.g.assign(static_cast<std::size_t>(o.n * o.n), 0.0L);
  // The centred values z(i, k), genotype-major, formed once: the sums below read each n times.
  std::vector<long double> z(static_cast<std::size_t>(o.n * m));
  const auto z_at = [&](i8b i, i8b k) -> long double & {
    return z[static_cast<std::size_t>((i - 1) * m + k - 1)];
  };
  for (i8b i = 1; i <= o.n; ++i)
    for (i8b k = 1; k <= m; ++k)
      z_at(i, k) =
          static_cast<long double>(x[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)]) -
          static_cast<long double>(md.marker_work_3(k));
  for (const auto &[gi, gk] : missing)
    z_at(gi, gk) = 0.0L;
  // The markers that count and their weights, then G: symmetric, so each sum is formed once, for c <= r,
  // and written to both places (the loops run unoptimised and instrumented in the sanitized build).
  std::vector<std::size_t> counted;
  std::vector<long double> weight;
  for (i8b k = 1; k <= m; ++k)
    if (const wp w = md.marker_work_2(k); w != 0.0) {
      counted.push_back(static_cast<std::size_t>(k - 1));
      weight.push_back(static_cast<long double>(w));
    }
  const std::size_t nk = counted.size(), *kk = counted.data();
  const long double *wk = weight.data();
  for (i8b r = 1; r <= o.n; ++r) {
    const long double *zr = z.data() + (r - 1) * m;
    for (i8b c = 1; c <= r; ++c) {
      const long double *zc = z.data() + (c - 1) * m;
      long double s = 0.0L;
      for (std::size_t j = 0; j < nk; ++j)
        s += wk[j] * zr[kk[j]] * zc[kk[j]];
      o.g[static_cast<std::size_t>((r - 1) * o.n + c - 1)] = s;
      o.g[static_cast<std::size_t>((c - 1) * o.n + r - 1)] = s;
    }
  }
  if (md.fbboffset > 0)
    for (i8b r = 1; r <= o.n; ++r)
      o.g[static_cast<std::size_t>((r - 1) * o.n + r - 1)] +=
          static_cast<long double>(md.fbboffset) * 0.00001L;
  return o;
}

wp packed_at(const ainv_mtx &e, i8b r, i8b c) {
  if (c > r)
    std::swap(r, c);
  return e.AINV(r * (r - 1) / 2 + c);
}

// LAPACK's inverse (full, from dpotrf/dpotri on the lower triangle) and ln det of a dense G.
struct lapack_inverse {
  std::vector<double> inv;
  double log_det = 0.0;
  int info = 0;
};

lapack_inverse invert(const oracle &o) {
  lapack_inverse L;
  const blas_int n = static_cast<blas_int>(o.n);
  L.inv.resize(static_cast<std::size_t>(o.n * o.n));
  for (i8b r = 1; r <= o.n; ++r)
    for (i8b c = 1; c <= o.n; ++c)
      L.inv[static_cast<std::size_t>((c - 1) * o.n + r - 1)] = static_cast<double>(o(r, c));
  blas_int info = 0;
  dpotrf_("L", &n, L.inv.data(), &n, &info, blas_char_len);
  L.info = info;
  if (info != 0)
    return L;
  for (i8b i = 0; i < o.n; ++i)
    L.log_det += 2.0 * std::log(L.inv[static_cast<std::size_t>(i * o.n + i)]);
  dpotri_("L", &n, L.inv.data(), &n, &info, blas_char_len);
  for (i8b c = 0; c < o.n; ++c)
    for (i8b r = 0; r < c; ++r)
      L.inv[static_cast<std::size_t>(c * o.n + r)] = L.inv[static_cast<std::size_t>(r * o.n + c)];
  return L;
}

// Random reals of two decimals (exact in single precision), none missing.
random_file random_reals(i8b n, i8b m, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> v(-300, 300);
  random_file f;
  f.text = label_line(m);
  for (i8b i = 1; i <= n; ++i) {
    genotype_values row;
    f.text += "G" + std::to_string(1000 + i);
    for (i8b k = 1; k <= m; ++k) {
      const wp x = v(gen) / 4.0;
      row.push_back(x);
      char b[32];
      std::snprintf(b, sizeof b, " %.2f", x);
      f.text += b;
    }
    f.text += "\n";
    f.values.push_back(row);
  }
  return f;
}

// Marks the code of genotype i, marker k missing (the missing code in its slot).
void poke_missing(marker_data &md, i8b i, i8b k) {
  const i8b v = md.values_per_word, B = md.smode;
  const i8b shift = (k % v) * B;
  auto word = static_cast<std::uint64_t>(md.rdata((k + v - 1) / v, i));
  const std::uint64_t mask = ((std::uint64_t{1} << B) - 1) << shift;
  word = (word & ~mask) | (static_cast<std::uint64_t>(md.levels) << shift);
  md.rdata((k + v - 1) / v, i) = static_cast<i8b>(word);
}

class GenomicMatrix : public MarkerFile {
protected:
  void read_set(const random_file &f, i8b smode, marker_file_options o = {}) {
    o.smode = smode;
    o.ids = static_cast<i8b>(f.values.size());
    read(f.text, o);
    ASSERT_FALSE(eh_.terminate) << text();
    ASSERT_EQ(md_.ids, static_cast<i8b>(f.values.size()));
  }
  // gblupgiv with the report on a captured unit.
  std::string run(bool detail = false, const std::string &folder = "") {
    test_support::captured_unit u(res_unit);
    eh_ = error_handler{};
    gblupgiv(eh_, entry_, md_, detail,
             {.output_to_file = true, .res_unit = res_unit, .folder = folder, .marker_file = "m.mkr"});
    return u.text();
  }
  ainv_mtx entry_;
};

struct g_case {
  const char *name;
  i8b smode; // 2, 8, 16 codes; 4 reals
  i8b n, m;
  i8b panel;
  enum { reader_weights, last_zero, mixed_signs } weights;
  i8b fbboffset;
};

// Codes of up to 8 bits go through a table of each marker's values, wider ones through the expression:
// every decoded value is exactly the centred, scaled code value (no rounding of its own), 0 for a
// missing code, for markers in every slot of a word (a missing code in each), marker counts that are
// no multiple of the codes per word, a panel that skips markers, and genotypes beyond a chunk of 256.
TEST_F(GenomicMatrix, CodesDecodeToTheExactCentredValues) {
  const struct { i8b smode, n, m; } cases[] = {{2, 37, 41}, {2, 300, 41}, {8, 300, 23}, {16, 270, 9}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.smode) + "-bit codes, " + std::to_string(c.n) + " genotypes");
    const i8b n = c.n, m = c.m;
    const random_file f = random_markers(n, m, false, 29);
    read_set(f, c.smode);
    if (HasFatalFailure())
      return;
    const std::vector<std::pair<i8b, i8b>> missing = {{1, 16},    {5, 32},  {n, 33}, {2, 1},
                                                      {n - 1, 2}, {257, 3}, {3, 4},  {n, 5}};
    for (const auto &[i, k] : missing)
      if (i <= n && k <= m)
        poke_missing(md_, i, k);
    const auto x = values_from_text(f.values, c.smode);
    std::vector<i8b> ks;
    std::vector<wp> scale;
    for (i8b k = 1; k <= m; ++k)
      if (k % 7 != 3 || k == 3) {
        ks.push_back(k);
        scale.push_back(std::sqrt(0.01 * static_cast<wp>(k)));
        md_.marker_work_3(k) = 0.37 * static_cast<wp>(k) / static_cast<wp>(m);
      }
    for (const bool scaled : {true, false}) {
      SCOPED_TRACE(scaled ? "scaled" : "unscaled");
      std::vector<wp> Z(static_cast<std::size_t>(n) * ks.size(), -1.0);
      decode_panel(md_, ks, scaled ? scale : std::vector<wp>{}, Z.data(), n);
      for (std::size_t s = 0; s < ks.size(); ++s)
        for (i8b i = 1; i <= n; ++i) {
          const i8b k = ks[s];
          bool is_missing = false;
          for (const auto &[gi, gk] : missing)
            is_missing = is_missing || (gi == i && gk == k);
          const wp want = is_missing ? 0.0
                                     : (x[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)] -
                                        md_.marker_work_3(k)) *
                                           (scaled ? scale[s] : 1.0);
          ASSERT_EQ(Z[s * static_cast<std::size_t>(n) + static_cast<std::size_t>(i - 1)], want)
              << "genotype " << i << ", marker " << k;
        }
    }
  }
}

TEST_F(GenomicMatrix, EveryElementIsTheWeightedSumOfCentredMarkers) {
  const g_case cases[] = {
      {"2-bit, 49 markers, last weight 0", 2, 30, 49, 0, g_case::last_zero, 0},
      {"8-bit, 50 markers in panels of 16", 8, 40, 50, 16, g_case::reader_weights, 0},
      {"16-bit, 51 markers, last weight 0", 16, 31, 51, 0, g_case::last_zero, 0},
      {"8-bit, 300 genotypes, 101 markers in panels of 50, offset 3", 8, 300, 101, 50, g_case::last_zero, 3},
      {"2-bit, 1100 genotypes over two tiles, 101 markers in panels of 50", 2, 1100, 101, 50,
       g_case::last_zero, 0},
      {"2-bit, 1100 genotypes over two tiles, negative weights in panels of 30", 2, 1100, 75, 30,
       g_case::mixed_signs, 0},
      {"2-bit, negative and zero weights in panels of 7", 2, 45, 60, 7, g_case::mixed_signs, 0},
      {"reals, 51 markers", 4, 35, 51, 0, g_case::reader_weights, 0},
  };
  for (const g_case &c : cases) {
    SCOPED_TRACE(c.name);
    const random_file f = c.smode == 4 ? random_reals(c.n, c.m, 3) : random_markers(c.n, c.m, false, 7 + c.m);
    marker_file_options opt;
    opt.fbboffset = c.fbboffset;
    read_set(f, c.smode, opt);
    if (HasFatalFailure())
      return;
    ASSERT_EQ(md_.fbboffset, c.fbboffset);
    for (i8b k = 1; k <= c.m; ++k) {
      if (c.weights == g_case::mixed_signs)
        md_.marker_work_2(k) = k % 5 == 0   ? 0.0
                               : k % 3 == 0 ? -0.25 * static_cast<wp>(k)
                                            : 0.01 * static_cast<wp>(k);
      else if (c.weights == g_case::last_zero && k == c.m)
        md_.marker_work_2(k) = 0.0;
    }
    std::vector<std::pair<i8b, i8b>> missing;
    if (c.smode != 4) {
      missing = {{3, 2}, {c.n, c.m - 1}};
      for (const auto &[i, k] : missing)
        poke_missing(md_, i, k);
    }
    const oracle o = dense_g(values_from_text(f.values, c.smode), md_, missing);
    gblup_code_sample sample{};
    l_gblupgivsnode(eh_, md_, entry_, sample, c.panel);
    ASSERT_FALSE(eh_.terminate) << text();
    ASSERT_EQ(entry_.storage_type, storage_dense);
    ASSERT_EQ(entry_.nrow, c.n);
    for (i8b r = 1; r <= c.n; ++r)
      for (i8b q = 1; q <= r; ++q) {
        const long double scale = std::sqrt(std::abs(o(r, r) * o(q, q))) + 1e-300L;
        ASSERT_LE(std::abs(static_cast<long double>(packed_at(entry_, r, q)) - o(r, q)) / scale, 1e-12L)
            << "G(" << r << "," << q << ")";
      }
    // The code sample: raw codes of markers that count, genotypes and markers 1..20; nothing for reals.
    const auto x = values_from_text(f.values, c.smode);
    for (i8b i = 1; i <= 20; ++i)
      for (i8b k = 1; k <= 20; ++k) {
        i8b expected = 0;
        if (c.smode != 4 && i <= c.n && k <= c.m && md_.marker_work_2(k) != 0.0) {
          expected = std::lround(x[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)] /
                                 static_cast<wp>(step_of(c.smode)));
          for (const auto &[gi, gk] : missing)
            if (gi == i && gk == k)
              expected = md_.levels;
        }
        ASSERT_EQ(sample[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)], expected)
            << i << "," << k;
      }
  }

  // A weight that is not a number takes part, so every element is NaN.
  const random_file f = random_markers(12, 30, false, 2);
  read_set(f, 8);
  md_.marker_work_2(5) = std::numeric_limits<wp>::quiet_NaN();
  gblup_code_sample sample{};
  l_gblupgivsnode(eh_, md_, entry_, sample);
  for (i8b p = 1; p <= 12 * 13 / 2; ++p)
    ASSERT_TRUE(std::isnan(entry_.AINV(p))) << p;
}

TEST_F(GenomicMatrix, InverseAndLogDeterminantAgainstLapack) {
  const random_file f = random_markers(40, 300, false, 21);
  read_set(f, 2);
  const oracle o = dense_g(values_from_text(f.values, 2), md_);
  const lapack_inverse L = invert(o);
  ASSERT_EQ(L.info, 0);
  run();
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_EQ(md_.singular_rows, 0);
  wp largest = 0.0;
  for (double v : L.inv)
    largest = std::max(largest, std::abs(v));
  for (i8b r = 1; r <= 40; ++r)
    for (i8b c = 1; c <= r; ++c)
      ASSERT_NEAR(packed_at(entry_, r, c), L.inv[static_cast<std::size_t>((c - 1) * 40 + r - 1)],
                  1e-9 * largest);
  EXPECT_NEAR(entry_.ldet, L.log_det, 1e-9 * std::abs(L.log_det));
}

// More genotypes than markers with "psd": n = m + 1 leaves one singular row, n = m + 2 two.
TEST_F(GenomicMatrix, SingularRowsWithinAndBeyondTheAllowance) {
  struct singular_case {
    i8b extra;
    bool stops;
  };
  for (const singular_case c : {singular_case{1, false}, singular_case{2, true}}) {
    SCOPED_TRACE(c.extra);
    const i8b m = 8;
    const random_file f = random_reals(m + c.extra, m, 13);
    marker_file_options o;
    o.psd = true;
    read_set(f, 4, o);
    if (HasFatalFailure())
      return;
    run();
    EXPECT_EQ(md_.singular_rows, c.extra);
    EXPECT_TRUE(
        has(std::to_string(c.extra) + " singular rows and 0 negative pivots detected in GRR based GRM"))
        << text();
    EXPECT_TRUE(has("the GRM matrix will always be singular when there are more genotypes than regressors!"));
    EXPECT_EQ(eh_.terminate, c.stops);
    EXPECT_EQ(has("specify the NSD option to proceed using Singular GRM"), c.stops);
  }
  // Every weight 0 and no offset: G is zero and the Cholesky inverse stops at the first minor.
  const random_file f = random_markers(6, 10, false, 4);
  read_set(f, 8);
  for (i8b k = 1; k <= 10; ++k)
    md_.marker_work_2(k) = 0.0;
  const std::string res = run();
  EXPECT_TRUE(eh_.terminate);
  EXPECT_TRUE(has("failed to invert the GRM based on .grr file (leading minor order=1)")) << text();
  EXPECT_EQ(res.find(" GRR GIV"), std::string::npos) << "no inverse report after a failure";
}

std::vector<double> d_values(const std::string &line, std::size_t from) {
  std::vector<double> v;
  for (std::size_t p = from; p + 16 <= line.size(); p += 16) {
    std::string field = line.substr(p, 16);
    EXPECT_EQ(field.find('D'), 12u) << field; // "  0.10000000D+02"
    field[field.find('D')] = 'E';
    v.push_back(std::stod(field));
  }
  return v;
}

TEST_F(GenomicMatrix, ReportLinesAndSavedInverses) {
  const random_file f = random_markers(4, 25, false, 9);
  marker_file_options o;
  o.nsd = true;
  o.save = 1;
  read_set(f, 2, o);
  const auto x = values_from_text(f.values, 2);
  const oracle g = dense_g(x, md_);
  const lapack_inverse L = invert(g);
  ASSERT_EQ(L.info, 0);
  const std::vector<std::string> lines = scratch_lines(run(true, dir_));
  ASSERT_FALSE(eh_.terminate) << text();
  // "Form SSP", 4 code-sample lines, the G line, two lines of G values, two of the inverse, the inverse line.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_NE(lines[0].find("Form SSP"), std::string::npos);
  for (i8b i = 1; i <= 4; ++i) {
    std::string expected;
    for (i8b k = 1; k <= 20; ++k) {
      char b[8];
      std::snprintf(b, sizeof b, "%4ld",
                    std::lround(x[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)]));
      expected += b;
    }
    EXPECT_EQ(lines[static_cast<std::size_t>(i)], expected);
  }
  const std::string grm = " GRR GRM 1st Lst Mean AveC", giv = " GRR GIV 1st Lst Mean AveC";
  ASSERT_EQ(lines[5].substr(0, grm.size()), grm);
  ASSERT_EQ(lines[10].substr(0, giv.size()), giv);
  long double sd = 0, so = 0, isd = 0, iso = 0;
  for (i8b r = 1; r <= 4; ++r)
    for (i8b c = 1; c <= r; ++c) {
      const long double inv = L.inv[static_cast<std::size_t>((c - 1) * 4 + r - 1)];
      (r == c ? sd : so) += g(r, c);
      (r == c ? isd : iso) += inv;
    }
  const std::vector<long double> want_g = {g(1, 1), g(4, 4), sd / 4, 2 * so / 12};
  const std::vector<long double> want_i = {L.inv[0], L.inv[15], isd / 4, 2 * iso / 12};
  const std::vector<double> got_g = d_values(lines[5], grm.size()), got_i = d_values(lines[10], giv.size());
  ASSERT_EQ(got_g.size(), 4u);
  ASSERT_EQ(got_i.size(), 4u);
  // Eight digits of a mantissa from 0.1: within 5e-8 relative.
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(got_g[k], static_cast<double>(want_g[k]), 6e-8 * std::abs(static_cast<double>(want_g[k])));
    EXPECT_NEAR(got_i[k], static_cast<double>(want_i[k]), 6e-8 * std::abs(static_cast<double>(want_i[k])));
  }
  // The first ten values of G and of its inverse, five to a line of 16-character fields.
  const auto fields = [&](std::size_t first) {
    std::vector<double> v;
    for (std::size_t l = first; l < first + 2; ++l)
      for (std::size_t p = 0; p + 16 <= lines[l].size(); p += 16)
        v.push_back(std::stod(lines[l].substr(p, 16)));
    return v;
  };
  const std::vector<double> listed_g = fields(6), listed_i = fields(8);
  ASSERT_EQ(listed_g.size(), 10u);
  ASSERT_EQ(listed_i.size(), 10u);
  for (i8b r = 1, p = 0; r <= 4; ++r)
    for (i8b c = 1; c <= r; ++c, ++p) {
      const double want = L.inv[static_cast<std::size_t>((c - 1) * 4 + r - 1)];
      EXPECT_NEAR(listed_g[static_cast<std::size_t>(p)], static_cast<double>(g(r, c)),
                  1e-8 * std::abs(static_cast<double>(g(r, c))));
      EXPECT_NEAR(listed_i[static_cast<std::size_t>(p)], want, 1e-8 * std::abs(want));
    }
  double v = 0.0;

  // "GRR.giv": rows of the lower triangle in F12.6.
  std::istringstream text_file(scratch_read(dir_ + "/GRR.giv"));
  for (i8b r = 1; r <= 4; ++r)
    for (i8b c = 1; c <= r; ++c) {
      ASSERT_TRUE(text_file >> v);
      EXPECT_NEAR(v, L.inv[static_cast<std::size_t>((c - 1) * 4 + r - 1)], 5e-7);
    }
  EXPECT_FALSE(text_file >> v);
  EXPECT_EQ(scratch_lines(scratch_read(dir_ + "/GRR.giv")).size(), 4u);

  // "GRR.dgiv": n framed records of doubles, written again by every call.
  md_.save = 2;
  run(false, dir_);
  ASSERT_FALSE(eh_.terminate) << text();
  const std::string bin = scratch_read(dir_ + "/GRR.dgiv");
  std::size_t at = 0;
  for (i8b r = 1; r <= 4; ++r) {
    std::int32_t head = 0, tail = 0;
    ASSERT_LE(at + 8 + 8 * static_cast<std::size_t>(r), bin.size());
    std::memcpy(&head, bin.data() + at, 4);
    ASSERT_EQ(head, 8 * r);
    for (i8b c = 1; c <= r; ++c) {
      double d = 0.0;
      std::memcpy(&d, bin.data() + at + 4 + 8 * static_cast<std::size_t>(c - 1), 8);
      EXPECT_EQ(d, packed_at(entry_, r, c));
      EXPECT_NEAR(d, L.inv[static_cast<std::size_t>((c - 1) * 4 + r - 1)], 1e-9);
    }
    std::memcpy(&tail, bin.data() + at + 4 + 8 * static_cast<std::size_t>(r), 4);
    EXPECT_EQ(tail, head);
    at += 8 + 8 * static_cast<std::size_t>(r);
  }
  EXPECT_EQ(at, bin.size());

  // Five genotypes and more: no value listing; without the output flag no line at all.
  const random_file five = random_markers(5, 25, false, 9);
  read_set(five, 2, o);
  EXPECT_EQ(scratch_lines(run(false, dir_)).size(), 3u);
  test_support::captured_unit u(res_unit);
  gblupgiv(eh_, entry_, md_, true,
           {.output_to_file = false, .res_unit = res_unit, .folder = dir_, .marker_file = "m"});
  EXPECT_EQ(u.text(), "");
}

TEST_F(GenomicMatrix, SavedTextKeepsWideValuesApart) {
  const double packed[] = {-1234.567890, 250000.5, 3.25, -0.5, 12345.0, 7.0};
  eh_ = error_handler{};
  l_savegrminverse(eh_, 3, packed, 1, dir_);
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_EQ(scratch_read(dir_ + "/GRR.giv"),
            " -1234.567890\n 250000.500000    3.250000\n   -0.500000 12345.000000    7.000000\n");
  std::istringstream back(scratch_read(dir_ + "/GRR.giv"));
  for (double want : packed) {
    double v = 0.0;
    ASSERT_TRUE(back >> v);
    EXPECT_EQ(v, want);
  }
  l_savegrminverse(eh_, 3, packed, 1, dir_ + "/no/such/folder");
  EXPECT_TRUE(eh_.terminate);
  EXPECT_TRUE(has("unable to open file")) << text();
}

TEST_F(GenomicMatrix, ReformingFollowsTheWeightsAndLeavesTheMarkerSet) {
  const random_file f = random_markers(25, 80, false, 31);
  read_set(f, 16);
  const auto x = values_from_text(f.values, 16);
  run();
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_NEAR(entry_.ldet, invert(dense_g(x, md_)).log_det, 1e-9 * std::abs(entry_.ldet));
  entry_.name = "m.mkr";
  for (i8b k = 1; k <= 80; ++k)
    md_.marker_work_2(k) *= 1.0 + 0.01 * static_cast<wp>(k % 7);
  const marker_data before = md_;
  run();
  ASSERT_FALSE(eh_.terminate) << text();
  EXPECT_NEAR(entry_.ldet, invert(dense_g(x, md_)).log_det, 1e-9 * std::abs(entry_.ldet));
  EXPECT_EQ(entry_.name, std::optional<std::string>("m.mkr"));
  ASSERT_EQ(md_.rdata.size(), before.rdata.size());
  EXPECT_EQ(
      std::memcmp(md_.rdata.data(), before.rdata.data(), static_cast<std::size_t>(md_.rdata.size()) * 8), 0);
  for (i8b k = 1; k <= 80; ++k) {
    EXPECT_EQ(md_.marker_work_2(k), before.marker_work_2(k));
    EXPECT_EQ(md_.marker_work_3(k), before.marker_work_3(k));
  }

  // An empty marker set is refused and the entry left alone.
  md_ = marker_data{};
  const wp kept = entry_.AINV(1);
  run();
  EXPECT_TRUE(eh_.terminate);
  EXPECT_TRUE(has("the marker file m.mkr gives no genotype or no marker")) << text();
  EXPECT_EQ(entry_.AINV(1), kept);
}

} // namespace
} // namespace gblupgiv_test
} // namespace ondrel
