// The job driver's derived settings: trait maps, multivariate missing values, threshold models,
// repeated terms, nesting, the iteration limit, the solver choice and held parameters.
#include "../structures/structures_testing.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/checks/driver_checks.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/reader/model_tables.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace driver_checks_test {
namespace {

using structures_testing::data_field;
using structures_testing::factor;
using structures_testing::range;
using structures_testing::tables_with;
using structures_testing::texts;

// Each test below builds a small record and small tables by hand, runs one or a few driver checks
// on them, and compares the settings and messages they leave. This helper gives the record. Only
// AIOPT is allocated here, with zeros in its slots, because several checks read or write option
// slots by index; other arrays a check needs are allocated by its test.
core_data fresh_core() {
  core_data cdt;
  cdt.AIOPT.allocate(1, aiopt_size, 0);
  return cdt;
}

// One row of the table in the test below: what goes into the record, then the two settings
// expected back. `asmv` and `mv_term` are both inputs and outputs of the check, hence the separate
// expected values.
struct mv_case {
  const char *what;
  i8b ntrait;
  i8b asmv;
  i8b mv_term;
  std::array<i8b, 2> family;
  i8b expected_asmv;
  i8b expected_mv;
};

// An mv term that is present (7) is kept, while an index of 0 is replaced by a negative code. That
// code follows asmv as it was given, not as it ends: the gaussian pair with asmv 1 gets -2, but
// the binomial pair, whose asmv is raised from 0 to 1 by the check itself, still gets -1. Changing
// the order of these two decisions would break the binomial row.
TEST(set_missing_value_coding, settles_the_mv_term_and_the_asmv_switch) {
  for (const mv_case &c : {
           mv_case{"univariate with an mv term", 1, 0, 7, {1, 0}, 0, 7},
           mv_case{"bivariate gaussian", 2, 0, 0, {1, 1}, 0, -1},
           mv_case{"bivariate gaussian, asuv", 2, 1, 0, {1, 1}, 1, -2},
           // Analysed as one stacked trait, its rows of missing values kept.
           mv_case{"bivariate binomial", 2, 0, 0, {2, 1}, 1, -1},
           mv_case{"multinomial", 2, 0, 0, {9, 1}, 0, -1},
           mv_case{"univariate, asmv 2", 1, 2, 0, {1, 0}, 2, -1},
       }) {
    SCOPED_TRACE(c.what);
    core_data cdt = fresh_core();
    cdt.NTRAIT = c.ntrait;
    cdt.asmv = c.asmv;
    cdt.mv_term_index = c.mv_term;
    cdt.family_code = c.family;
    set_missing_value_coding(cdt);
    EXPECT_EQ(cdt.asmv, c.expected_asmv);
    EXPECT_EQ(cdt.mv_term_index, c.expected_mv);
  }
}

// A multinomial response y (field 1) coded 1..5 and the trait factor.
struct threshold_fixture {
  communication ct;
  core_data cdt = fresh_core();
  // The trait factor starts with one level, so a test can see whether the check raises it to the
  // new trait count.
  model_tables mt =
      tables_with({data_field("y", 1, 0), factor{"Trait", 1, 0, {inter_trait_factor, 0, -1, 0}}});
  job_data jd;

