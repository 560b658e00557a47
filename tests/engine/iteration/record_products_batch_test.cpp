#include "engine/iteration/record_products_batch.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/structures/packed_triangle.hpp"

#include "store_contents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

namespace ondrel {
namespace record_products_batch_test {
namespace {

// A solution store of `rows` rows holding the given (row, key, value) cells in that order.
farray1<linklist> store(i8b rows, const std::vector<std::tuple<i8b, i8b, double>> &cells) {
  farray1<linklist> s;
  test::fill_store(s, rows, rows + static_cast<i8b>(cells.size()), cells);
  return s;
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Six equations (4 kept out of the right-hand sides); the data values' design rows, header (column 1,
// the response) first. Record 3's columns descend and go the per-record way; record 4 has a product
// below the cut; record 5 is a header alone; record 6's response is -0 and its only row lacks key 1
// (a key taken from a row that lacks it would make that zero +0); record 7 ends the store.
struct records {
  static constexpr i8b neq = 6;
  std::vector<double> xv{3.0, 1.0, 2.0,   0.5, 1.0, -1.5, 1.0,  0.25, 4.0, 1.0,  2.0, 1.0, 1.5,
                         1.0, 0.5, 1e-16, 3.0, 1.0, 1.0,  -0.0, 0.75, 1.0, -2.0, 1.0, 1.0};
  std::vector<i8b> xc{1, 2, 3, 5, 1, 1, 2, 4, 6, 1, 1, 3, 2, 1, 1, 2, 6, 1, 1, 1, 3, 1, 1, 5, 6};
  std::vector<i8b> headers{1, 6, 11, 15, 19, 20, 23};
  std::vector<bool> regular{true, true, false, true, true, true, true};
  std::vector<double> weights{2.0, 0.5, 1.25, 1e-17, 3.0, 1.0, 0.75};
  std::vector<double> x{0.0, 0.5, -1.25, 2.0, 0.125, -3.0}; // the equations' solutions
  farray2<i8b> table{1, 2, 1, neq};
  records() {
    table.fill(0);
    table(1, 4) = -1;
  }
  fspan1<const wp> values() const { return {xv.data(), 1, static_cast<i8b>(xv.size())}; }
  fspan1<const i8b> columns() const { return {xc.data(), 1, static_cast<i8b>(xc.size())}; }
  fspan1<const wp> solution() const { return {x.data(), 1, neq}; }
};

// The record pass's values of one record: the response under key 1, its scaled residual under key 2.
std::vector<double> first_values(int keys, double y, double fit) {
  std::vector<double> d(static_cast<std::size_t>(keys), 0.0);
  d[0] = y;
  if (keys >= 2)
    d[1] = (y - fit) / 2.0;
  return d;
}

struct pass_result {
  std::vector<double> fits, d, tri;
  rhs_row_sums sums;
  std::vector<bool> batched;
};

// The records through k7vybr and data_value_products::add one by one, or through the batch where it
// takes them.
template <int K> pass_result run(const records &rec, const farray1<linklist> &solutions, bool batch) {
  error_handler eh;
  pass_result out;
  out.tri.assign(static_cast<std::size_t>(packed_length(K)), 0.0);
  EXPECT_TRUE(out.sums.prepare(K, records::neq, 1000));
  farray1<linklist> rhs_cells;
  rhs_cells.allocate(1, 8);
  i8b used = records::neq, cursor = 0, free_count = 0, capacity = 8;
  const equation_row_store rhs{rhs_cells, used, cursor, free_count, capacity};
  std::vector<double> u(K);
  data_value_products products(eh, rec.values(), rec.columns(), solutions, K, fspan1<wp>(out.tri), rhs,
                               rec.table, fspan1<wp>(u), &out.sums);
  dense_solution_rows dense;
  EXPECT_TRUE(dense.build(solutions, K, records::neq));
  record_products_batch<K> b(rec.values(), rec.columns(), dense, rec.solution(), records::neq,
                             fspan1<wp>(out.tri), rec.table, out.sums);
  EXPECT_TRUE(b.ready());
  for (std::size_t r = 0; r < rec.headers.size(); ++r) {
    const i8b h = rec.headers[r];
    double fit = 0.0;
    const bool taken = batch && b.fitted(h, fit);
    if (!taken)
      fit = k7vybr(rec.values(), rec.columns(), rec.solution(), records::neq, h);
    std::vector<double> d = first_values(K, rec.xv[static_cast<std::size_t>(h - 1)], fit);
    if (taken)
      b.add(d.data(), rec.weights[r]);
    else
      products.add(fspan1<wp>(d), h, rec.weights[r]);
    out.fits.push_back(fit);
    out.d.insert(out.d.end(), d.begin(), d.end());
    out.batched.push_back(taken);
  }
  EXPECT_FALSE(eh.terminate);
  return out;
}

// The batch gives every fitted value, cross product and right-hand-side sum the bits of the per-record
// path, over one to three keys, with rows lacking keys, an equation kept out, products below the cut,
// and records it leaves to the per-record path.
TEST(RecordProductsBatch, SameBitsAsThePerRecordPath) {
  const records rec;
  const auto check = [&]<int K>() {
    SCOPED_TRACE(K);
    // Row e holds key k unless (e + k) is a multiple of 3; row 4 is empty; row 3 lacks key 1 for every
    // count. The keys of a row come in descending order, as a chain need not be sorted.
    std::vector<std::tuple<i8b, i8b, double>> cells;
    for (i8b e = 2; e <= records::neq; ++e)
      for (i8b k = K; k >= 1; --k)
        if (e != 4 && (e + k) % 3 != 0 && !(e == 3 && k == 1))
          cells.emplace_back(e, k, 0.375 * static_cast<double>(e) - static_cast<double>(k) / 7.0);
    const farray1<linklist> solutions = store(records::neq, cells);
    const pass_result one = run<K>(rec, solutions, false);
    const pass_result all = run<K>(rec, solutions, true);
    EXPECT_EQ(all.batched, rec.regular);
    for (std::size_t r = 0; r < one.fits.size(); ++r)
      EXPECT_TRUE(same_bits(one.fits[r], all.fits[r])) << "record " << r + 1;
    for (std::size_t k = 0; k < one.d.size(); ++k)
      EXPECT_TRUE(same_bits(one.d[k], all.d[k])) << "value " << k;
    for (std::size_t k = 0; k < one.tri.size(); ++k)
      EXPECT_TRUE(same_bits(one.tri[k], all.tri[k])) << "cross product " << k;
    ASSERT_EQ(one.sums.sums.size(), all.sums.sums.size());
    for (std::size_t k = 0; k < one.sums.sums.size(); ++k) {
      EXPECT_TRUE(same_bits(one.sums.sums[k], all.sums.sums[k])) << "sum " << k;
      EXPECT_EQ(one.sums.reached[k], all.sums.reached[k]) << "sum " << k;
    }
    // The fixture reaches what it is meant to: a negative zero kept among the values, and an excluded
    // equation with no sums.
    EXPECT_TRUE(std::signbit(one.d[static_cast<std::size_t>(5 * K)]));
    for (i8b k = 0; k < K; ++k)
      EXPECT_EQ(one.sums.reached[static_cast<std::size_t>(3 * K + k)], 0);
  };
  check.template operator()<1>();
  check.template operator()<2>();
  check.template operator()<3>();
}

// A row the tuples cannot hold leaves the pass to the per-record path, which walks and reports it.
TEST(RecordProductsBatch, DenseRowsOnlyOfRegularChains) {
  using cells = std::vector<std::tuple<i8b, i8b, double>>;
  const struct {
    const char *name;
    cells c;
    i8b keys;
    bool built;
  } cases[] = {
      {"keys of each row once", {{2, 2, 1.0}, {2, 1, 2.0}, {3, 1, 3.0}}, 2, true},
      {"a key twice", {{2, 1, 1.0}, {2, 1, 2.0}}, 2, false},
      {"key 0", {{2, 1, 1.0}, {2, 0, 2.0}}, 2, false},
      {"a key beyond the count", {{3, 3, 1.0}}, 2, false},
      {"no keys", {{2, 1, 1.0}}, 0, false},
      {"more keys than a mask holds", {{2, 1, 1.0}}, 9, false},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    dense_solution_rows dense;
    EXPECT_EQ(dense.build(store(3, t.c), t.keys, 3), t.built);
  }
  farray1<linklist> chain = store(3, {{2, 1, 1.0}, {2, 2, 2.0}});
  chain(4).next = 99; // the chain leaves the store
  dense_solution_rows dense;
  EXPECT_FALSE(dense.build(chain, 2, 3));

  ASSERT_TRUE(dense.build(store(3, {{2, 2, 1.5}, {3, 2, 4.0}, {3, 1, -2.0}}), 2, 3));
  EXPECT_EQ(dense.rows, 3);
  const std::vector<unsigned char> held{0, 0, 2, 3};
  EXPECT_EQ(dense.present, held);
  const std::vector<double> values{0, 0, 0, 0, 0, 1.5, -2.0, 4.0};
  EXPECT_EQ(dense.values, values);
}

} // namespace
} // namespace record_products_batch_test
} // namespace ondrel
