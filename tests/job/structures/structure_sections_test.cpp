// The passes of the variance-structure sections: compaction, moving structures up, overlaid terms,
// the random-term structures, the step-size note and held parameters.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"
#include "job/structures/structure_sections.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "structures_testing.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ondrel {
namespace structure_sections_test {
namespace {

using structures_testing::data_field;
using structures_testing::factor;
using structures_testing::range;
using structures_testing::tables_with;
using structures_testing::texts;

// The value a cleared parameter holds; nullstr writes the same marker, so the tests can compare
// whole ranges against it.
constexpr wp gone = missing_value;

// Parameters with the given values (codes 1..n), `structures` columns of STRUC.
structure_tables with_parameters(const std::vector<wp> &values, i8b structures) {
  // The arrays get one element more than there are parameters, and GTYPE starts at index 0. NGAMMA
  // counts just the real parameters, so element n + 1 is spare and holds zero.
  structure_tables st;
  const auto n = static_cast<i8b>(values.size());
  st.NGAMMA = n;
  st.GAMMAS.allocate(1, n + 1, 0.0);
  st.GCON.allocate(1, n + 1, 0);
  st.GTYPE.allocate(0, n + 1, 0);
  st.entry_map.allocate(1, n + 1, 0);
  for (i8b g = 1; g <= n; ++g) {
    st.GAMMAS(g) = values[static_cast<std::size_t>(g - 1)];
    // Every parameter gets its own number as its code, so after a move the codes show which
    // parameter came from where.
    st.GCON(g) = g;
  }
  st.STRUC.allocate(1, struc_rows, 1, structures);
  st.STRUC.fill(0);
  st.NSTRUC = structures;
  return st;
}

// Of the run 6..7 the first cleared parameter stays and 7 goes, so each later parameter slides
// down by one and NGAMMA falls from 10 to 9. The indices stored elsewhere must follow: the
// structure that started at 8 now starts at 7, while the one at 6 lies before the removed element
// and keeps its start.
TEST(chkstr, removes_runs_of_cleared_parameters_after_the_first_after_the_terms) {
  // Five model terms, ten parameters, 6 and 7 cleared.
  structure_tables st = with_parameters({1, 2, 3, 4, 5, gone, gone, 8, 9, 10}, 2);
  st.STRUC(struc_first_param, 1) = 8;
  st.STRUC(struc_first_param, 2) = 6;
  // NRSECT also stores a parameter index in row 2. It has to be shifted along with STRUC, here
  // from 9 to 8, or the section would point at the wrong parameter.
  st.NSECT = 1;
  st.NRSECT.allocate(1, 3, 1, 1);
  st.NRSECT(2, 1) = 9;
  chkstr(5, st);
  EXPECT_EQ(st.NGAMMA, 9);
  EXPECT_EQ(range(st.GAMMAS, 1, 9), (std::vector<wp>{1, 2, 3, 4, 5, gone, 8, 9, 10}));
  EXPECT_EQ(range(st.GCON, 6, 9), (std::vector<i8b>{6, 8, 9, 10}));
  EXPECT_EQ(st.STRUC(struc_first_param, 1), 7);
  EXPECT_EQ(st.STRUC(struc_first_param, 2), 6);
  EXPECT_EQ(st.NRSECT(2, 1), 8);
}

// Parameters 5..6 are copied to 3..4 with their codes, and the places they leave are cleared.
// NGAMMA stays 6, because this call closes the gap without dropping the cleared tail it creates.
TEST(moveup, moves_the_next_structure_over_the_gap) {
  // Two terms; the gap 3..4, then a structure of two parameters at 5.
  structure_tables st = with_parameters({1, 2, gone, gone, 5, 6}, 2);
  st.STRUC(struc_first_param, 1) = 5;
  st.STRUC(struc_nparam, 1) = 2;
  // A second column starts at the same parameter, which shows that each structure sharing the
  // moved block is redirected, not just the first one found.
  st.STRUC(struc_first_param, 2) = 5;
  farray1<i8b> work;
  work.allocate(1, 7, 0);
  // The work entry belongs to the start of the block and travels with it, so the 3 stored at index
  // 5 is expected at index 3 afterwards.
  work(5) = 3;
  moveup(3, st, work);
  EXPECT_EQ(range(st.GAMMAS, 1, 6), (std::vector<wp>{1, 2, 5, 6, gone, gone}));
  EXPECT_EQ(range(st.GCON, 3, 4), (std::vector<i8b>{5, 6}));
  EXPECT_EQ(work(3), 3);
  EXPECT_EQ(st.STRUC(struc_first_param, 1), 3);
  EXPECT_EQ(st.STRUC(struc_first_param, 2), 3);
  EXPECT_EQ(st.NGAMMA, 6);
}

// In the first table the gap is at 2 and the next parameter is 3, but the structure starts at 4,
// so there is nothing to move and the gap stays. In the second table everything from 3 to the end
// is cleared, so NGAMMA is cut from 4 to 2.
TEST(moveup, changes_nothing_when_no_structure_starts_there_and_drops_a_cleared_tail) {
  structure_tables st = with_parameters({1, gone, 3, 4}, 1);
  st.STRUC(struc_first_param, 1) = 4;
  farray1<i8b> work;
  work.allocate(1, 5, 0);
  moveup(2, st, work);
  EXPECT_EQ(range(st.GAMMAS, 1, 4), (std::vector<wp>{1, gone, 3, 4}));
  EXPECT_EQ(st.NGAMMA, 4);
  structure_tables tail = with_parameters({1, 2, gone, gone}, 1);
  moveup(3, tail, work);
  EXPECT_EQ(tail.NGAMMA, 2);
}

// Terms a, b, c, d (data factors of 5, 3, 2, 4 levels) at positions 1..4 with the given sizes.
struct overlay_fixture {
  // The members below are what the pointers in terms refer to. A copied fixture would still point
  // into the one it was copied from, so each test builds its own in place.
  model_tables mt = tables_with(
      {data_field("a", 5, 0), data_field("b", 3, 1), data_field("c", 2, 2), data_field("d", 4, 3)});
  farray1<i8b> sizes;
  farray1<i8b> blocks;
  structure_tables st = with_parameters({0.1, 0.2, 0.3, 0.4}, 1);
  section_terms terms;