  // `levels` is the number of thresholds asked for and `lbin` the number of data fields, which
  // also sets the columns of the summary. The record starts as a single trait whose response is
  // factor 1.
  threshold_fixture(i8b levels, i8b lbin) {
    ct.variable_name_trait = "Trait";
    cdt.family_code = {9, 0};
    cdt.threshold_count = levels;
    cdt.NTRAIT = 1;
    cdt.LBIN = lbin;
    cdt.NYFAC = 1;
    cdt.response_factors.allocate(1, 2, 0);
    cdt.response_factors(1) = 1;
    jd.data_summary.allocate(1, summary_rows, 1, lbin);
    jd.data_summary.fill(0.0);
    jd.data_summary(1, 1) = 1.0;
    // The 5 is the response maximum against which the threshold count is judged: 3 thresholds fit
    // below it, 5 do not.
    jd.data_summary(3, 1) = 5.0;
  }
};

// With 3 thresholds the single trait becomes three, all reading the one response, so the field and
// factor maps repeat 1 in each place.
TEST(set_threshold_model, threshold_levels_below_the_response_maximum_become_traits) {
  threshold_fixture f(3, 2);
  error_handler eh;
  // The maps are made first, while there is still one trait; the threshold step then has to extend
  // them.
  set_trait_maps(eh, f.ct, f.cdt, f.mt);
  check_response_field(eh, f.cdt, f.mt);
  set_threshold_model(eh, f.ct, f.cdt, f.mt, f.jd);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(f.cdt.working_multiplier, 2);
  EXPECT_EQ(f.cdt.NTRAIT, 3);
  // The maps were sized for two fields; the third trait needed them grown.
  EXPECT_EQ(range(f.cdt.trait_fields, 1, 3), (std::vector<i8b>{1, 1, 1}));
  EXPECT_EQ(range(f.cdt.trait_factors, 1, 3), (std::vector<i8b>{1, 1, 1}));
  // The level count of the trait factor must follow NTRAIT, here from 1 to 3.
  EXPECT_EQ(f.mt.FLEVEL(2), 3);
}

// Both ends of the range are tried: 5 thresholds are not below the response maximum of 5, and a
// single one is too few. Only the second message quotes the count.
TEST(set_threshold_model, threshold_levels_that_do_not_fit_the_response_end_the_job) {
  for (i8b levels : {5, 1}) {
    SCOPED_TRACE(levels);
    threshold_fixture f(levels, 2);
    error_handler eh;
    check_response_field(eh, f.cdt, f.mt);
    set_threshold_model(eh, f.ct, f.cdt, f.mt, f.jd);
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(texts(eh).back(),
              levels == 5
                  ? "issue in the threshold model specification"
                  : "issue in the threshold model specification, unexpected number of threshold levels (1)");
    // A refused count must leave the trait count as it was.
    EXPECT_EQ(f.cdt.NTRAIT, 1);
  }
}

// Traits are numbered across the columns of the responses in turn. y starts at offset 1 and has
// two columns, so traits 1 and 2 read fields 2 and 3 and both belong to factor 2; z at offset 3
// gives trait 3 field 4 and factor 3. The tables hold no factor named Trait, which brings the
// warning but does not stop the maps being filled.
TEST(set_trait_maps, maps_traits_of_a_multi_column_response_and_warns_without_the_trait_factor) {
  communication ct;
  ct.variable_name_trait = "Trait";
  core_data cdt = fresh_core();
  model_tables mt =
      tables_with({data_field("x", 1, 0), factor{"y", 2, 2, {0, 0, 1, 0}}, data_field("z", 1, 3)});
  cdt.NTRAIT = 3;
  cdt.LBIN = 4;
  cdt.response_factors.allocate(1, 2, 0);
  cdt.response_factors(1) = 2;
  cdt.response_factors(2) = 3;
  error_handler eh;
  set_trait_maps(eh, ct, cdt, mt);
  EXPECT_EQ(range(cdt.trait_fields, 1, 3), (std::vector<i8b>{2, 3, 4}));
  EXPECT_EQ(range(cdt.trait_factors, 1, 3), (std::vector<i8b>{2, 2, 3}));
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{"it is usual to include Trait in the multivariate analysis model"}));
}

// The second model term points to factor 4 while the table holds one factor. The message gives the
// position in the term list, the bad number and the table size, in that order.
TEST(validate_model_terms, a_term_beyond_the_factor_table_ends_the_job) {
  core_data cdt = fresh_core();
  model_tables mt = tables_with({data_field("a", 2, 0)});
  mt.NEWORD.allocate(1, 2, 0);
  mt.NEWORD(1) = 1;
  mt.NEWORD(2) = 4;
  mt.NFACTP = 2;
  error_handler eh;
  validate_model_terms(eh, cdt, mt);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(texts(eh).back(), "issue occurred trying to set up the model, I = 2, NEWORD(I) = 4, NFACT = 1");
}

