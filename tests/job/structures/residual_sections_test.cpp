/*
 * Tests the set-up of residual sections, first the defaults used when no residual is described,
 * then the sections of a given residual. Both paths fill the same tables: NRSECT holds a section's
 * record count, the number of its variance parameter and its first structure, STRUC holds one
 * column per structure, and GAMMAS and GCON hold each parameter's value and constraint code. The
 * default tests go through not_autoar or its model checks. The others build a factor table by
 * hand, list the section terms, and call setrcov directly or have_rcov, which also reports a
 * failure code.
 */
#include "job/structures/default_sections.hpp"
#include "job/structures/residual_model.hpp"

#include "foundation/communication_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "structures_testing.hpp"

#include <gmock/gmock.h>

namespace ondrel {
namespace residual_sections_test {
namespace {

using structures_testing::column;
using structures_testing::data_field;
using structures_testing::factor;
using structures_testing::range;
using structures_testing::severities;
using structures_testing::tables_with;
using structures_testing::texts;

// The starting share is a single-precision 0.35 widened to wp, which is not the same number as
// 0.35 written in wp. Exact comparisons below need this value; a plain 0.35 would fail them.
const wp c0_35f = static_cast<wp>(0.35F);

// ---- Default sections -----------------------------------------------------------------------------------

struct default_sections : testing::Test {
  communication ct = md_testing::api_syntax();
  error_handler eh;
  structure_tables st;
  default_section_inputs in;
  // The lower triangle of a 3 x 3 matrix, row by row: 4, then 1 and 9, then 2, 3 and 16. Three
  // traits use all 3 x 4 / 2 = 6 values.
  std::vector<wp> r{4.0, 1.0, 9.0, 2.0, 3.0, 16.0};
  // Starts true so that a false after the run shows that not_autoar cleared it.
  bool two_way = true;
  wp scratch = 0.0;