  explicit overlay_fixture(const std::vector<i8b> &term_sizes) {
    const auto n = static_cast<i8b>(term_sizes.size());
    mt.NEWORD.allocate(1, n, 0);
    mt.TERMLINK.allocate(1, n, 0);
    sizes.allocate(1, n, 0);
    blocks.allocate(1, n, 0);
    st.term_links.allocate(1, n, 0);
    for (i8b p = 1; p <= n; ++p) {
      // Terms are numbered by position, and the links start the same way, so a changed NEWORD or
      // link entry shows directly which term was moved or removed.
      mt.NEWORD(p) = p;
      sizes(p) = term_sizes[static_cast<std::size_t>(p - 1)];
      st.term_links(p) = p;
    }
    mt.NFACTP = n;
    // The 100 equations are a round start value, so the difference after the pass gives the number
    // of levels taken out.
    terms = {.mt = &mt, .term_sizes = &sizes, .blocks = &blocks, .NFRSTG = 1, .equations = 100};
  }
};

// The sizes of b and c add up to that of a, 3 + 2 = 5, so both share its equations. The signs are
// then turned positive, a gets size 0, link -1 and a cleared parameter, and its 5 equations come
// off the total. All four terms stay in the list, and the result is false.
TEST(overlay_pass, a_run_of_negative_sizes_overlays_the_term_before_it) {
  overlay_fixture f({5, -3, -2, 4});
  error_handler eh;
  EXPECT_FALSE(overlay_pass(eh, f.terms, f.st));
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"structure b overlays structure a",
                                                 "structure c overlays structure a"}));
  EXPECT_EQ(range(f.sizes, 1, 4), (std::vector<i8b>{0, 3, 2, 4}));
  EXPECT_EQ(f.st.term_links(1), -1);
  EXPECT_EQ(f.st.GAMMAS(1), gone);
  EXPECT_EQ(f.terms.equations, 95);
  EXPECT_EQ(f.mt.NFACTP, 4);
}

// The result is true here, where the term list gets shorter, and false in the test above, where it
// keeps its length. A caller has to expect positions after the removed term to have changed.
TEST(overlay_pass, a_negative_term_between_balancing_terms_is_removed) {
  // c (size -4, group 0 like b) is balanced backwards by b... forwards first: d has size 4.
  overlay_fixture f({5, 3, -4, 4});
  error_handler eh;
  EXPECT_TRUE(overlay_pass(eh, f.terms, f.st));
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"structure c overlays structure d"}));
  EXPECT_EQ(f.mt.NFACTP, 3);
  EXPECT_EQ(range(f.mt.NEWORD, 1, 3), (std::vector<i8b>{1, 2, 4}));
  // d took over c's link and moved down; the equations lost c's levels.
  EXPECT_EQ(f.st.term_links(3), 3);
  // The two levels of c are subtracted, 100 - 2 = 98, and not its size of 4.
  EXPECT_EQ(f.terms.equations, 98);
  EXPECT_EQ(f.st.GAMMAS(3), 0.3);
}

