/*
 * Checks the columns and parameters that newstr and setstr add to the structure tables. The former
 * tests have newstr form one factor behind two parameters already in place and read what was
 * appended from parameter 3 on. The chain tests give setstr a whole term and check how many
 * columns it becomes, which plain factors merge and, for residuals, which sort keys come back.
 * Model tables are written by hand, with a term listed after the factors it joins. Settings and r
 * are fixture members, so a second call in one test sees what the first left there.
 */
#include "job/structures/structure_formation.hpp"

#include "foundation/communication_type.hpp"
#include "structures_testing.hpp"

#include <cmath>

namespace ondrel {
namespace structure_formation_test {
namespace {

using structures_testing::column;
using structures_testing::data_field;
using structures_testing::factor;
using structures_testing::range;
using structures_testing::severities;
using structures_testing::tables_with;
using structures_testing::texts;

constexpr wp tol = 1e-15;

// ASSERT_EQ leaves only this helper: after a size mismatch no value is indexed, but the calling
// test goes on to its next check.
void expect_values(const std::vector<wp> &got, const std::vector<wp> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol) << "parameter " << i + 1;
}

struct former : testing::Test {
  communication ct = md_testing::api_syntax();
  error_handler eh;
  structure_tables st;
  i8b varscale = 0;
  i8b ncorr = -1;
  // Lower triangle of a 2 x 2 reference matrix, row by row, with 10 and 9 on the diagonal.
  std::vector<wp> r{10.0, 1.0, 9.0};
  structure_settings settings{};