  void run(i8b nsect = 1) {
    st.NSECT = nsect;
    in.r = r;
    in.structure_columns = 5;
    not_autoar(eh, ct, in, st, two_way, scratch);
  }
};

// s0 is 5 but the variance still starts at 1 with code 1, since Kc is not set; the next test sets
// it. NSTRUC ends one past the last structure filled, so it is 2 for a single structure.
TEST_F(default_sections, one_trait_one_section_covers_every_record_with_a_variance_of_one) {
  in.cells = 100;
  in.s0 = 5.0;
  run();
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_FALSE(two_way);
  EXPECT_EQ(st.NSTRUC, 2);
  EXPECT_EQ((std::vector<i8b>{st.NRSECT(1, 1), st.NRSECT(2, 1), st.NRSECT(3, 1)}),
            (std::vector<i8b>{100, 1, 1}));
  EXPECT_EQ(column(st, 1), (std::vector<i8b>{100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(st.NGAMMA, 1);
  EXPECT_EQ(st.GAMMAS(1), 1.0);
  EXPECT_EQ(st.GCON(1), 1);
}

// With Kc at 1 the given 5.0 survives and its code becomes 4, the code of a fixed parameter. Class
// -1 marks the structure that carries the record weights.
TEST_F(default_sections, a_fixed_section_variance_keeps_its_value_and_weights_the_records) {
  in.cells = 100;
  in.s0 = 5.0;
  in.Kc = 1;
  run();
  EXPECT_EQ(st.GAMMAS(1), 5.0);
  EXPECT_EQ(st.GCON(1), 4);
  EXPECT_EQ(st.STRUC(struc_class, 1), -1);
}

// 300 cells over 3 traits leave 100 units for the first structure. The second column starts with
// order 3, 6 parameters, class 9 and first parameter 2, because parameter 1 is the section
// variance; that makes 1 + 6 = 7 parameters in all. The six start at 0.33 times the matching value
// of r, so the first is 0.33 x 4 = 1.32.
TEST_F(default_sections, several_traits_add_the_unstructured_trait_structure) {
  in.cells = 300;
  in.T = 3;
  in.s0 = missing_value;
  run();
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"assuming I x US variable structure for Residual"}));
  EXPECT_EQ(severities(eh), (std::vector<i8b>{ehs_note}));
  EXPECT_EQ(st.STRUC(struc_order, 1), 100);
  EXPECT_EQ(column(st, 2), (std::vector<i8b>{3, 6, 9, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(st.NSTRUC, 3);
  EXPECT_EQ(st.NGAMMA, 7);
  EXPECT_EQ(st.GAMMAS(1), 1.0); // missing, now fixed at 1
  EXPECT_EQ(st.GCON(1), 4);
  const std::vector<wp> got = range(st.GAMMAS, 2, 7);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(got[i], 0.33 * r[i], 1e-15);
  // The reference order equal to the traits fixes the trait structure at the identity.
  st = structure_tables{};
  eh = error_handler{};
  in.q0 = 3;
  run();
  // The identity in the same row-by-row triangle: the ones fall on places 1, 3 and 6. The values
  // of r are not used, and the note about the assumed structure is not given either.
  EXPECT_EQ(range(st.GAMMAS, 2, 7), (std::vector<wp>{1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(range(st.GCON, 2, 7), std::vector<i8b>(6, 4));
  EXPECT_EQ(eh.message_count, 0);
}

// The three switches together add a second parameter. The first stays fixed at the given 2.0, and
// the new one is free and starts at 0.35 x r(1) = 0.35 x 4 = 1.4. The structure keeps class 0 but
// now owns one parameter, number 2.
TEST_F(default_sections, a_given_fixed_variance_hands_over_to_a_free_scale) {
  in.cells = 10;
  in.s0 = 2.0;
  in.switch_a = true;
  in.switch_b = 1;
  in.switch_c = 1;
  run();
  EXPECT_EQ(st.NGAMMA, 2);
  EXPECT_EQ(st.GCON(1), 4);
  EXPECT_EQ(st.GCON(2), 1);
  EXPECT_EQ(st.GAMMAS(1), 2.0);
  EXPECT_EQ(st.GAMMAS(2), c0_35f * 4.0);
  EXPECT_EQ((std::vector<i8b>{st.STRUC(2, 1), st.STRUC(3, 1), st.STRUC(4, 1)}), (std::vector<i8b>{1, 0, 2}));
}

// Without sections the implied size is 0, which clashes with 10 cells but agrees with 0 cells, so
// the second run must stay silent.
TEST_F(default_sections, sizes_that_do_not_add_up_end_the_job) {
  in.cells = 10;
  run(0);
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "Error structures are the wrong size, they imply 0 data cells, but the data has 10"}));
  EXPECT_TRUE(eh.terminate);
  eh = error_handler{};
  in.cells = 0;
  run(0);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(default_sections, more_than_one_default_section_is_refused) {
  in.cells = 10;
  run(2);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_TRUE(eh.terminate);
}

TEST_F(default_sections, several_sections_start_from_the_variance_of_their_own_records) {
  // Two sections of three records each; section 2 reads records 4..6 of the record order.
  st.NSECT = 2;
  st.NGAMMA = 2;
  // The missing value asks for a computed start. It has to be put back before the second call
  // below, since the first call overwrites it.
  st.GAMMAS.allocate(1, 2, missing_value);
  st.GCON.allocate(1, 2, 1);
  st.STRUC.allocate(1, struc_rows, 1, 2);
  st.NRSECT.allocate(1, 3, 1, 2);
  // The section sizes place each section in the record order: section 2 begins after the 3 records
  // of section 1.
  st.NRSECT(1, 1) = st.NRSECT(1, 2) = 3;
  st.NSTRUC = 3;
  const std::vector<wp> y{1.0, 2.0, 4.0, 3.0, 0.0, 7.0, missing_value};
  const std::vector<i8b> order{1, 2, 3, 4, 5, 6};
  in.responses = y;
  in.record_order = order;
  in.c0 = 1.0;
  i8b total = 0;
  not_autoar_model_checks(eh, ct, in, st, 2, 2, two_way, scratch, total);
  EXPECT_EQ(eh.message_count, 0);
  // Records 4 and 6 count (5 is 0): deviations from c0 of 2 and 6.
  EXPECT_NEAR(st.GAMMAS(2), 0.4 * ((4.0 + 36.0) - 64.0 / 2.0) / 2.0, 1e-15);
  // The total grows by all three records of the section, the zero response included, although only
  // two entered the variance.
  EXPECT_EQ(total, 3);
  // A section without two usable records.
  const std::vector<wp> zeros{0.0, 0.0, 0.0, missing_value, 0.0, 0.0};
  in.responses = zeros;
  st.GAMMAS(2) = missing_value;
  not_autoar_model_checks(eh, ct, in, st, 2, 2, two_way, scratch, total);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"issue when running model checks on R structures"}));
  EXPECT_TRUE(eh.terminate);
}

// The variance comes from GAMMAS(1), named by an argument, and the AR value from GAMMAS(2), to
// which the first structure points. The second structure sets only its order, so it prints as ID
// with 1.0 and reads no parameter.
TEST(prarar, shows_each_dimension_with_its_single_parameter) {
  structure_tables st;
  st.STRUC.allocate(1, struc_rows, 1, 2);
  st.GAMMAS.allocate(1, 2);
  st.GAMMAS(1) = 2.0;
  st.GAMMAS(2) = 0.5;
  st.STRUC(struc_order, 1) = 10;
  st.STRUC(struc_class, 1) = 1;
  st.STRUC(struc_nparam, 1) = 1;
  st.STRUC(struc_first_param, 1) = 2;
  st.STRUC(struc_order, 2) = 8;
  EXPECT_EQ(prarar(st, 1, 2, 1, 1, structure_class_names()),
            " Section   1[    10 x   8] AR( 0.50000    ) x ID(  1.0000    )  Variance   2.0000    ");
}

// ---- Residual sections of a given residual ----------------------------------------------------------------

struct given_residual : testing::Test {
  communication ct = md_testing::api_syntax();
  error_handler eh;
  structure_tables st;
  residual_inputs in;
  rcov_completion more;
  // failure starts at -1, a value no test expects, so a 0 or 1 afterwards must have been written
  // by have_rcov.
  i8b varscale = 0, failure = -1;
  // The first value serves as the response variance from which section variances start.
  std::vector<wp> r{10.0, 1.0, 9.0};

  // The residual's section terms, as new_getrcov leaves them.
  void sections(std::vector<i8b> terms) {
    // Every term is one section, so both counts are equal. Terms {1, 2} give the list {4, 2, 1,
    // 2}: length, number of terms, then the factor numbers.
    st.NSECT = st.NRTERM = static_cast<i8b>(terms.size());
    st.RTERMS.allocate(1, st.NRTERM + 2);
    st.RTERMS(1) = st.NRTERM + 2;
    st.RTERMS(2) = st.NRTERM;
    for (i8b k = 1; k <= st.NRTERM; ++k)
      st.RTERMS(k + 2) = terms[static_cast<std::size_t>(k - 1)];
    st.NDIM = 1;
    in.r = r;
  }
  // Goes through have_rcov, which forms the sections and sets failure. Tests that call setrcov
  // with terms allocate NRSECT themselves before the call.
  void run(model_tables &mt) {
    more.structure_capacity = 4;
    have_rcov(eh, ct, st, mt, varscale, in, more, failure);
  }
};

// A negative size is a multiple of -9, which stands for the number of records. With 3 records -9
// becomes 3, -18 becomes 2 x 3 = 6 and -72 becomes 8 x 3 = 24, which again equals 6 x 4, the
// product of the two parts of x.
TEST_F(given_residual, record_counts_resolve_before_the_sections_are_formed) {
  model_tables mt = tables_with(
      {factor{"units", -9, 0, {-9, 0, 0, 0}}, data_field("a", 4, 0), factor{"x", -72, 0, {7, 8, -18, 4}}});
  in.NDATA = 3;
  i8b total = 0;
  setrcov(eh, ct, st, {}, mt, varscale, in, total);
  EXPECT_EQ(mt.FLEVEL(1), 3);
  EXPECT_EQ(mt.INTER(3, 3), 6);
  EXPECT_EQ(mt.FLEVEL(3), 24);
}

TEST_F(given_residual, a_univariate_residual_must_account_for_every_record) {
  model_tables mt = tables_with({factor{"units", -9, 0, {-9, 0, 0, 0}}});
  sections({1});
  in.NDATA = 100;
  run(mt);
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(failure, 0);
  EXPECT_EQ(st.NDIM, 1);
  EXPECT_EQ(st.NRSECT(1, 1), 100);
  EXPECT_EQ(st.NRSECT(2, 1), 1);
  EXPECT_EQ(st.GAMMAS(1), 1.0); // one section
  EXPECT_EQ(st.next_structure, 2);
  EXPECT_EQ(st.STRUC(struc_order, 1), 100);

  // A residual of 90 levels.
  model_tables short_mt = tables_with({data_field("plot", 90, 0)});
  // in.NDATA is still 100 here, so the 90 levels of plot fall short by 10 records and the call
  // must fail.
  st = structure_tables{};
  sections({1});
  run(short_mt);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{
                           "there are 100 data records but the residual model implies 90 data records"}));
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(failure, 1);
}

TEST_F(given_residual, a_weighted_univariate_identity_section_becomes_the_weights_structure) {
  model_tables mt = tables_with({factor{"units", -9, 0, {-9, 0, 0, 0}}});
  sections({1});
  in.NDATA = 50;
  in.weight_fields = {3, 0};
  run(mt);
  EXPECT_EQ(st.STRUC(struc_class, 1), -1);
  EXPECT_EQ(failure, 0);
}

// The levels 5 + 7 account for the 12 records. Unlike a single section, whose variance starts at
// 1, two sections each get a free variance starting at 0.35 x 10 = 3.5.
TEST_F(given_residual, two_sections_start_at_a_share_of_the_response_variance) {
  model_tables mt = tables_with({data_field("s1", 5, 0), data_field("s2", 7, 0)});
  sections({1, 2});
  in.NDATA = 12;
  run(mt);
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(range(st.GAMMAS, 1, 2), (std::vector<wp>{c0_35f * 10.0, c0_35f * 10.0}));
  EXPECT_NEAR(st.GAMMAS(1), 3.5, 1e-6);
  EXPECT_EQ(range(st.GCON, 1, 2), (std::vector<i8b>{1, 1}));
  EXPECT_EQ((std::vector<i8b>{st.NRSECT(2, 1), st.NRSECT(2, 2), st.NRSECT(3, 1), st.NRSECT(3, 2)}),
            (std::vector<i8b>{1, 2, 1, 2}));
  EXPECT_EQ((std::vector<i8b>{st.NRSECT(1, 1), st.NRSECT(1, 2)}), (std::vector<i8b>{5, 7}));
  // Under the sigma scale every section variance is the fixed value.
  st = structure_tables{};
  sections({1, 2});
  varscale = 1;
  run(mt);
  EXPECT_EQ(range(st.GAMMAS, 1, 2), (std::vector<wp>{1.0, 1.0}));
  EXPECT_EQ(range(st.GCON, 1, 2), (std::vector<i8b>{4, 4}));
}

// Sections whose structures carry a variance per level each: every section's error variance finds room
// after the parameters of the sections before, and under the sigma scale it is held at 1.
TEST_F(given_residual, sections_with_variances_of_their_own_each_get_their_error_variance) {
  // Each section takes 10 parameters: its error variance, then the 9 of its structure.
  constexpr i8b levels = 8, sections_count = 6, per_section = levels + 2; // ar1h: φ and the variances
  model_tables mt =
      tables_with({data_field("a", levels, 0), factor{"ar1h(a)", levels, 0, {-40, 1, 1, 2001}}});
  const std::vector<i8b> terms(sections_count, 2);
  sections(terms);
  in.NDATA = levels * sections_count;
  varscale = 1;
  // The parameters of the model's terms come first.
  st.NGAMMA = 2;
  // Room for only the 2 parameters already present, so setrcov has to extend both arrays while it
  // keeps adding sections.
  st.GAMMAS.allocate(1, 2, 0.0);
  st.GCON.allocate(1, 2, 0);
  st.NRSECT.allocate(1, 3, 1, sections_count);
  st.STRUC.allocate(1, struc_rows, 1, sections_count);
  i8b total = 0;
  setrcov(eh, ct, st, terms, mt, varscale, in, total);
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(st.NGAMMA, 2 + per_section * sections_count);
  for (i8b s = 1; s <= sections_count; ++s) {
    // The error variance comes first in each block of 10. Section 2 has it at 2 + 10 + 1 = 13 with
    // its structure's parameters at 14 to 22; section 6 has it at 53 and ends at 62, the final
    // NGAMMA.
    const i8b g = 2 + (s - 1) * per_section + 1;
    EXPECT_EQ(st.NRSECT(2, s), g);
    EXPECT_EQ(st.GAMMAS(g), 1.0);
    EXPECT_EQ(st.GCON(g), 4);
    EXPECT_EQ(st.STRUC(struc_first_param, s), g + 1);
    EXPECT_EQ(st.STRUC(struc_nparam, s), levels + 1);
  }
  EXPECT_EQ(total, in.NDATA);
}

// Both sections are 3 x 4 and together cover the 24 records, so the sizes agree and only the
// differing row factors c1 and c2 are at fault. This is an error that does not stop the set-up,
// and the total is still formed.
TEST_F(given_residual, sections_that_disagree_are_reported_and_the_set_up_goes_on) {
  model_tables mt = tables_with({data_field("s", 2, 0), data_field("c1", 3, 1), data_field("c2", 3, 2),
                                 data_field("r", 4, 3), factor{"c1:r", 12, 0, {2, 4, 3, 4}},
                                 factor{"c2:r", 12, 0, {3, 4, 3, 4}}, factor{"u", 24, 0, {-9, 0, 0, 0}}});
  sections({5, 6});
  st.NDIM = 2;
  st.NRSECT.allocate(1, 3, 1, 2);
  in.NDATA = 24;
  i8b total = 0;
  setrcov(eh, ct, st, std::vector<i8b>{5, 6}, mt, varscale, in, total);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"!ROWFAC confusion: c1 != c2"}));
  EXPECT_EQ(severities(eh), (std::vector<i8b>{ehs_error}));
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(total, 24);

  // A second section of another dimension.
  eh = error_handler{};
  st = structure_tables{};
  sections({5, 7});
  st.NRSECT.allocate(1, 3, 1, 2);
  setrcov(eh, ct, st, std::vector<i8b>{5, 7}, mt, varscale, in, total);
  // Contains is used because other messages may come along with this one.
  EXPECT_THAT(texts(eh), testing::Contains("R structures inconsistent: u"));
  EXPECT_FALSE(eh.terminate);
}

