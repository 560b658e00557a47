/*
 * Checks how the parameter arrays grow together and how a link code is turned into a set of
 * structures to clear. Growth has to keep values, codes and types in step, while clearing works
 * through STRUC to find the parameters each structure owns.
 */
#include "job/structures/structure_tables.hpp"

#include "structures_testing.hpp"

namespace ondrel {
namespace structure_tables_test {
namespace {

using structures_testing::range;

struct growth_case {
  i8b have;   // elements allocated (-1: unallocated)
  i8b wanted; // n + k
  i8b size;   // elements after growth
};

// The new size is the larger of the request and twice the old size: 12 wanted from 10 gives 20,
// but 25 gives 25. A first allocation takes exactly what is asked, and a request that already fits
// changes nothing.
TEST(grow_gamma_arrays, grows_geometrically_keeps_contents_and_never_shrinks) {
  for (const growth_case &c : {growth_case{-1, 7, 7}, growth_case{10, 12, 20}, growth_case{10, 25, 25},
                               growth_case{10, 10, 10}, growth_case{10, 4, 10}}) {
    SCOPED_TRACE(c.wanted);
    error_handler eh;
    farray1<wp> g;
    farray1<i8b> con, type;
    if (c.have >= 0) {
      g.allocate(1, c.have, 2.5);
      con.allocate(1, c.have, 3);
      type.allocate(0, c.have - 1, 2); // GTYPE holds one more than GAMMAS from index 0
    }
    grow_gamma_arrays(eh, c.wanted - 3, 3, g, con, &type);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(g.size(), c.size);
    EXPECT_EQ(con.size(), c.size);
    EXPECT_EQ(g.lbound(), 1);
    EXPECT_EQ(type.lbound(), 0);
    // Counting from index 0, this many elements are needed for the last index to reach the wanted
    // count.
    EXPECT_GE(type.size(), c.wanted + 1);
    if (c.have >= 0) {
      EXPECT_EQ(g(c.have), 2.5);
      EXPECT_EQ(con(1), 3);
      if (c.size > c.have) {
        EXPECT_EQ(g(c.have + 1), 0.0);
      }
    }
  }
}

TEST(grow_gamma_arrays, without_gtype_only_the_values_and_codes_grow) {
  error_handler eh;
  farray1<wp> g;
  farray1<i8b> con, type;
  grow_gamma_arrays(eh, 2, 1, g, con);
  EXPECT_EQ(g.size(), 3);
  EXPECT_FALSE(type.allocated());
}

// Code 20005 means two structures from column 5, so 5 and 6 are cleared. Their parameters stay in
// place, marked missing with code 4, so later indices remain valid.
TEST(nullstr, clears_the_named_structures_last_first_and_keeps_the_counts) {
  structure_tables st;
  st.STRUC.allocate(1, struc_rows, 1, 7);
  st.NGAMMA = 8;
  st.GAMMAS.allocate(1, 8, 0.5);
  st.GCON.allocate(1, 8, 1);
  // Structure 5 has no parameters, structure 6 owns parameters 3..5, structure 7 is not named.
  st.STRUC(struc_class, 5) = 1;
  st.STRUC(struc_order, 5) = 4;
  st.STRUC(struc_nparam, 6) = 3;
  st.STRUC(struc_class, 6) = 9;
  st.STRUC(struc_first_param, 6) = 3;
  st.STRUC(struc_order, 6) = 2;
  st.STRUC(struc_nparam, 7) = 1;
  st.STRUC(struc_first_param, 7) = 8;
  nullstr(st.GAMMAS, st.GCON, 20005, st.STRUC);
  EXPECT_EQ(range(st.GAMMAS, 1, 8),
            (std::vector<wp>{0.5, 0.5, missing_value, missing_value, missing_value, 0.5, 0.5, 0.5}));
  EXPECT_EQ(range(st.GCON, 1, 8), (std::vector<i8b>{1, 1, 4, 4, 4, 1, 1, 1}));
  for (i8b s : {5, 6}) {
    EXPECT_EQ(st.STRUC(struc_nparam, s), 0);
    EXPECT_EQ(st.STRUC(struc_class, s), 0);
    EXPECT_EQ(st.STRUC(struc_first_param, s), 0);
  }
  EXPECT_EQ(st.STRUC(struc_order, 5), 4); // other rows stay
  EXPECT_EQ(st.STRUC(struc_order, 6), 2);
  EXPECT_EQ(st.STRUC(struc_nparam, 7), 1);
  EXPECT_EQ(st.NGAMMA, 8);
}

// Code 30002 names columns 2..4 of a table with two, and column 2 claims parameters 1..5 of two.
// Clearing must stop at both ends.
TEST(nullstr, a_code_that_names_columns_outside_the_table_touches_nothing_there) {
  structure_tables st;
  st.STRUC.allocate(1, struc_rows, 1, 2);
  st.GAMMAS.allocate(1, 2, 0.5);
  st.GCON.allocate(1, 2, 1);
  st.STRUC(struc_nparam, 2) = 5; // claims more parameters than there are
  st.STRUC(struc_first_param, 2) = 1;
  nullstr(st.GAMMAS, st.GCON, 30002, st.STRUC);
  EXPECT_EQ(range(st.GAMMAS, 1, 2), (std::vector<wp>{missing_value, missing_value}));
  EXPECT_EQ(st.STRUC(struc_nparam, 2), 0);
}

} // namespace
} // namespace structure_tables_test
} // namespace ondrel