  // Factor 1 is the data field "b" (the argument), factor 2 the model function under test.
  model_tables with_function(const std::string &name, i8b levels, std::array<i8b, 4> inter,
                             wp constant = 0.0) {
    // The function is factor 2 with "b" in front of it, so the 1 in the third place of inter
    // points to its argument.
    return tables_with({data_field("b", levels, 4), factor{name, levels, 0, inter, constant}});
  }
  // Forms factor f in column 1 as part of term `term` with two parameters already in place.
  void form(model_tables &mt, i8b f, bool residual = false, i8b term = 0, i8b g0 = 0) {
    // Each call starts from a single column and two parameters, so new parameters begin at number
    // 3. The 0.7 and code 3 given here reach a new parameter only when it refers to one of these
    // two.
    st.STRUC.allocate(1, struc_rows, 1, 1);
    st.NGAMMA = 2;
    st.GAMMAS.allocate(1, 2, 0.7);
    st.GCON.allocate(1, 2, 3);
    st.GTYPE.allocate(0, 2, 0);
    newstr(eh, ct, st, 1, f, r, g0, ncorr, term == 0 ? f : term, residual, settings, varscale, mt);
  }
  // Parameters 1 and 2 are the ones form() put in place; when nothing is appended, the range 3 to
  // 2 is empty.
  std::vector<wp> params() const { return range(st.GAMMAS, 3, st.NGAMMA); }
  std::vector<i8b> types() const { return range(st.GTYPE, 3, st.NGAMMA); }
  std::vector<i8b> codes() const { return range(st.GCON, 3, st.NGAMMA); }
};

TEST_F(former, a_factor_without_a_variance_model_forms_class_0_without_parameters) {
  model_tables mt = tables_with({data_field("b", 5, 4)});
  ct.output_to_file = true; // nothing to report
  form(mt, 1);
  EXPECT_EQ(column(st, 1), (std::vector<i8b>{5, 0, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(st.NGAMMA, 2);
  EXPECT_EQ(eh.message_count, 0);
}

struct class_case {
  const char *name;
  std::array<i8b, 4> inter;
  i8b levels;
  i8b cls, subclass, nparam, ncorr_row;
  std::vector<wp> values;
  std::vector<i8b> types;
};

TEST_F(former, forms_each_class_with_its_parameters_starts_and_types) {
  const wp x = 0.1; // a random-term structure without scaling
  const wp load = std::sqrt(0.04 * x);
  // Some counts follow the levels: corgh(b) on 3 levels has 3 correlations, one a pair, and 3
  // variances. ar2v(b) on 10 levels has only two correlations and one variance, 0.9 x 0.1 = 0.09.
  // giv2(b) has no parameters, so its first parameter number is 0.
  const class_case cases[] = {
      {"idh(b)", {-40, 0, 1, 2000}, 3, 8, 1, 3, 0, {x, x, x}, {2, 2, 2}},
      {"idv(b)", {-40, 0, 1, 1000}, 3, 0, 1, 1, 0, {x}, {2}},
      {"ar2v(b)", {-40, 1, 1, 1002}, 10, 1, 1, 3, 2, {0.1, 0.1, 0.9 * x}, {3, 3, 0}},
      {"ar1h(b)", {-40, 1, 1, 2001}, 2, 1, 1, 3, 1, {0.1, 0.1 * x, 0.1 * x}, {3, 0, 0}},
      {"corgh(b)",
       {-40, 6, 1, 2000},
       3,
       5,
       1,
       6,
       3,
       {0.3, 0.3, 0.3, 0.1 * x, 0.1 * x, 0.1 * x},
       {3, 3, 3, 2, 2, 2}},
      {"exp(b)", {-40, 10, 1, 0}, 4, 6, 1, 1, 1, {0.1}, {3}},
      {"mat(b)", {-40, 23, 1, 3}, 4, 6, 9, 3, 3, {0.1, 0.1, 0.1}, {7, 7, 7}},
      {"giv2(b)", {-40, 21, 1, 2}, 4, -4, 1, 0, 0, {}, {}},
      {"diag(b)", {-40, 24, 1, 0}, 3, 8, 1, 3, 0, {0.2 * x, 0.2 * x, 0.2 * x}, {2, 2, 2}},
      {"fa1(b)", {-40, 26, 1, 1}, 2, 10, 1, 4, 0, {0.3, 0.3, x, x}, {3, 3, 0, 0}},
      {"facv1(b)", {-40, 29, 1, 1}, 2, 13, 1, 4, 0, {load, load, 0.1 * x, 0.1 * x}, {2, 2, 2, 2}},
  };
  for (const class_case &c : cases) {
    SCOPED_TRACE(c.name);
    eh = error_handler{};
    st = structure_tables{};
    model_tables mt = with_function(c.name, c.levels, c.inter);
    form(mt, 2);
    EXPECT_EQ(st.STRUC(struc_class, 1), c.cls);
    EXPECT_EQ(st.STRUC(struc_subclass, 1), c.subclass);
    EXPECT_EQ(st.STRUC(struc_nparam, 1), c.nparam);
    EXPECT_EQ(st.STRUC(struc_ncorr, 1), c.ncorr_row);
    EXPECT_EQ(st.STRUC(struc_first_param, 1), c.nparam > 0 ? 3 : 0);
    EXPECT_EQ(st.STRUC(struc_data_link, 1), -1); // the negated argument
    EXPECT_EQ(st.NGAMMA, 2 + c.nparam);
    expect_values(params(), c.values);
    EXPECT_EQ(types(), c.types);
    EXPECT_EQ(codes(), std::vector<i8b>(static_cast<std::size_t>(c.nparam), 1));
    EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  }
}

TEST_F(former, the_v_form_variance_is_marked_and_a_one_term_residual_drops_it) {
  model_tables mt = with_function("ar2v(b)", 10, {-40, 1, 1, 1002});
  form(mt, 2);
  // Parameters 3 and 4 are the two correlations, so the variance is number 5.
  EXPECT_EQ(st.STRUC(struc_own_variance, 1), 5);
  st = structure_tables{};
  settings.residual_terms = 1;
  form(mt, 2, true);
  EXPECT_EQ(st.STRUC(struc_nparam, 1), 2);
  EXPECT_EQ(st.STRUC(struc_ncorr, 1), 2);
  EXPECT_EQ(st.STRUC(struc_own_variance, 1), 0);
  EXPECT_EQ(st.STRUC(struc_data_link, 1), 5); // a residual links the argument's field
}

TEST_F(former, corg_sets_the_correlation_count) {
  model_tables mt = with_function("corg(b)", 4, {-40, 6, 1, 0});
  form(mt, 2);
  // Four levels make 4 x 3 / 2 = 6 pairs.
  EXPECT_EQ(ncorr, 6);
  expect_values(params(), std::vector<wp>(6, 0.3));
}

TEST_F(former, reduced_rank_starts_its_specific_variances_at_zero_and_keeps_their_code_z) {
  for (const char *name : {"rr(b,2)", "xfa(b,2)"}) {
    SCOPED_TRACE(name);
    st = structure_tables{};
    // Seven levels with two factors leave 5 specific variances, which come first, and 5 x 2
    // loadings, 15 parameters in all.
    model_tables mt = with_function(name, 7, {-40, 31, 1, 2});
    form(mt, 2);
    const bool rr = std::string(name).starts_with("rr");
    EXPECT_EQ(st.STRUC(struc_class, 1), 15);
    EXPECT_EQ(st.STRUC(struc_subclass, 1), 2);
    EXPECT_EQ(st.STRUC(struc_factor_analytic, 1), 1);
    ASSERT_EQ(st.STRUC(struc_nparam, 1), 15);
    std::vector<wp> want(15, std::sqrt(0.04 * 0.1));
    // The two forms differ only here and in the codes: rr starts at 0 with code 2, xfa at 0.01
    // with code 1.
    for (std::size_t j = 0; j < 5; ++j)
      want[j] = rr ? 0.0 : 0.01;
    // The remainders make sign and size vary along the loadings: position 8 gets 0.2 x -1.5 x -1.5
    // = 0.45 times the plain start of about 0.0632, which positions 6 and 7 keep.
    for (i8b j = 8; j <= 15; ++j) // positions m + 3 .. p: unequal loading columns (single precision)
      want[static_cast<std::size_t>(j - 1)] *=
          static_cast<wp>(0.2F * (static_cast<float>(j % 4) - 1.5F) * (static_cast<float>(j % 7) - 2.5F));
    expect_values(params(), want);
    std::vector<i8b> want_codes(15, 1);
    std::vector<i8b> want_types(15, 6);
    for (std::size_t j = 0; j < 5; ++j) {
      want_codes[j] = rr ? 2 : 1;
      want_types[j] = 2;
    }
    EXPECT_EQ(codes(), want_codes);
    EXPECT_EQ(types(), want_types);
  }
}

TEST_F(former, unstructured_starts_take_the_reference_triangle_and_halve_it) {
  // The call leaves r at half of what was given, and each start is half of that again: the 4
  // becomes 2 in r and 1 as a start.
  r = {4.0, 1.0, 9.0};
  settings.reference_order = 2;
  model_tables mt = with_function("us(b)", 2, {-40, 25, 1, 0});
  form(mt, 2);
  EXPECT_EQ(st.STRUC(struc_class, 1), 9);
  expect_values(params(), {1.0, 0.25, 2.25});
  EXPECT_EQ(r, (std::vector<wp>{2.0, 0.5, 4.5}));
  EXPECT_EQ(types(), (std::vector<i8b>{0, 0, 0}));
  // Another order: 0.01 r(1) off the diagonal, 0.05 r(1) on it.
  st = structure_tables{};
  // The reference order is still 2, which does not match 3 levels, so the starts rest on r(1)
  // alone: 0.1 off the diagonal and 0.5 on it, at positions 1, 3 and 6.
  r = {10.0};
  model_tables mt3 = with_function("us(b)", 3, {-40, 25, 1, 0});
  form(mt3, 2);
  expect_values(params(), {0.5, 0.1, 0.5, 0.1, 0.1, 0.5});
}

TEST_F(former, cholesky_starts_from_the_reference_values_when_the_traits_cover_it) {
  r = {4.0, 1.0, 9.0};
  settings.trait_count = 2;
  model_tables mt = with_function("chol1(b)", 2, {-40, 27, 1, 1});
  form(mt, 2);
  EXPECT_EQ(st.STRUC(struc_class, 1), 11);
  EXPECT_EQ(st.STRUC(struc_subclass, 1), 2);
  // Each start is 0.2 times the reference value: 4, 1 and 9 give 0.8, 0.2 and 1.8.
  expect_values(params(), {0.8, 0.2, 1.8});
  settings.trait_count = 1;
  st = structure_tables{};
  form(mt, 2);
  const wp off = 0.2 * std::sqrt(0.1), diag = 0.3 * std::sqrt(0.1);
  // Twice the trait count is the order: the first parameter starts from the reference value.
  expect_values(params(), {0.4, off, diag});
}

// Their references number the parameters in fixed ranges: a larger DIAG, US, CHOL or ANTE is refused
// when it is formed, naming the term; one at the bound is formed.
TEST_F(former, structures_larger_than_their_class_can_serve_are_refused) {
  struct limit_case {
    const char *name;
    std::array<i8b, 4> inter;
    const char *form;
    i8b limit;
  };
  const limit_case cases[] = {{"diag(b)", {-40, 24, 1, 0}, "DIAG", 900},
                              {"us(b)", {-40, 25, 1, 0}, "US", 88},
                              {"chol(b)", {-40, 27, 1, 1}, "CHOL", 44},
                              {"ante(b)", {-40, 28, 1, 1}, "ANTE", 76}};
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The bound and one above it are both tried, so a limit that is off by one in either direction
    // fails.
    for (const i8b levels : {c.limit, c.limit + 1}) {
      eh = error_handler{};
      st = structure_tables{};
      model_tables mt = with_function(c.name, levels, c.inter);
      form(mt, 2);
      if (levels == c.limit) {
        EXPECT_FALSE(eh.terminate);
        EXPECT_EQ(st.STRUC(struc_order, 1), levels);
        continue;
      }
      // Asserted before back() is used below, because back() on an empty message list is
      // undefined.
      ASSERT_TRUE(eh.terminate);
      EXPECT_EQ(texts(eh).back(), std::string(c.name) + ": the " + c.form + " structure of order " +
                                      std::to_string(levels) + " is larger than its class can serve (at most " +
                                      std::to_string(c.limit) + ")");
      EXPECT_EQ(st.NGAMMA, 2); // nothing appended
    }
  }
}

TEST_F(former, a_reference_parameter_gives_the_start_and_its_constraint_code) {
  model_tables mt = with_function("idv(b)", 3, {-40, 0, 1, 1000});
  // The last argument makes parameter 1 the reference, so the new parameter takes its 0.7 and code
  // 3; without a reference idv(b) starts at 0.1 with code 1.
  form(mt, 2, false, 0, 1);
  expect_values(params(), {0.7});
  EXPECT_EQ(codes(), (std::vector<i8b>{3}));
}

TEST_F(former, a_structure_of_one_level_warns_but_is_formed) {
  model_tables mt = with_function("ma1(b)", 1, {-40, 2, 1, 1});
  form(mt, 2);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"check characteristics of ma1(b), more levels expected",
                                                 "ma1(b) is expected to have more than 1 level",
                                                 "change structure to id() or its argument to a factor"}));
  EXPECT_EQ(severities(eh), (std::vector<i8b>{ehs_warning, ehs_warning, ehs_continuation}));
  EXPECT_EQ(st.STRUC(struc_nparam, 1), 1);
}

TEST_F(former, a_residual_structure_with_its_own_variances_asks_for_the_sigma_scale) {
  settings.scale_rule = 1;
  settings.residual_terms = 2;
  model_tables mt = with_function("diag(b)", 3, {-40, 24, 1, 0});
  form(mt, 2, true);
  EXPECT_EQ(varscale, 2);
}

TEST_F(former, known_matrix_factors_take_their_class_and_no_parameters) {
  model_tables mt =
      tables_with({factor{"animal", 50, 1, {50, -1, 0, 1}}, factor{"giv3(b)", 4, 0, {-2, 0, 0, 3}}});
  // Overwrites the factor's first INTER entry after tables_with has built the table. The -1 leads
  // to class -2, and the -2 of giv3(b) to class -4.
  mt.INTER(1, 1) = -1;
  form(mt, 1);
  EXPECT_EQ(st.STRUC(struc_class, 1), -2);
  st = structure_tables{};
  form(mt, 2);
  EXPECT_EQ(st.STRUC(struc_class, 1), -4);
  EXPECT_EQ(st.NGAMMA, 2);
}

// ---- setstr ------------------------------------------------------------------------------------------

struct chain : testing::Test {
  communication ct = md_testing::api_syntax();
  error_handler eh;
  structure_tables st;
  // No term can have -7 columns, so a test can see whether setstr wrote to count.
  i8b varscale = 0, count = -7, b = 0;
  std::vector<wp> r{10.0, 1.0, 2.0, 9.0, 3.0, 4.0};
  structure_settings settings{};