// One order of the trait and unit parts, with the severities it must give and whether the job
// ends.
struct mv_case {
  const char *name;
  bool reversed;
  i8b asuv;
  std::vector<i8b> etypes;
  bool terminated;
};

// Units must come first and the trait part second. The reversed order gives one message with two
// continuation lines; a set ASUVFLAG lowers it from an error to a notice, so the job goes on and
// failure is 0.
TEST_F(given_residual, a_multivariate_residual_must_be_the_unstructured_trait_form) {
  for (const mv_case &c :
       {mv_case{"units.us(Trait)", false, 0, {}, false},
        mv_case{"us(Trait).units", true, 0, {ehs_error, ehs_continuation, ehs_continuation}, true},
        mv_case{
            "us(Trait).units with asuv", true, 1, {ehs_notice, ehs_continuation, ehs_continuation}, false}}) {
    SCOPED_TRACE(c.name);
    eh = error_handler{};
    st = structure_tables{};
    model_tables mt = tables_with({factor{"units", -9, 0, {-9, 0, 0, 0}}, factor{"Trait", 2, 1, {2, 0, 0, 0}},
                                   factor{"us(Trait)", 2, 0, {-40, 25, 2, 0}},
                                   factor{"units:us(Trait)", -18, 0, {1, 3, -9, 2}},
                                   factor{"us(Trait):units", -18, 0, {3, 1, 2, -9}}});
    sections({c.reversed ? 5 : 4});
    in.NDATA = 50;
    in.NTRAIT = 2;
    in.settings.trait_count = 2;
    more.mv_switch = 2;
    more.ASUVFLAG = c.asuv;
    run(mt);
    EXPECT_EQ(severities(eh), c.etypes) << testing::PrintToString(texts(eh));
    EXPECT_EQ(eh.terminate, c.terminated);
    // sections sets NDIM to 1, so the 2 comes from have_rcov, which found two parts in the term.
    EXPECT_EQ(st.NDIM, 2);
    if (!c.reversed) {
      EXPECT_EQ(failure, 0);
      // 50 records with 2 traits give 100 cells.
      EXPECT_EQ(st.NRSECT(1, 1), 100);
      EXPECT_EQ(st.STRUC(struc_class, 2), 9);
      continue;
    }
    ASSERT_EQ(eh.message_count, 3);
    EXPECT_THAT(eh.msg(1).message,
                testing::HasSubstr(" must be set since the multivariate residual is not "));
    EXPECT_EQ(eh.msg(2).message, "include mv in the model if there are any missing values in the data");
    EXPECT_EQ(eh.msg(3).message,
              "note when specifying the residual the interaction operator is not commutative if "
              "one or more of the terms includes the " +
                  ct.variable_name_trait + " keyword");
    EXPECT_EQ(failure, c.terminated ? 1 : 0);
  }
}

