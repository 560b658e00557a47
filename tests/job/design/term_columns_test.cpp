#include "job/design/term_columns.hpp"

#include "foundation/error_handler_type.hpp"
#include "job/design/design_mtx.hpp"
#include "json_access/marker_data_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

namespace ondrel {
namespace term_columns_test {
namespace {

using entries = std::vector<std::pair<wp, i8b>>;

entries stored(const design_mtx &s) {
  entries e;
  for (i8b k = 1; k <= s.nentries; ++k)
    e.emplace_back(s.values(k), s.columns(k));
  return e;
}

// A dense row of ncols columns from the entries one call appended.
template <class F> std::vector<wp> dense_row(i8b ncols, F append) {
  error_handler eh;
  design_mtx s;
  s.dmt_setup(eh, 1);
  append(eh, s);
  std::vector<wp> row(static_cast<std::size_t>(ncols), 0.0);
  for (auto [v, c] : stored(s))
    row[static_cast<std::size_t>(c - 1)] += v;
  return row;
}

// R 4.3: contr.sum(4) and contr.helmert(4), one row per level.
constexpr std::array<std::array<wp, 3>, 4> r_contr_sum = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, -1, -1}}};
constexpr std::array<std::array<wp, 3>, 4> r_contr_helmert = {
    {{-1, -1, -1}, {1, -1, -1}, {0, 2, -1}, {0, 0, 3}}};

TEST(TermColumns, AixfacAndAihelmCodeLevelsAsRContrasts) {
  for (i8b level = 1; level <= 4; ++level) {
    const auto sum = dense_row(3, [&](error_handler &eh, design_mtx &s) { aixfac(eh, s, level, 3, 1.0, 0); });
    const auto hel = dense_row(3, [&](error_handler &eh, design_mtx &s) { aihelm(eh, s, level, 3, 1.0, 0); });
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(sum[j], r_contr_sum[static_cast<std::size_t>(level - 1)][j]) << level << " " << j;
      EXPECT_EQ(hel[j], r_contr_helmert[static_cast<std::size_t>(level - 1)][j]) << level << " " << j;
    }
  }
}

TEST(TermColumns, AixfacAndAihelmEdgeCases) {
  struct cse {
    bool helmert;
    i8b level, ncols;
    wp value;
    entries expected;
  };
  const std::vector<cse> cases = {
      {false, 3, 4, 2.5, {{2.5, 13}}},
      {false, 5, 4, 2.5, {{-2.5, 11}, {-2.5, 12}, {-2.5, 13}, {-2.5, 14}}},
      {false, 0, 4, 2.5, {}},
      {false, 3, 4, 0.0, {}},
      {true, 1, 3, 1.0, {{-1, 11}, {-1, 12}, {-1, 13}}},
      {true, 2, 3, 1.0, {{1, 11}, {-1, 12}, {-1, 13}}},
      {true, 4, 3, 1.0, {{3, 13}}},
      {true, 0, 3, 1.0, {}},
  };
  for (const cse &c : cases) {
    error_handler eh;
    design_mtx s;
    s.dmt_setup(eh, 1);
    if (c.helmert)
      aihelm(eh, s, c.level, c.ncols, c.value, 10);
    else
      aixfac(eh, s, c.level, c.ncols, c.value, 10);
    EXPECT_EQ(stored(s), c.expected) << c.helmert << " level " << c.level;
  }
}

// A known matrix holding a basis: LAINV maps keys (records) to basis rows.
struct basis_fixture {
  ainv_mtxs known;
  farray2<i8b> refs;
  error_handler eh;

  basis_fixture(std::vector<wp> values, std::vector<i8b> index, i8b shape) {
    const i8b id = known.amtxs_get_free_pos(eh);
    ainv_mtx &m = known.m(id);
    m.AINV.allocate(1, static_cast<i8b>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k)
      m.AINV(static_cast<i8b>(k + 1)) = values[k];
    m.LAINV.allocate(1, static_cast<i8b>(index.size()));
    for (std::size_t k = 0; k < index.size(); ++k)
      m.LAINV(static_cast<i8b>(k + 1)) = index[k];
    refs.allocate(1, 3, 1, 1);
    refs(1, 1) = id;
    refs(2, 1) = shape;
  }
  entries run(i8b code, i8b ncols, i8b key, i8b basis = 1, i8b *nmissing = nullptr) {
    design_mtx s;
    s.dmt_setup(eh, 1);
    i8b nm = -1;
    aixspl(eh, s, code, ncols, basis, refs, known, key, 2, 0, nm);
    if (nmissing != nullptr)
      *nmissing = nm;
    return stored(s);
  }
};