// Terms 1, 2, 1, 3 lose their third entry, and the fourth moves down into its place.
TEST(drop_repeated_terms, keeps_the_first_occurrence_and_closes_up) {
  core_data cdt = fresh_core();
  model_tables mt = tables_with(
      {data_field("a", 2, 0), data_field("b", 3, 1), data_field("c", 4, 2), data_field("d", 5, 3)});
  mt.NEWORD.allocate(1, 4, 0);
  mt.TERMINIT.allocate(1, 4, 0.0);
  mt.TERMLINK.allocate(1, 4, 0);
  cdt.summary_term_sizes.allocate(1, 4, 0);
  const std::vector<i8b> terms{1, 2, 1, 3};
  for (i8b j = 1; j <= 4; ++j) {
    mt.NEWORD(j) = terms[static_cast<std::size_t>(j - 1)];
    // Starting values and sizes differ by position, so the checks below can tell which entry was
    // moved.
    mt.TERMINIT(j) = 0.1 * static_cast<wp>(j);
    cdt.summary_term_sizes(j) = 10 * j;
  }
  mt.NFACTP = 4;
  error_handler eh;
  drop_repeated_terms(eh, cdt, mt);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"second occurrence of a is droped from the model [1, 3]"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(range(mt.NEWORD, 1, 4), (std::vector<i8b>{1, 2, 3, 0}));
  // The arrays that run parallel to NEWORD must shift with it. Term c was fourth, with 0.4 and 40,
  // and must bring both to position 3; otherwise it would take over the 0.3 and 30 of the dropped
  // entry. The freed last place is zeroed.
  EXPECT_DOUBLE_EQ(mt.TERMINIT(3), 0.4);
  EXPECT_EQ(mt.TERMINIT(4), 0.0);
  EXPECT_EQ(cdt.summary_term_sizes(3), 40);
}

struct maxit_case {
  const char *what;
  i8b impute;
  i8b link;
  i8b sections;
  i8b expected;
};

// Imputation outranks a link: its row has both and still gets 33. With two sections the limit
// grows with the number of parameters, (45 - 4) / 10 + 20 = 24 in integer division. The same 45
// and 4 are set in the plain row, which gets 10, so they count only when there are several
// sections.
TEST(l_set_default_maxit, chooses_the_limit_by_imputation_link_and_sections) {
  for (const maxit_case &c : {
           maxit_case{"plain", 0, 0, 1, 10},
           maxit_case{"a link", 0, 1, 1, 100},
           maxit_case{"imputation", 3, 1, 1, 33},
           maxit_case{"sections", 0, 0, 2, (45 - 4) / 10 + 20},
       }) {
    SCOPED_TRACE(c.what);
    core_data cdt = fresh_core();
    structure_tables st;
    cdt.impute = c.impute;
    cdt.link_code = {c.link, 0};
    st.NSECT = c.sections;
    st.NGAMMA = 45;
    cdt.NFRSTG = 4;
    l_set_default_maxit(cdt, st);
    EXPECT_EQ(cdt.maxiterations, c.expected);
  }
  // A limit that was already given is kept.
  core_data given = fresh_core();
  given.maxiterations = 7;
  l_set_default_maxit(given, structure_tables{});
  EXPECT_EQ(given.maxiterations, 7);
}

// The limit is exclusive: 100000 equations keep the solver asked for, and one more switches blup
// from 1 to 4 with a message. AIOPT(5) has to repeat the final blup, whether or not it was
// changed.
TEST(choose_solver, very_large_gaussian_models_are_solved_iteratively) {
  for (i8b equations : {100000, 100001}) {
    SCOPED_TRACE(equations);
    core_data cdt = fresh_core();
    cdt.blup = 1;
    cdt.family_code = {1, 0};
    cdt.link_code = {1, 0};
    cdt.equation_count = equations;
    cdt.maxiterations = 10;
    error_handler eh;
    choose_solver(eh, cdt);
    const bool big = equations > 100000;
    EXPECT_EQ(cdt.blup, big ? 4 : 1);
    EXPECT_EQ(cdt.AIOPT(5), cdt.blup);
    EXPECT_EQ(eh.message_count, big ? 1 : 0);
    if (big) {
      EXPECT_EQ(texts(eh).front(), "use  !BLUP 4  to solve the MME by PCG iteration, !BLUP i [10<i<19] for "
                                   "Gauss-Seidel iteration with relaxer i/10");
    }
  }
  core_data cdt = fresh_core();
  // A code between 10 and 19 asks for Gauss-Seidel. The iteration limit is folded into the code, 4
  // + 250 = 254, and maxiterations itself drops to 1, so the limit must be settled before this
  // call.
  cdt.blup = 14;
  cdt.maxiterations = 250;
  error_handler eh;
  choose_solver(eh, cdt);
  EXPECT_EQ(cdt.blup, 4 + 250);
  EXPECT_EQ(cdt.maxiterations, 1);
}