// The first section keeps the plain identity, class 0. Each later one gets a new diagonal known
// matrix, and its class is minus that matrix's number: two are registered beforehand, so sections
// 2 and 3 take -3 and -4, with orders 5 and 6 from their level counts.
TEST_F(given_residual, later_one_way_sections_refer_to_known_matrices_of_their_own) {
  model_tables mt = tables_with({data_field("s1", 4, 0), data_field("s2", 5, 0), data_field("s3", 6, 0)});
  sections({1, 2, 3});
  in.NDATA = 15;
  ainv_mtxs known;
  known.amtxs_register_to_ainv(eh, 1);
  known.amtxs_register_to_ainv(eh, 2);
  i8b count = 2;
  more.known = &known;
  more.known_count = &count;
  more.section_completion = true;
  run(mt);
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(st.STRUC(struc_class, st.NRSECT(3, 1)), 0);
  EXPECT_EQ(st.STRUC(struc_class, st.NRSECT(3, 2)), -3);
  EXPECT_EQ(st.STRUC(struc_class, st.NRSECT(3, 3)), -4);
  EXPECT_EQ(known.NAINV, 4);
  const ainv_mtx &third = known.m(known.nainv_ids(3)), &fourth = known.m(known.nainv_ids(4));
  EXPECT_EQ(third.storage_type, storage_diagonal);
  EXPECT_EQ(third.nrow, 5);
  EXPECT_EQ(fourth.nrow, 6);
}

