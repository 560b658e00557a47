// The trailing equations of the absorbed rows completed from the solutions before them, against the
// dense substitution x_e = b_e - Σ_{k < s} C(e, k) x_k over the same coefficients.
#include "engine/iteration/k7vwve.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel {
namespace k7vwve_test {
namespace {

// Rows laid end to end: entries of row e at row_end(e - 1) + 1 .. row_end(e) (rows from 1).
struct absorbed_rows {
  struct entry {
    i8b key;
    wp value;
  };
  std::vector<std::vector<entry>> rows; // rows[e - 1]
  sparse_mtx_llist store;
  farray1<i8b> row_end;
  farray2<i8b> table;
  std::vector<wp> solution;
  error_handler eh;

  // Equation k's solution at position pos[k - 1].
  void run(const std::vector<i8b> &pos, i8b first_eq, i8b last_eq) {
    const i8b n = static_cast<i8b>(rows.size());
    i8b total = 0;
    for (const auto &r : rows)
      total += static_cast<i8b>(r.size());
    store.IX.allocate(1, 2, 1, std::max<i8b>(total, 1));
    store.X.allocate(1, std::max<i8b>(total, 1));
    store.LX = total;
    row_end.allocate(0, n);
    row_end(0) = 0;
    i8b p = 0;
    for (i8b e = 1; e <= n; ++e) {
      for (const entry &x : rows[static_cast<std::size_t>(e - 1)]) {
        ++p;
        store.IX(1, p) = x.key;
        store.IX(2, p) = 0;
        store.X(p) = x.value;
      }
      row_end(e) = p;
    }
    table.allocate(1, 2, 1, n);
    for (i8b k = 1; k <= n; ++k) {
      table(1, k) = 0;
      table(2, k) = pos[static_cast<std::size_t>(k - 1)];
    }
    k7vwve(eh, fspan1<wp>(solution.data(), 1, static_cast<i8b>(solution.size())), store, first_eq, last_eq,
           row_end, table);
  }
};

// Six equations: 2..4 ordinary and solved, 5 and 6 trailing (s = 5), each trailing row holding its
// diagonal, the other trailing key (row 6) and the keys 4, 3, 2 before its closing key 0.
struct trailing_fixture {
  std::vector<i8b> pos{1, 4, 2, 6, 3, 5};
  std::vector<std::vector<wp>> C; // C[e][k], 1-based, lower
  std::vector<wp> b{0, 0, 0, 0, 0, 1.5, -0.75};
  std::vector<wp> x{0, 0, 0.3, -1.2, 2.5, 0, 0}; // known solutions of 2..4

  trailing_fixture() : C(7, std::vector<wp>(7, 0.0)) {
    C[5] = {0, 0, 0.25, -0.5, 1.75, 2.0, 0};
    C[6] = {0, 0, -1.5, 0.0, 0.6, 0.4, 3.0};
  }
  // The dense substitution.
  wp expected(i8b e) const {
    wp v = b[static_cast<std::size_t>(e)];
    for (i8b k = 2; k < 5; ++k)
      v -= C[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(k)];
    return v;
  }
  std::vector<absorbed_rows::entry> trailing_row(i8b e) const {
    std::vector<absorbed_rows::entry> r{{e, C[static_cast<std::size_t>(e)][static_cast<std::size_t>(e)]}};
    for (i8b k = e - 1; k >= 2; --k)
      r.push_back({k, C[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)]});
    r.push_back({0, b[static_cast<std::size_t>(e)]});
    return r;
  }
  absorbed_rows rows() const {
    absorbed_rows a;
    a.rows = {{{1, 0.0}},           {{2, 1.0}, {1, 0.2}}, {{3, 1.0}, {2, 0.1}, {1, 0.2}},
              {{4, 1.0}, {1, 0.3}}, trailing_row(5),      trailing_row(6)};
    a.solution.assign(6, -99.0);
    for (i8b k = 2; k <= 4; ++k)
      a.solution[static_cast<std::size_t>(pos[static_cast<std::size_t>(k - 1)] - 1)] =
          x[static_cast<std::size_t>(k)];
    return a;
  }
  wp at(const absorbed_rows &a, i8b k) const {
    return a.solution[static_cast<std::size_t>(pos[static_cast<std::size_t>(k - 1)] - 1)];
  }
};

TEST(K7vwve, TrailingRowsEqualDenseSubstitution) {
  const trailing_fixture f;
  absorbed_rows a = f.rows();
  a.run(f.pos, 1, 6);
  ASSERT_FALSE(a.eh.terminate);
  EXPECT_EQ(a.eh.message_count, 0);
  for (i8b e : {5, 6})
    EXPECT_NEAR(f.at(a, e), f.expected(e), 1e-15) << "equation " << e;
  for (i8b k = 2; k <= 4; ++k)
    EXPECT_EQ(f.at(a, k), f.x[static_cast<std::size_t>(k)]);
}

// An ordinary row of two entries after the block: the trailing rows are still written, then one
// terminating order error; a single-entry ordinary row is not counted. A range without trailing rows
// changes nothing.
TEST(K7vwve, OrdinaryRowAfterTheBlockIsAnOrderError) {
  const trailing_fixture f;
  struct order_case {
    std::vector<std::vector<absorbed_rows::entry>> after;
    bool error;
  };
  for (const order_case &oc : {order_case{{{{7, 1.0}, {1, 0.5}}}, true}, order_case{{{{7, 1.0}}}, false}}) {
    absorbed_rows a = f.rows();
    for (const auto &r : oc.after)
      a.rows.push_back(r);
    a.solution.push_back(-99.0);
    std::vector<i8b> pos = f.pos;
    pos.push_back(7);
    a.run(pos, 1, 7);
    EXPECT_EQ(a.eh.terminate, oc.error);
    EXPECT_EQ(a.eh.message_count, oc.error ? 1 : 0);
    if (oc.error) {
      EXPECT_EQ(a.eh.msg(1).message, "K7VWVE XFA Equation order error.");
      EXPECT_EQ(a.eh.msg(1).etype, ehs_error);
      EXPECT_EQ(a.eh.msg(1).iv, 3015);
    }
    for (i8b e : {5, 6})
      EXPECT_NEAR(f.at(a, e), f.expected(e), 1e-15);
    EXPECT_EQ(a.solution[6], -99.0);
  }
  absorbed_rows a = f.rows();
  a.run(f.pos, 1, 4);
  EXPECT_EQ(a.eh.message_count, 0);
  EXPECT_EQ(f.at(a, 5), -99.0);
}

// A trailing row whose earlier entries all carry keys at or above s gives its own closing value; a row
// whose walk would leave it (no key from s ahead of the earlier keys) is an internal error that reads
// nothing of the row before it.
TEST(K7vwve, WalkStaysInsideItsRow) {
  const trailing_fixture f;
  {
    absorbed_rows a = f.rows();
    a.rows[5] = {{6, 3.0}, {5, 0.4}, {0, -0.75}};
    a.run(f.pos, 1, 6);
    ASSERT_FALSE(a.eh.terminate);
    EXPECT_EQ(f.at(a, 6), -0.75);
  }
  {
    absorbed_rows a = f.rows();
    a.rows[5] = {{4, 0.6}, {3, 1.0}, {0, -0.75}}; // no diagonal: the walk would run into row 5
    a.run(f.pos, 1, 6);
    ASSERT_TRUE(a.eh.terminate);
    EXPECT_EQ(a.eh.msg(a.eh.message_count).etype, ehs_internal);
    EXPECT_EQ(f.at(a, 6), -99.0);
  }
}

} // namespace
} // namespace k7vwve_test
} // namespace ondrel