// No neighbouring sizes add up to 7: before c there are 3 and then 3 + 5 = 8, after it just 1. The
// pass reports an error but leaves terminate unset, so stopping is up to the caller.
TEST(overlay_pass, an_unbalanced_term_fails_without_terminating) {
  overlay_fixture f({5, 3, -7, 1});
  error_handler eh;
  overlay_pass(eh, f.terms, f.st);
  ASSERT_EQ(eh.message_count, 1);
  // A search from the end that may match only at position 0 is a prefix test, so the rest of the
  // message is left open.
  EXPECT_EQ(eh.msg(1).message.rfind("Failed overlaying c", 0), 0u);
  EXPECT_EQ(eh.msg(1).etype, ehs_error);
  EXPECT_FALSE(eh.terminate);
}

// Below the band the factor is f itself; above it the factor is the reciprocal, 1 / 1.05 = 0.952,
// and the text ends in SC. Zero gives no message. The results at the edges fit limits held in
// single precision: 1.05F and 0.95F both lie just under their double values, so 1.05 falls outside
// and 0.95 inside.
TEST(note_step_size, shrinks_outside_the_single_precision_band) {
  struct step_case {
    wp f;
    const char *expected;
  };
  for (const step_case &c : {step_case{0.5, "initial updates will be shrunk by factor    0.500"},
                             step_case{2.0, "initial updates will be shrunk by factor    0.500 SC"},
                             step_case{1.05, "initial updates will be shrunk by factor    0.952 SC"},
                             step_case{0.95, ""}, step_case{1.0, ""}, step_case{0.0, ""}}) {
    SCOPED_TRACE(c.f);
    error_handler eh;
    note_step_size(eh, c.f);
    // An empty expected text stands for no message at all, which is an empty list and not a list
    // with one empty string.
    EXPECT_EQ(texts(eh), std::string(c.expected).empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.expected});
  }
}

// A negative entry closes a range that began at the entry before it, so 3, -7 means 3 to 7. A zero
// ends the list, so the 9 after it is not held. An empty list holds everything from 2 on and
// leaves parameter 1 alone.
TEST(hold_parameters, the_list_holds_single_parameters_and_ranges) {
  struct hold_case {
    std::vector<i8b> list;
    std::vector<i8b> held;
  };
  for (const hold_case &c : {hold_case{{3, -7}, {3, 4, 5, 6, 7}}, hold_case{{5, 0, 9}, {5}},
                             hold_case{{}, {2, 3, 5, 6, 7, 8, 9}}}) {
    structure_tables st = with_parameters(std::vector<wp>(9, 0.5), 1);
    st.GCON.fill(1);
    // Parameter 4 is already fixed and must keep that code even when it lies inside a held range.
    st.GCON(4) = gcon_fixed;
    farray1<i8b> hold;
    hold.allocate(1, static_cast<i8b>(c.list.size()));
    for (std::size_t i = 0; i < c.list.size(); ++i)
      hold(static_cast<i8b>(i + 1)) = c.list[i];
    hold_parameters(hold, 2, 4, st);
    std::vector<i8b> held;
    // Code 14 marks a held parameter, so the result is read back from the codes.
    for (i8b p = 1; p <= 9; ++p)
      if (st.GCON(p) == 14)
        held.push_back(p);
    // The fixed parameter is taken out of the expected list: for the range 3 to 7 that leaves 3,
    // 5, 6 and 7.
    std::vector<i8b> expected;
    for (i8b p : c.held)
      if (p != 4)
        expected.push_back(p);
    EXPECT_EQ(held, expected);
  }
}

// A random term of each kind at positions 1..n; the pedigree (A-inverse part 2) of order 6.
struct random_fixture {
  communication ct;
  model_tables mt;
  farray1<i8b> sizes;
  structure_tables st;
  section_terms terms;
  random_term_inputs in;
  // Work-vector values for in.r. The span only views this vector, so the fixture has to own it for
  // as long as the pass may read it.
  std::vector<wp> r{4, 1, 9};