// Family 9 with a diag trait part gets the message on the form to write. The unit structure still
// becomes the weights structure, and the three diag parameters stay at 0.
TEST_F(given_residual, a_multinomial_residual_needs_an_unstructured_second_structure) {
  model_tables mt =
      tables_with({factor{"units", 30, 0, {-9, 0, 0, 0}}, data_field("t", 3, 0),
                   factor{"diag(t)", 3, 0, {-40, 24, 2, 0}}, factor{"units:diag(t)", 90, 0, {1, 3, 30, 3}}});
  sections({4});
  in.NDATA = 90;
  in.family = 9;
  i8b total = 0;
  st.NRSECT.allocate(1, 3, 1, 1);
  setrcov(eh, ct, st, std::vector<i8b>{4}, mt, varscale, in, total);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"For multinomial write \"residual units.mthr(Trait)\""}));
  EXPECT_EQ(st.STRUC(struc_class, 1), -1);
  const i8b p0 = st.STRUC(struc_first_param, 2);
  EXPECT_EQ(range(st.GAMMAS, p0, p0 + 2), (std::vector<wp>{0.0, 0.0, 0.0}));
}

// The thresholds' residual block is the known weight block: the trait matrix of mthr is held at the
// identity, every parameter fixed, and the record variances do not rescale it.
TEST_F(given_residual, a_multinomial_trait_matrix_is_a_fixed_identity) {
  model_tables mt =
      tables_with({factor{"units", 30, 0, {-9, 0, 0, 0}}, data_field("t", 3, 0),
                   factor{"mthr(t)", 3, 0, {-40, 25, 2, 0}}, factor{"units:mthr(t)", 90, 0, {1, 3, 30, 3}}});
  sections({4});
  in.NDATA = 90;
  in.family = 9;
  i8b total = 0;
  st.NRSECT.allocate(1, 3, 1, 1);
  setrcov(eh, ct, st, std::vector<i8b>{4}, mt, varscale, in, total);
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(st.STRUC(struc_class, 1), -1);
  ASSERT_EQ(st.STRUC(struc_class, 2), 9);
  // Three levels give 3 x 4 / 2 = 6 parameters, stored as a triangle row by row, so the identity
  // is 1, then 0 1, then 0 0 1.
  ASSERT_EQ(st.STRUC(struc_nparam, 2), 6);
  const i8b p0 = st.STRUC(struc_first_param, 2);
  EXPECT_EQ(range(st.GAMMAS, p0, p0 + 5), (std::vector<wp>{1.0, 0.0, 1.0, 0.0, 0.0, 1.0}));
  for (i8b p = p0; p <= p0 + 5; ++p)
    EXPECT_EQ(st.GCON(p), gcon_fixed) << p;
}

} // namespace
} // namespace residual_sections_test
} // namespace ondrel