TEST(TermColumns, AixsplReadsBasisRowsByCode) {
  // Three points, a basis of 3 rows stored column by column: points, then two columns.
  const wp M = missing_value;
  basis_fixture b({10, 20, 30, 0.5, 0.0, M, 1.5, 2.5, 3.5}, {1, 3, 0, -1}, 3);
  i8b nmissing = 0;
  EXPECT_EQ(b.run(-24, 2, 1, 1, &nmissing), (entries{{0.5, 1}, {1.5, 2}}));
  EXPECT_EQ(nmissing, 0);
  EXPECT_EQ(b.run(-24, 2, 2, 1, &nmissing), (entries{{3.5, 2}}));
  EXPECT_EQ(nmissing, 1);
  EXPECT_EQ(b.run(-7, 2, 4), (entries{{0.0 + 2.5, 2}})); // key -1: the fallback row 2, its zero skipped
  // Key mapped to row 0 gives nothing for every code, pol and leg included.
  for (i8b code : {-24, -13, -7, -3, -5})
    EXPECT_TRUE(b.run(code, 2, 3).empty()) << code;
  EXPECT_TRUE(b.run(-24, 2, 1, 0).empty());
  EXPECT_TRUE(b.run(-24, 2, 9).empty()); // a key beyond the index vector
  EXPECT_EQ(b.run(-5, 2, 2), (entries{{1.0, 3}}));
}

TEST(TermColumns, AixsplSplineRowKeepsZeros) {
  // A spline basis of 2 columns per row after an offset s = 1.
  basis_fixture b({99, 0.25, 0.0, 0.75, 0.5}, {2, 1}, 1);
  EXPECT_EQ(b.run(-3, 2, 1), (entries{{0.75, 1}, {0.5, 2}}));
  EXPECT_EQ(b.run(-3, 2, 2), (entries{{0.25, 1}, {0.0, 2}}));
}

TEST(TermColumns, SnpDecodesPackedWords) {
  marker_data md;
  md.ids = 5;
  md.markers = 40;
  md.smode = 2;
  md.values_per_word = 32;
  md.levels = 3;
  md.step = 1.0f;
  md.rdata.allocate(1, 2, 1, 5);
  // Individual 5: marker 1 in bits 2-3, marker 32 in bits 0-1 of word 1; marker 33 in bits 2-3 of word 2.
  md.rdata(1, 5) = (2 << 2) | 1;
  md.rdata(2, 5) = 3 << 2;
  EXPECT_EQ(snp(5, 1, md), 1.0);
  EXPECT_EQ(snp(5, 32, md), 0.0);
  EXPECT_EQ(snp(5, 33, md), missing_value); // code 3 with 3 valid codes
  EXPECT_EQ(snp(5, 2, md), -1.0);
  EXPECT_EQ(snp(5, 0, md), missing_value);
  EXPECT_EQ(snp(6, 1, md), missing_value);
  // 64 bits per value take the whole word.
  md.smode = 64;
  md.values_per_word = 1;
  md.levels = 10;
  md.rdata(1, 4) = 4;
  EXPECT_EQ(snp(4, 1, md), 3.0);
}

TEST(TermColumns, SubsetfacMatchesWithinTolerance) {
  const std::vector<wp> three = {1, 2, 3};
  EXPECT_EQ(subsetfac(2.00000005, three.data(), 3), 2);
  EXPECT_EQ(subsetfac(2.0000002, three.data(), 3), 0);
  EXPECT_EQ(subsetfac(2.0, three.data(), 0), 0);
  const std::vector<wp> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(subsetfac(10.0, ten.data(), 10), 10);
  EXPECT_EQ(subsetfac(4.0, ten.data(), 10), 4);
  EXPECT_EQ(subsetfac(4.5, ten.data(), 10), 0);
  EXPECT_EQ(subsetfac(0.5, ten.data(), 10), 0);
}

} // namespace
} // namespace term_columns_test
} // namespace ondrel