// Codes are changed from position NFRSTG to the end: with 3 of 5, positions 3 to 5 go from 14 to 4
// and the first two keep 14.
TEST(release_held_parameters, held_codes_become_fixed_from_the_first_g_parameter) {
  core_data cdt = fresh_core();
  structure_tables st;
  st.NGAMMA = 5;
  st.GCON.allocate(1, 5, 14);
  cdt.NFRSTG = 3;
  release_held_parameters(cdt, st);
  EXPECT_EQ(range(st.GCON, 1, 5), (std::vector<i8b>(5, 14))); // no "hold" option
  // An allocated but empty list is different from one never allocated: it turns the release on for
  // the whole range.
  cdt.hold.allocate(1, 0);
  release_held_parameters(cdt, st);
  EXPECT_EQ(range(st.GCON, 1, 5), (std::vector<i8b>{14, 14, 4, 4, 4}));
}

// Starting at 2, the search passes the missing value there and the zero at 3, and stops at 0.3 in
// position 4. If nothing usable is left it stops at the last parameter, 5, rather than running
// past the array.
TEST(adjust_nfrstg, moves_past_missing_or_zero_leading_parameters) {
  core_data cdt = fresh_core();
  structure_tables st;
  st.NGAMMA = 5;
  st.GAMMAS.allocate(1, 5, 0.0);
  st.GAMMAS(2) = missing_value;
  st.GAMMAS(4) = 0.3;
  cdt.NFRSTG = 2;
  adjust_nfrstg(cdt, st);
  EXPECT_EQ(cdt.NFRSTG, 4);
  st.GAMMAS(4) = 0.0;
  cdt.NFRSTG = 2;
  adjust_nfrstg(cdt, st);
  EXPECT_EQ(cdt.NFRSTG, 5);
}

// Slot 28 takes the factor number in and carries a result out. Factor a is not a model term by
// itself but is found as an operand of a.b, the second term; the 5 fits a term that starts after
// the 4 levels of b.
TEST(set_nesting_factor, records_the_nesting_term_or_warns) {
  communication ct;
  model_tables mt =
      tables_with({data_field("a", 3, 0), data_field("b", 4, 1), factor{"a.b", 12, 0, {1, 2, 3, 4}}});
  mt.NEWORD.allocate(1, 2, 0);
  mt.NEWORD(1) = 2;
  mt.NEWORD(2) = 3;
  mt.NFACTP = 2;
  core_data cdt = fresh_core();
  cdt.term_sizes.allocate(1, 2, 0);
  cdt.term_sizes(1) = 4;
  cdt.term_sizes(2) = 12;
  cdt.AIOPT(28) = 1;
  error_handler eh;
  set_nesting_factor(eh, ct, cdt, mt);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(cdt.AIOPT(28), 5);
  EXPECT_EQ(cdt.AIOPT(29), 3);
  EXPECT_EQ(cdt.AIOPT(30), 2);
  // A factor number past the table is named by its number, also from 7500 on.
  for (i8b nest : {4, 7600}) {
    // The earlier call overwrote the slot, so the request is written again on each pass. When the
    // factor is not found, the slot is cleared to 0.
    cdt.AIOPT(28) = nest;
    cdt.AIOPT(30) = 0;
    error_handler eh2;
    set_nesting_factor(eh2, ct, cdt, mt);
    EXPECT_EQ(texts(eh2), (std::vector<std::string>{"!NEST qualifier ignored, Factor" + std::to_string(nest) +
                                                    " was not found in the model"}));
    EXPECT_EQ(cdt.AIOPT(28), 0);
  }
}