  void form(model_tables &mt, i8b t, std::array<i8b, 3> *keys = nullptr) {
    // keys is null for the random terms; the residual test passes an array, which receives the
    // sort keys.
    setstr(eh, ct, st, 1, count, r, t, 0, 0, nullptr, b, varscale, settings, keys, mt);
  }
};

TEST_F(chain, a_random_term_without_a_variance_model_forms_nothing) {
  model_tables mt =
      tables_with({data_field("a", 3, 0), data_field("b", 4, 1), factor{"a:b", 12, 0, {1, 2, 3, 4}}});
  form(mt, 3);
  EXPECT_EQ(count, -7);
  EXPECT_FALSE(st.STRUC.allocated());
}

TEST_F(chain, plain_factors_before_a_plain_last_factor_merge_into_one_identity) {
  // Terms are pairs built on each other: term 6 joins a:b, factor 5, with ar1(c), factor 4, and
  // carries their 12 and 5 levels.
  model_tables mt = tables_with({data_field("a", 3, 0), data_field("b", 4, 1), data_field("c", 5, 2),
                                 factor{"ar1(c)", 5, 0, {-40, 1, 3, 1}}, factor{"a:b", 12, 0, {1, 2, 3, 4}},
                                 factor{"a:b:ar1(c)", 60, 0, {5, 4, 12, 5}}});
  form(mt, 6);
  // a is merged (b follows as a plain factor), b closes the run (a model function follows), then ar1(c).
  ASSERT_EQ(count, 2);
  EXPECT_EQ(st.STRUC(struc_order, 1), 12);
  EXPECT_EQ(st.STRUC(struc_class, 1), 0);
  // The merged column keeps the number of b, the factor that closes the run.
  EXPECT_EQ(st.STRUC(struc_factor, 1), 2);
  EXPECT_EQ(st.STRUC(struc_class, 2), 1);
  EXPECT_EQ(st.STRUC(struc_order, 2), 5);
  EXPECT_EQ(st.STRUC(struc_term, 2), 6);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(chain, a_trait_factor_with_a_relationship_factor_gets_the_unstructured_trait_structure) {
  settings.reference_order = 3;
  model_tables mt = tables_with({factor{"Trait", 3, 1, {3, 0, 0, 0}}, factor{"animal", 40, 1, {-1, -1, 1, 1}},
                                 factor{"Trait:animal", 120, 0, {1, 2, 3, 40}}});
  form(mt, 3);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(column(st, 1), (std::vector<i8b>{3, 6, 9, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 1, 1}));
  EXPECT_EQ(st.STRUC(struc_class, 2), -2); // the pedigree factor
  // Each start is 0.033 times the reference value, so 10 gives 0.33 and 9 gives 0.297.
  expect_values(range(st.GAMMAS, 1, 6), {0.33, 0.033, 0.066, 0.297, 0.099, 0.132});
  EXPECT_EQ(range(st.GCON, 1, 6), std::vector<i8b>(6, 1));
}

TEST_F(chain, a_term_of_parameterless_identities_gets_one_variance_with_a_warning) {
  // The record factor qualifies the term; neither factor brings a parameter.
  model_tables mt = tables_with({data_field("a", 3, 0), factor{"units", 20, 0, {-9, 0, 0, 0}},
                                 factor{"a:units", 60, 0, {1, 2, 3, 20}}});
  form(mt, 3);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(st.NGAMMA, 1);
  // The variance goes to the first column and the second stays without one, since two variances in
  // one product could not be told apart.
  EXPECT_EQ(st.STRUC(struc_nparam, 1), 1);
  EXPECT_EQ(st.STRUC(struc_first_param, 1), 1);
  EXPECT_EQ(st.STRUC(struc_nparam, 2), 0);
  EXPECT_EQ(st.GAMMAS(1), 0.1);
  EXPECT_EQ(st.GTYPE(1), 2);
  EXPECT_EQ(st.GCON(1), 1);
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"adding Variance parameter for a:units;a"}));
  EXPECT_EQ(severities(eh), (std::vector<i8b>{ehs_warning}));
}