  // term_list holds factor numbers, so a test can define operands that are not fitted as terms
  // themselves.
  random_fixture(std::vector<factor> factors, const std::vector<i8b> &term_list,
                 const std::vector<i8b> &term_sizes)
      : mt(tables_with(factors)) {
    const auto n = static_cast<i8b>(term_list.size());
    mt.NEWORD.allocate(1, n, 0);
    sizes.allocate(1, n, 0);
    st = with_parameters(std::vector<wp>(term_list.size(), 0.1), 0);
    // STRUC has to be absent at the start: the tests read its columns after the pass, which
    // allocates them itself.
    st.STRUC.deallocate();
    st.term_links.allocate(1, n, 0);
    for (i8b p = 1; p <= n; ++p) {
      mt.NEWORD(p) = term_list[static_cast<std::size_t>(p - 1)];
      sizes(p) = term_sizes[static_cast<std::size_t>(p - 1)];
    }
    mt.NFACTP = n;
    terms = {.mt = &mt, .term_sizes = &sizes, .NFRSTG = 1};
    in.r = fspan1<wp>(r);
  }
};

TEST(random_term_pass, simple_factors_and_plain_interactions_keep_their_own_parameter) {
  random_fixture f({data_field("a", 6, 0), data_field("b", 4, 1), factor{"a.b", 24, 0, {1, 2, 6, 4}}}, {1, 3},
                   {6, 24});
  f.in.pedigree_size = 6;
  error_handler eh;
  EXPECT_EQ(random_term_pass(eh, f.ct, f.in, f.terms, f.st), 0);
  EXPECT_EQ(range(f.st.term_links, 1, 2), (std::vector<i8b>{1, 2}));
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"Give explicit variance structure for " + f.mt.FACTOR(3),
                                                 "if it includes a pedigree component."}));
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
}

// The known-matrix store with A-inverse part 2 (known matrix 1) of the given order.
ainv_mtxs known_of_order(i8b order) {
  ainv_mtxs known;
  error_handler eh;
  known.amtxs_register_to_ainv(eh, 1);
  // Registering returns an identifier, not a place in the store, so the position is looked up
  // before the order can be set.
  const i8b id = known.amtxs_register_to_ainv(eh, 2);
  i8b pos = 0;
  known.amtxs_pos_integer_i8b(id, pos);
  EXPECT_GE(pos, 1);
  known.m(pos).nrow = order;
  return known;
}

// A link codes the number of records times 10000 plus the first STRUC column, so 10001 is one
// record in column 1, and next_structure moves on to the free column 2.
TEST(random_term_pass, a_term_of_the_order_of_its_known_matrix_gets_one_record) {
  random_fixture f({factor{"animal", 6, 1, {-1, 0, 0, 1}}}, {1}, {6});
  const ainv_mtxs known = known_of_order(6);
  f.in.known = &known;
  error_handler eh;
  EXPECT_EQ(random_term_pass(eh, f.ct, f.in, f.terms, f.st), 0);
  EXPECT_EQ(f.st.term_links(1), 10001);
  EXPECT_EQ(f.st.next_structure, 2);
  EXPECT_EQ(f.st.STRUC(struc_order, 1), 6);
  EXPECT_EQ(f.st.STRUC(struc_nparam, 1), 1);
  EXPECT_EQ(f.st.STRUC(struc_class, 1), -2);
  EXPECT_EQ(f.st.STRUC(struc_first_param, 1), 1);
  EXPECT_EQ(f.st.STRUC(struc_term, 1), 1);
}

TEST(random_term_pass, an_interaction_with_a_known_operand_gets_a_pair) {
  // x.animal: animal is the right operand, of the known matrix's order.
  random_fixture f(
      {data_field("x", 4, 0), factor{"animal", 6, 1, {-1, 0, 1, 1}}, factor{"x.animal", 24, 0, {1, 2, 4, 6}}},
      {3}, {24});
  const ainv_mtxs known = known_of_order(6);
  f.in.known = &known;
  error_handler eh;
  EXPECT_EQ(random_term_pass(eh, f.ct, f.in, f.terms, f.st), 0);
  // Two records from column 1 on. Their orders multiply to the size of the term, 4 * 6 = 24, and
  // struc_factor names the operand each one belongs to.
  EXPECT_EQ(f.st.term_links(1), 20001);
  EXPECT_EQ(f.st.next_structure, 3);
  // The parameter record first, then the known matrix.
  EXPECT_EQ(f.st.STRUC(struc_order, 1), 4);
  EXPECT_EQ(f.st.STRUC(struc_first_param, 1), 1);
  EXPECT_EQ(f.st.STRUC(struc_factor, 1), 1);
  EXPECT_EQ(f.st.STRUC(struc_order, 2), 6);
  EXPECT_EQ(f.st.STRUC(struc_class, 2), -2);
  EXPECT_EQ(f.st.STRUC(struc_factor, 2), 2);
}