// A factor is on its own field when its number is its offset plus one. r and c pass (offsets 0 and
// 1), but y is factor 3 at offset 5. The result is 0 when completion is possible and -1 when it is
// not.
TEST(set_grid_completion, needs_an_mv_term_and_factors_on_their_own_fields) {
  model_tables mt = tables_with({data_field("r", 3, 0), data_field("c", 4, 1), data_field("y", 1, 5)});
  core_data cdt = fresh_core();
  cdt.rowfactor = 1;
  cdt.columnfactor = 2;
  error_handler eh;
  set_grid_completion(eh, cdt, mt);
  EXPECT_EQ(cdt.grid_completion, -1);
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "you must include mv in the linear model if you want to fill-out the spatial grid"}));
  cdt.mv_term_index = 4;
  set_grid_completion(eh, cdt, mt);
  EXPECT_EQ(cdt.grid_completion, 0);
  cdt.columnfactor = 3;
  set_grid_completion(eh, cdt, mt);
  EXPECT_EQ(cdt.grid_completion, -1);
  // A section factor must read its own field as well.
  model_tables sectioned = tables_with(
      {data_field("r", 3, 0), data_field("c", 4, 1), data_field("s", 2, 2), data_field("y", 1, 5)});
  cdt.columnfactor = 2;
  // s, factor 3 at offset 2, passes; y is now factor 4 but still at offset 5, so it fails.
  for (const auto &[section, expected] : {std::pair<i8b, i8b>{3, 0}, {4, -1}}) {
    cdt.section = section;
    set_grid_completion(eh, cdt, sectioned);
    EXPECT_EQ(cdt.grid_completion, expected) << section;
  }
}

// The request in slot 52 is turned into a value of 5 in slot 33 and then cleared, so the second
// call finds no request and leaves the 2 alone.
TEST(set_em_default, em_updates_default_to_five) {
  core_data cdt = fresh_core();
  cdt.AIOPT(52) = 3;
  set_em_default(cdt);
  EXPECT_EQ(cdt.AIOPT(33), 5);
  EXPECT_EQ(cdt.AIOPT(52), 0);
  cdt.AIOPT(33) = 2;
  set_em_default(cdt);
  EXPECT_EQ(cdt.AIOPT(33), 2);
}

} // namespace
} // namespace driver_checks_test
} // namespace ondrel

namespace ondrel {
namespace driver_checks_test {
namespace {

// NRSECT(2, 1) = 2 points the section to parameter 2, which takes the dispersion 1.7, while
// parameter 1 keeps its 0.5. The constraint code becomes 3 if the dispersion is estimated and 4,
// the fixed code, if it is not.
TEST(apply_glm_dispersion, section_scales_of_a_generalised_model_take_the_dispersion) {
  for (bool estimated : {true, false}) {
    SCOPED_TRACE(estimated);
    core_data cdt = fresh_core();
    cdt.family_code = {3, 0};
    cdt.dispersion = 1.7;
    cdt.dispersion_estimated = estimated;
    structure_tables st;
    st.NSECT = 1;
    st.NRSECT.allocate(1, 3, 1, 1);
    st.NRSECT(2, 1) = 2;
    st.GAMMAS.allocate(1, 2, 0.5);
    st.GCON.allocate(1, 2, 1);
    apply_glm_dispersion(cdt, st);
    EXPECT_EQ(st.GCON(2), estimated ? 3 : 4);
    EXPECT_EQ(st.GAMMAS(2), 1.7);
    EXPECT_EQ(st.GAMMAS(1), 0.5);
    EXPECT_EQ(cdt.working_dispersion, 1.7);
  }
}

// The field in row 4, not the column number, decides which name is reported: column 1 belongs to
// field 2, so the message names b. Its sort flag is cleared, while column 2, which has labels,
// keeps its flag.
TEST(check_sorting_classes, sorted_levels_need_labels) {
  model_tables mt = tables_with({data_field("a", 3, 0), data_field("b", 4, 1)});
  job_data jd;
  jd.FLLKEY.allocate(1, fllkey_rows, 1, 2);
  jd.FLLKEY.fill(0);
  jd.FLLKEY(3, 1) = 1; // sorted, no labels, field 2
  jd.FLLKEY(4, 1) = 2;
  jd.FLLKEY(2, 2) = 5; // labels given
  jd.FLLKEY(3, 2) = 1;
  jd.FLLKEY(4, 2) = 1;
  error_handler eh;
  check_sorting_classes(eh, mt, 2, jd);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"sorting classes not possible for b"}));
  EXPECT_EQ(jd.FLLKEY(3, 1), 0);
  EXPECT_EQ(jd.FLLKEY(3, 2), 1);
}

} // namespace
} // namespace driver_checks_test
} // namespace ondrel