namespace ondrel {
namespace residual_sections_test {
namespace {

// One section made of at(s,1) and ar1(plot), with 10 levels for 10 records, so the record count
// gives no reason to stop. What ends the job is that more brings no records to sort by.
TEST(given_sectioned_residual, record_sorting_without_the_records_is_not_implemented) {
  communication ct = md_testing::api_syntax();
  error_handler eh;
  structure_tables st;
  model_tables mt = tables_with(
      {data_field("s", 2, 0), data_field("plot", 10, 1), factor{"at(s,1)", 1, 0, {-15, 1, 1, 1}},
       factor{"ar1(plot)", 10, 1, {-40, 1, 2, 1}}, factor{"at(s,1):ar1(plot)", 10, 0, {3, 4, 1, 10}}});
  st.NSECT = st.NRTERM = 1;
  st.RTERMS.allocate(1, 3);
  st.RTERMS(1) = 3;
  st.RTERMS(2) = 1;
  st.RTERMS(3) = 5;
  st.NDIM = 1;
  residual_inputs in;
  in.NDATA = 10;
  rcov_completion more;
  i8b varscale = 0, failure = 0;
  have_rcov(eh, ct, st, mt, varscale, in, more, failure);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
  EXPECT_TRUE(eh.terminate);
  // The selector is noted in st before the job is stopped.
  EXPECT_EQ(st.rcov_factors[0], 2); // the selector's field
}

} // namespace
} // namespace residual_sections_test
} // namespace ondrel