// The return value tells the failures apart, and it is the sole sign of the third, which adds no
// message. The order of the matrix does not decide the code alone: with order 0, a zero left level
// count gives 1 and a zero right one gives 3.
TEST(random_term_pass, interactions_that_do_not_fit_their_known_matrix_fail) {
  struct failure_case {
    const char *what;
    i8b order;
    std::array<i8b, 4> inter;
    i8b failure;
    std::vector<std::string> messages;
  };
  for (const failure_case &c : {
           failure_case{"known matrix of order 0", 0, {1, 2, 0, 6}, 1, {"check structure for x.animal"}},
           failure_case{"no right operand levels", 6, {1, 2, 6, 0}, 2, {"check structure for x.animal"}},
           failure_case{"mirrored without its matrix", 0, {1, 2, 4, 0}, 3, {}},
       }) {
    SCOPED_TRACE(c.what);
    random_fixture f(
        {data_field("x", 4, 0), factor{"animal", 6, 1, {-1, 0, 1, 1}}, factor{"x.animal", 24, 0, c.inter}},
        {3}, {24});
    const ainv_mtxs known = known_of_order(c.order);
    f.in.known = &known;
    error_handler eh;
    EXPECT_EQ(random_term_pass(eh, f.ct, f.in, f.terms, f.st), c.failure);
    EXPECT_EQ(texts(eh), c.messages);
    EXPECT_FALSE(eh.terminate);
  }
}

// An unstructured matrix for 2 traits needs 2 * 3 / 2 = 3 parameters. They are appended as 2..4,
// and the single parameter the term had is cleared because the new structure replaces it.
TEST(random_term_pass, a_trait_interaction_without_structure_gets_us_by_identity) {
  random_fixture f({factor{"Trait", 2, 0, {inter_trait_factor, 0, -1, 0}}, data_field("x", 5, 0),
                    factor{"Trait.(x)", 10, 0, {1, 2, 2, 5}}},
                   {3}, {10});
  f.in.NTRAIT = 2;
  f.in.residual_traits = 2;
  error_handler eh;
  EXPECT_EQ(random_term_pass(eh, f.ct, f.in, f.terms, f.st), 0);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"Assuming US x I variance structure for Trait.(x)"}));
  // This has to stop the test on failure, since the lines below read parameters up to index 4.
  ASSERT_EQ(f.st.NGAMMA, 4);
  // 0.033 in single precision times the work-vector values 4, 1, 9.
  EXPECT_EQ(f.st.GAMMAS(2), 0.13199999928474426);
  EXPECT_EQ(f.st.GAMMAS(3), 0.032999999821186066);
  EXPECT_EQ(f.st.GAMMAS(4), 0.2969999983906746);
  EXPECT_EQ(range(f.st.GCON, 2, 4), (std::vector<i8b>{1, 1, 1}));
  EXPECT_EQ(f.st.GAMMAS(1), gone);
  EXPECT_EQ(f.st.STRUC(struc_class, 1), 9);
  EXPECT_EQ(f.st.STRUC(struc_first_param, 1), 2);
  EXPECT_EQ(f.st.STRUC(struc_order, 2), 5);
  // The link names the pair the way nullstr reads it.
  EXPECT_EQ(f.st.term_links(1), 20001);
  // The link 20001 is handed over unchanged: it names columns 1 and 2, of which the first owns
  // parameters 2..4, so those three are cleared.
  nullstr(f.st.GAMMAS, f.st.GCON, f.st.term_links(1), f.st.STRUC);
  EXPECT_EQ(range(f.st.GAMMAS, 2, 4), (std::vector<wp>{gone, gone, gone}));
  EXPECT_EQ(f.st.STRUC(struc_nparam, 1), 0);
}

} // namespace
} // namespace structure_sections_test
} // namespace ondrel