struct key_case {
  const char *name;
  std::vector<factor> factors; // the term is the last
  std::array<i8b, 3> keys;
  i8b count;
  std::vector<std::string> messages;
};

TEST_F(chain, residual_terms_get_their_sort_keys) {
  const factor sec{"at(s,1)", 2, 0, {-15, 0, 0, 1}};
  // In the first case s, col and row are factors 1 to 3 and give the keys 1, 2 and 3 in the order
  // of the term. units gives no key. Five factors are more than three keys can hold, so the keys
  // are 0 and a message says the data are taken as sorted, while all five columns are still
  // formed.
  const key_case cases[] = {
      {"section x ar1(col) x ar1(row)",
       {data_field("s", 2, 0), data_field("col", 5, 1), data_field("row", 4, 2), sec,
        factor{"ar1(col)", 5, 1, {-40, 1, 2, 1}}, factor{"ar1(row)", 4, 1, {-40, 1, 3, 1}},
        factor{"at:ar1(col)", 10, 0, {4, 5, 2, 5}}, factor{"at:ar1(col):ar1(row)", 40, 0, {7, 6, 10, 4}}},
       {1, 2, 3},
       3,
       {}},
      {"units", {factor{"units", 20, 0, {-9, 0, 0, 0}}}, {0, 0, 0}, 1, {}},
      {"five factors",
       {data_field("a", 2, 0), data_field("b", 2, 1), data_field("c", 2, 2), data_field("d", 2, 3),
        data_field("e", 2, 4), factor{"a:b", 4, 0, {1, 2, 2, 2}}, factor{"a:b:c", 8, 0, {6, 3, 4, 2}},
        factor{"a:b:c:d", 16, 0, {7, 4, 8, 2}}, factor{"a:b:c:d:e", 32, 0, {8, 5, 16, 2}}},
       {0, 0, 0},
       5,
       {"Assuming data is pre-sorted: a:b:c:d:e"}},
  };
  for (const key_case &c : cases) {
    SCOPED_TRACE(c.name);
    eh = error_handler{};
    st = structure_tables{};
    count = -7;
    model_tables mt = tables_with(c.factors);
    // Starting from -1 shows that setstr writes the zeros itself.
    std::array<i8b, 3> keys{-1, -1, -1};
    form(mt, mt.NFACT, &keys);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(texts(eh), c.messages);
  }
}

} // namespace
} // namespace structure_formation_test
} // namespace ondrel