namespace ondrel {
namespace structure_sections_test {
namespace {

// A start counts as a default if it equals 0.1F widened to double, so a 0.1 given in double
// precision is left as it is. With 1 as the fourth argument nothing is scaled; with 2 the first
// value becomes 0.1F * 2.5.
TEST(scale_default_starts, scales_single_precision_defaults_by_the_first_variance) {
  structure_tables st = with_parameters({static_cast<wp>(0.1F), 0.1, static_cast<wp>(0.1F)}, 0);
  scale_default_starts(st, 2, 2.5, 1, 0);
  EXPECT_EQ(st.GAMMAS(1), static_cast<wp>(0.1F));
  scale_default_starts(st, 2, 2.5, 2, 0);
  EXPECT_EQ(st.GAMMAS(1), 0.2500000037252903);
  EXPECT_EQ(st.GAMMAS(2), 0.1);                   // not the single-precision default
  EXPECT_EQ(st.GAMMAS(3), static_cast<wp>(0.1F)); // past the model terms
}

// The result is 0 although the run cannot continue, so a caller has to look at terminate as well.
// The section count, the coded equations and the tables are already set by then and stay
// available.
TEST(big_chunk_of_aidata, leaves_its_tables_allocated_when_it_cannot_go_on) {
  communication ct;
  core_data cdt;
  cdt.AIOPT.allocate(1, aiopt_size, 0);
  cdt.NTRAIT = 1;
  model_tables mt = tables_with({data_field("a", 3, 0)});
  mt.NEWORD.allocate(1, 1, 1);
  mt.TERMINIT.allocate(1, 1, 0.1);
  mt.NFACTP = 1;
  farray1<i8b> sizes;
  sizes.allocate(1, 1, 3);
  farray1<i8b> blocks;
  blocks.allocate(1, 1, 1);
  section_terms terms{.mt = &mt, .term_sizes = &sizes, .blocks = &blocks, .NFRSTG = 1, .equations = 4};
  structure_tables st;
  const std::vector<wp> y{1, 2, 3, 4};
  const std::vector<i8b> at{0, 1, 2, 3};
  structure_section_inputs in{.analysis_records = 4, .response_values = 4};
  // The spans are views indexed 1..4 over the two vectors, which must therefore outlive the call.
  in.responses = fspan1<const wp>(y.data(), 1, 4);
  in.positions = fspan1<const i8b>(at.data(), 1, 4);
  error_handler eh;
  EXPECT_EQ(big_chunk_of_aidata(eh, ct, cdt, terms, st, in), 0);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(eh.message_count).ecode, ehc_not_implemented) << testing::PrintToString(texts(eh));
  EXPECT_EQ(st.NSECT, 1);
  EXPECT_EQ(terms.coded_equations, 3);
  for (bool allocated : {st.STRUC.allocated(), st.NRSECT.allocated(), st.GTYPE.allocated(),
                         st.term_links.allocated(), st.entry_map.allocated()})
    EXPECT_TRUE(allocated);
}

} // namespace
} // namespace structure_sections_test
} // namespace ondrel

namespace ondrel {
namespace structure_sections_test {
namespace {

// The same term as in the US by identity test, but neither case builds a structure: no parameters
// are added and no message is given. The first case differs from that test just in having one
// residual trait, the second just in its start value.
TEST(random_term_pass, a_trait_interaction_keeps_its_parameter_with_one_residual_trait_or_none_below_1000) {
  struct own_case {
    const char *what;
    i8b residual_traits;
    wp start;
    i8b link;
  };
  for (const own_case &c : {own_case{"asmv 1", 1, 0.1, 1}, own_case{"start below -1000", 2, -1001.0, -999}}) {
    SCOPED_TRACE(c.what);
    random_fixture f({factor{"Trait", 2, 0, {inter_trait_factor, 0, -1, 0}}, data_field("x", 5, 0),
                      factor{"Trait.(x)", 10, 0, {1, 2, 2, 5}}},
                     {3}, {10});
    f.in.NTRAIT = 2;
    f.in.residual_traits = c.residual_traits;
    f.st.GAMMAS(1) = c.start;
    error_handler eh;
    EXPECT_EQ(random_term_pass(eh, f.ct, f.in, f.terms, f.st), 0);
    EXPECT_EQ(f.st.term_links(1), c.link);
    EXPECT_EQ(f.st.NGAMMA, 1);
    EXPECT_EQ(eh.message_count, 0);
  }
}

} // namespace
} // namespace structure_sections_test
} // namespace ondrel
