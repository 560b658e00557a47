// TABLE_VARCOMP and TABLE_VARVAR of small hand-made fits: labels, values, bound codes, marking and
// reduction, footnotes, printing, and the delta method against a dense Jacobian product.
#include "fit/reports/chunk_of_aidrpt.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/string_array_type.hpp"

#include "../../engine/structures/dense_oracle.hpp"
#include "../../foundation/captured_unit.hpp"
#include "varcomp_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace varcomp_table_test {
namespace {

using test::varcomp_fixture;

// Builds small fits with varcomp_fixture, runs the variance component report on them and compares
// the tables it leaves in an output_table_store with values worked out by hand. Most tests go
// through run_chunk, which turns the fixture into fit results and returns the scale, its root, the
// gamma flag and the change count; the helpers below then read columns by tag. Tests of label
// mode, or of a table set up by hand, call varcomp_table_guts directly. The fixture must be
// complete before the call, because the results are taken from it there. Errors collect in the
// error_handler, which the tests inspect after the run.
struct chunk_result {
  wp scale = 0.0, sqrt_scale = 0.0;
  bool gamma = false;
  i8b changes = 0;
};

// Takes the results from the fixture at the moment of the call, so GAMMA0, GCON or AIMAP must be
// changed beforehand. The four outputs land in r by reference and keep their zero or false
// defaults if the report stops early. A positive rbg selects the RBG layout, and listing controls
// what goes to the listing files.
chunk_result run_chunk(error_handler &eh, const communication &c, output_table_store &otst,
                       varcomp_fixture &f, i8b rbg = 0, i8b listing = 0) {
  chunk_result r;
  varcomp_fit_results res = f.results(rbg, listing);
  chunk_of_aidrpt(eh, c, otst, f.state(), res, r.scale, r.sqrt_scale, r.gamma, r.changes);
  return r;
}

// Positions count from 1, so anything above 0 means the table was found. The check is an EXPECT
// because GoogleTest's fatal assertions need a function that returns void.
const output_table &table(const output_table_store &otst, const char *name) {
  const i8b pos = otst.otst_find_table(name);
  EXPECT_GT(pos, 0) << name;
  return otst.table(pos);
}

// Tags come in column order, so comparing the vector checks both which columns exist and how they
// are arranged. An unset tag turns into "?" and shows up as a mismatch.
std::vector<std::string> tags(const output_table &t) {
  std::vector<std::string> v;
  for (i8b c = 1; c <= t.cinfo.ncol; ++c)
    v.push_back(t.cinfo.column(c).tag.value_or("?"));
  return v;
}

// The lookup has two steps: the tag gives the column number, and that column's pos gives the index
// among the string columns. Using the column number directly would read the wrong column as soon
// as columns of other types stand in between.
std::vector<std::string> strings(const output_table &t, const char *tag) {
  std::vector<std::string> v;
  const i8b pos = t.cinfo.column(t.cinfo.cit_find_column(tag)).pos;
  for (i8b r = 1; r <= t.nrows; ++r)
    v.push_back(t.string_col(pos).elements(r).text.value_or(""));
  return v;
}

// Same two-step lookup as strings(), but for real columns. For TABLE_VARVAR the rows are the
// entries of a packed lower triangle, so the result has n(n+1)/2 values for order n.
std::vector<wp> reals(const output_table &t, const char *tag) {
  std::vector<wp> v;
  const i8b pos = t.cinfo.column(t.cinfo.cit_find_column(tag)).pos;
  for (i8b r = 1; r <= t.nrows; ++r)
    v.push_back(t.real_col(pos, r));
  return v;
}

std::vector<std::string> footnotes(const output_table &t) {
  std::vector<std::string> v;
  for (i8b k = 1; k <= t.nfootnotes; ++k)
    v.push_back(t.footnotes(k).txt.value_or(""));
  return v;
}

// Counts whole-text matches, not substrings, so a message with anything added to it is not
// counted. This lets a test show that a warning was given once and not once per offending
// structure.
i8b count_messages(const error_handler &eh, const std::string &text) {
  i8b n = 0;
  for (i8b k = 1; k <= eh.message_count; ++k)
    n += eh.msg(k).message == text ? 1 : 0;
  return n;
}

// Returns W = 0.01 (A A' + 0.5 I) as a packed lower triangle. A A' has no negative eigenvalue, so
// those of W are at least 0.005 and each variance on its diagonal is positive, which the square
// roots for the standard errors rely on.
std::vector<wp> random_spd(std::mt19937 &rng, i8b n) {
  test::dense a = test::random_matrix(rng, n, false);
  test::dense w(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j) {
      // The 0.5 on the diagonal keeps W positive definite even if the random A is singular or
      // close to it.
      wp s = i == j ? 0.5 : 0.0;
      for (i8b k = 1; k <= n; ++k)
        s += test::at(a, n, i, k) * test::at(a, n, j, k);
      test::at(w, n, i, j) = s * 0.01;
    }
  return test::pack_lower(w, n);
}

// Follows one ratio and one scale from fit to tables. The ratio 0.5 becomes the component 0.5 * 2
// = 1, and the same change of variables is applied to the matrix, so the standard errors in
// TABLE_VARCOMP and the diagonal of TABLE_VARVAR have to agree.
TEST(VarcompTable, OneWayFitThroughTheApiStyle) {
  error_handler eh;
  output_table_store otst;
  varcomp_fixture f = test::one_way();
  const chunk_result r = run_chunk(eh, test::api_symbols(), otst, f);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  // The gamma flag is set here because the single scale is estimated; ColumnSets shows it cleared
  // once the scale is fixed.
  EXPECT_TRUE(r.gamma);
  EXPECT_DOUBLE_EQ(r.scale, 2.0);
  EXPECT_DOUBLE_EQ(r.sqrt_scale, std::sqrt(2.0));

  const output_table &t = table(otst, "TABLE_VARCOMP");
  EXPECT_EQ(tags(t), (std::vector<std::string>{"LABEL", "GAMMA", "SIGMA", "SE", "ZRATIO", "PCH", "BOUND"}));
  EXPECT_EQ(strings(t, "LABEL"), (std::vector<std::string>{"gen!IDV_V", "Residual!SCA_V"}));
  EXPECT_EQ(strings(t, "BOUND"), (std::vector<std::string>{"P", "P"}));
  // gen: the ratio 0.5 times s = 2; its variance c^2 G(e,e) + 2bc G(e,f) + b^2 G(f,f) with b = 2, c = 0.5
  const std::vector<wp> sigma = reals(t, "SIGMA"), se = reals(t, "SE"), z = reals(t, "ZRATIO");
  EXPECT_DOUBLE_EQ(sigma[0], 1.0);
  EXPECT_DOUBLE_EQ(sigma[1], 2.0);
  // The sum is 0.0225 + 0.02 + 0.16 = 0.2025, so the standard error is 0.45 and the Z ratio 1 /
  // 0.45, about 2.22.
  EXPECT_NEAR(se[0], std::sqrt(0.25 * 0.09 + 2.0 * 0.01 + 4.0 * 0.04), 1e-14);
  EXPECT_NEAR(se[1], 0.3, 1e-14);
  EXPECT_NEAR(z[0], sigma[0] / se[0], 1e-13);
  EXPECT_NEAR(z[1], sigma[1] / se[1], 1e-13);

  const output_table &v = table(otst, "TABLE_VARVAR");
  EXPECT_EQ(v.type, ott_type_packed_sym_mtx);
  ASSERT_EQ(v.ntitles, 1);
  EXPECT_EQ(v.titles(1).txt.value_or(""), "Variance of Variance components 2");
  const std::vector<wp> vals = reals(v, "VALUES");
  // Order 2 packs into three values, in the order (1,1), (2,1), (2,2). The size must be asserted
  // before the values are indexed.
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_NEAR(vals[0], 0.2025, 1e-15);
  // The scale maps to itself, so the covariance is b G(e,f) + c G(e,e) = 0.02 + 0.045 = 0.065.
  EXPECT_NEAR(vals[1], 2.0 * 0.01 + 0.5 * 0.09, 1e-15);
  EXPECT_NEAR(vals[2], 0.09, 1e-15);
  EXPECT_EQ(v.cinfo.column(1).name.value_or(""), "SED(PV)");
}

// A variance ratio (gen), the scale, a correlation and a loading of one structure.
varcomp_fixture mixed(std::mt19937 &rng) {
  varcomp_fixture f({"mu", "gen", "units", "site", "corh(site)"}, 5);
  // The first term has no variance parameter, so parameter numbers start at 2 while matrix rows
  // start at 1: parameter k sits in row k - 1, given as the last argument of param().
  f.term(0, 1, 1);
  f.term(2, 2, 12);
  // The third argument is the type that decides the scaling: 2 for a ratio, 1 for the scale, 3 for
  // a correlation and 6 for a loading.
  f.param(2, 0.5, 2, 1, 1);
  f.param(3, 1.0, 1, 1, 2);
  f.param(4, 0.4, 3, 1, 3);
  f.param(5, 0.8, 6, 1, 4);
  f.sections({{100, 3}}, 1);
  f.structure(100, 0, 0, 0);
  // Order 2 with two parameters of model 5, starting at parameter 4. Name 5 labels the structure
  // and name 4 its levels, which gives corh(site)!site_1 and corh(site)!site_2.
  f.structure(2, 2, 5, 4, 5, 4);
  f.matrix(random_spd(rng, 4), 4);
  f.sigma2 = 2.5;
  return f;
}

// Checks the whole transformed matrix, not just its diagonal, by computing J W J' densely and
// comparing it with the packed TABLE_VARVAR. The four parameters cover each kind of scaling in the
// report: by s, none, and by the square root of s.
TEST(VarcompTable, DeltaMethodIsTheJacobianProduct) {
  std::mt19937 rng(17);
  varcomp_fixture f = mixed(rng);
  // The copy is taken before the run, so the expected values stay independent of anything the run
  // does to AIINV.
  const std::vector<wp> w = std::vector<wp>(f.AIINV.begin(), f.AIINV.end());
  const i8b n = 4;
  const wp s = f.sigma2, rs = std::sqrt(s);

  // J: the identity but for the ratio's row (b = s, c = x at the scale) and the loading's
  // (b = sqrt s, c = x / (2 sqrt s)); the correlation's row is left alone.
  test::dense j(static_cast<std::size_t>(n * n), 0.0);
  for (i8b i = 1; i <= n; ++i)
    test::at(j, n, i, i) = 1.0;
  test::at(j, n, 1, 1) = s;
  test::at(j, n, 1, 2) = 0.5;
  test::at(j, n, 4, 4) = rs;
  // Derivative of x sqrt(s) with respect to s: 0.4 / 1.5811, about 0.253. Leaving it out would
  // lose the part of the loading's variance that comes from the uncertainty of the scale.
  test::at(j, n, 4, 2) = 0.5 * 0.8 / rs;
  const test::dense jw = test::multiply(j, test::unpack(w, n), n);
  test::dense jwj(static_cast<std::size_t>(n * n));
  const blas_int m = static_cast<blas_int>(n);
  const double one = 1.0, zero = 0.0;
  // The second "T" forms (J W) J' without building J' first. The two trailing ones are the hidden
  // lengths that Fortran expects for the two character arguments.
  dgemm_("N", "T", &m, &m, &m, &one, jw.data(), &m, j.data(), &m, &zero, jwj.data(), &m, 1, 1);
  const std::vector<wp> expected = test::pack_lower(jwj, n);

  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(), otst, f);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  const std::vector<wp> got = reals(table(otst, "TABLE_VARVAR"), "VALUES");
  EXPECT_LT(test::max_abs_diff(got, expected), 1e-13);
  EXPECT_DOUBLE_EQ(got[5], w[5]); // the correlation's own variance

  const output_table &t = table(otst, "TABLE_VARCOMP");
  const std::vector<wp> sigma = reals(t, "SIGMA"), se = reals(t, "SE"), z = reals(t, "ZRATIO");
  // Worked out: 1.25, 2.5, 0.4 and 0.8 * 1.5811 = 1.2649. The loading is scaled by sqrt(s) because
  // products of two loadings are on the scale of a variance.
  const std::vector<wp> want_sigma = {0.5 * s, s, 0.4, 0.8 * rs};
  ASSERT_EQ(sigma.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    // Zero-based place of diagonal element k + 1 in the packed triangle: 0, 2, 5 and 9 for the
    // four rows.
    const auto d = static_cast<std::size_t>((k + 1) * (k + 2) / 2 - 1);
    EXPECT_NEAR(sigma[k], want_sigma[k], 1e-14) << k;
    EXPECT_NEAR(se[k], std::sqrt(expected[d]), 1e-13) << k;
    EXPECT_NEAR(z[k], sigma[k] / se[k], 1e-12) << k;
  }
}

// Label mode and table mode must name the parameters alike, otherwise labels fetched on their own
// would not match the rows of the printed table.
TEST(VarcompTable, LabelModeGivesTheTableLabels) {
  std::mt19937 rng(3);
  for (int fit = 0; fit < 2; ++fit) {
    varcomp_fixture f = fit == 0 ? test::one_way() : mixed(rng);
    const communication c = test::api_symbols();
    error_handler eh;
    string_array labels;
    // The false selects label mode, which needs no table, so the table argument is null and the
    // string array receives the names.
    varcomp_table_guts(eh, c, false, f.state(), nullptr, &labels);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    // Label mode gives one element per parameter, including the first, while the table skips that
    // one. Hence the table is one shorter and parameter k is found at zero-based row k - 2.
    ASSERT_EQ(labels.sat_size(), f.GAMMAS.size());
    EXPECT_FALSE(labels.elements(1).text.has_value()); // mu has no variance parameter

    output_table_store otst;
    run_chunk(eh, c, otst, f);
    const std::vector<std::string> rows = strings(table(otst, "TABLE_VARCOMP"), "LABEL");
    ASSERT_EQ(static_cast<i8b>(rows.size()), f.GAMMAS.size() - 1);
    for (i8b k = 2; k <= f.GAMMAS.size(); ++k)
      EXPECT_EQ(labels.elements(k).text.value_or("?"), rows[static_cast<std::size_t>(k - 2)]);
  }
}

// The ending of each label follows the parameter type: V for the ratio and the scale, R for the
// correlation of type 3, L for the loading of type 6. The level number counts the position within
// the structure, so parameters 4 and 5 get site_1 and site_2.
TEST(VarcompTable, StructureLabelsWithLevels) {
  std::mt19937 rng(5);
  varcomp_fixture f = mixed(rng);
  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(), otst, f);
  EXPECT_EQ(strings(table(otst, "TABLE_VARCOMP"), "LABEL"),
            (std::vector<std::string>{"gen!IDV_V", "Residual!SCA_V", "corh(site)!site_1!COR_R",
                                      "corh(site)!site_2!COR_L"}));
}

// Every row's place in its structure: a CORUH structure (one correlation, a variance per level), an
// XFA structure of two traits and one factor, a uniform correlation with one variance (not CORUH) and
// an unstructured one; the term and the scale rows have none.
TEST(VarcompTable, RowsRecordTheirPlaceInTheirStructure) {
  std::mt19937 rng(11);
  varcomp_fixture f =
      test::one_way({"site", "corh(site)", "env", "xfa(env,1)", "trait", "corv(trait)", "us(trait)"}, 16);
  // Types of parameters 4 to 16, in the order of the structures below: four for corh, four for
  // xfa, two for corv and three for us.
  const i8b types[] = {3, 2, 2, 2, 2, 2, 6, 6, 3, 2, 2, 2, 2};
  for (i8b k = 4; k <= 16; ++k)
    f.param(k, 0.1 * static_cast<wp>(k), types[k - 4], 1, k - 1);
  // The structures follow each other without gaps: they start at parameters 4, 8, 12 and 14, and 4
  // + 4 + 2 + 3 parameters reach exactly to 16. A gap would trigger the misreporting warning, and
  // a start that is too low an internal error.
  f.structure(3, 4, 5, 4, 5, 4);        // corh: order 3, the correlation then three variances
  f.structure(3, 4, 15, 8, 7, 6, 0, 1); // xfa: order t + K = 3 with K = 1 (row 6)
  // This one shares model 5 and order 3 with corh. What sets it apart is the count: 1 + 3
  // parameters there, 1 + 1 here, so the model number alone must not decide the role.
  f.structure(3, 2, 5, 12, 9, 8);       // corv: order 3, one correlation and one variance
  f.structure(2, 3, 9, 14, 10, 8);      // us: order 2
  f.matrix(random_spd(rng, 15), 15);

  using role = varcomp_parameter_place::role;
  // One entry per table row, row r standing for parameter r + 1. For xfa, order 3 with one factor
  // leaves two traits, so there are two specific variances and then the loadings of factor 1 on
  // traits 1 and 2.
  const std::vector<varcomp_parameter_place> want = {
      {},
      {},
      {.what = role::coruh_correlation, .k = 1},
      {.what = role::coruh_variance, .k = 1},
      {.what = role::coruh_variance, .k = 2},
      {.what = role::coruh_variance, .k = 3},
      {.what = role::xfa_specific, .t = 1},
      {.what = role::xfa_specific, .t = 2},
      {.what = role::xfa_loading, .k = 1, .t = 1},
      {.what = role::xfa_loading, .k = 1, .t = 2},
      {},
      {},
      {},
      {},
      {},
  };
  std::vector<varcomp_parameter_place> places = {{.what = role::xfa_loading, .k = 9, .t = 9}}; // cleared
  error_handler eh;
  output_table_store otst;
  chunk_result r;
  varcomp_fit_results res = f.results();
  // The places are requested through the results, which run_chunk builds for itself, so this test
  // has to call chunk_of_aidrpt directly.
  res.places = &places;
  chunk_of_aidrpt(eh, test::api_symbols(), otst, f.state(), res, r.scale, r.sqrt_scale, r.gamma, r.changes);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  // The places are parallel to the table rows; both sizes are asserted before the loop indexes
  // them together.
  ASSERT_EQ(strings(table(otst, "TABLE_VARCOMP"), "LABEL").size(), want.size());
  ASSERT_EQ(places.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_TRUE(places[k] == want[k]) << "row " << k + 1;
}

// Stand-alone-like rows: a residual of two structures opens with its group line; a structure whose
// names come from a term with no variance of its own gets that term's name over its front.
TEST(VarcompTable, StandAloneLikeGroupLineAndFront) {
  varcomp_fixture f({"mu", "at(Site,1):gen", "units", "Row", "Col", "ar1(Row):ar1(Col)"}, 6);
  f.term(0, 1, 1);
  f.term(10000 + 3, 2, 12); // owns structure 3, its own variance is 0
  f.param(3, 1.0, 1, 1, 1);
  f.param(4, 0.5, 3, 1, 2);
  f.param(5, 0.6, 3, 1, 3);
  f.param(6, 0.7, 2, 1, 4);
  // One section of 100 units with scale parameter 3 and two residual structures; their orders 10
  // and 10 multiply to the 100 units.
  f.sections({{100, 3}}, 2);
  f.structure(10, 1, 1, 4, 6, 4); // ar1(Row)
  f.structure(10, 1, 1, 5, 6, 5); // ar1(Col)
  f.structure(12, 1, 0, 6);       // named from the term
  // A packed identity of order 4, enough here because the test looks at labels and not at standard
  // errors.
  f.matrix({1.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, 4);
  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(true), otst, f);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  const output_table &t = table(otst, "TABLE_VARCOMP");
  ASSERT_EQ(t.line_inserts.n_inserts, 1);
  EXPECT_EQ(t.line_inserts.inserts(1).txt, "Residual 100 effects");
  // Line number 0 puts the group line above the first row.
  EXPECT_EQ(t.line_inserts.inserts(1).lineno, 0);
  const std::vector<std::string> labels = strings(t, "LABEL");
  ASSERT_EQ(labels.size(), 4u);
  // Name and code together fill 29 characters with the code at the right end, then the size takes
  // 5 more: 8 + 15 + 6 here, 3 + 21 + 5 for Row and 14 + 10 + 5 for the term. The size is the
  // units of the section or the order of the structure.
  EXPECT_EQ(labels[0], "Residual" + std::string(15, ' ') + " SCA_V" + "  100");
  EXPECT_EQ(labels[1], "Row" + std::string(21, ' ') + " AR_R" + "   10");
  EXPECT_EQ(labels[3], "at(Site,1):gen" + std::string(10, ' ') + " ID_V" + "   12");
  // the API style of the same fit
  output_table_store api;
  // A second store keeps this table apart from the one already made, so the lookup by name cannot
  // return the stand-alone version.
  run_chunk(eh, test::api_symbols(), api, f);
  EXPECT_EQ(strings(table(api, "TABLE_VARCOMP"), "LABEL"),
            (std::vector<std::string>{"Residual!SCA_V", "Residual!Row!AR_R", "Residual!Col!AR_R",
                                      "Residual!Site_1:gen!ID_V"}));
}

// A term owning structures whose own parameter is missing: in label mode its structures take its
// name as for a zero; in table mode it has a row of its own.
TEST(VarcompTable, MissingTermParameterByMode) {
  varcomp_fixture f({"mu", "gen", "units"}, 4);
  f.term(0, 1, 1);
  f.term(10000 + 2, 2, 12);
  f.param(2, missing_value, 2, 1, 1);
  f.param(3, 1.0, 1, 1, 2);
  f.param(4, 0.7, 2, 1, 3);
  f.sections({{100, 3}}, 1);
  f.structure(100, 0, 0, 0);
  f.structure(12, 1, 0, 4);
  f.matrix({1.0, 0.0, 1.0, 0.0, 0.0, 1.0}, 3);
  const communication c = test::api_symbols();
  error_handler eh;
  string_array labels;
  // In label mode the missing parameter gets no label of its own, and its name goes to the
  // structure it owns, parameter 4.
  varcomp_table_guts(eh, c, false, f.state(), nullptr, &labels);
  EXPECT_FALSE(labels.elements(2).text.has_value());
  EXPECT_EQ(labels.elements(4).text.value_or("?"), "Residual!gen!ID_V");

  output_table t;
  // Sized for all four parameters; the call brings nrows down to the rows it fills, which is why
  // reading LABEL below gives three. The columns must exist beforehand, since varcomp_table_guts
  // is handed a ready table.
  t.ott_setup(eh, "TABLE_VARCOMP", {.nrows = 4});
  // Column type 3 holds strings, 2 reals and 1 integers, matching how the helpers read LABEL,
  // SIGMA and PCH.
  t.ott_add_column(eh, 3, "LABEL");
  for (const char *tag : {"GAMMA", "SIGMA", "SE", "ZRATIO"})
    t.ott_add_column(eh, 2, tag);
  t.ott_add_column(eh, 1, "PCH");
  t.ott_add_column(eh, 3, "BOUND");
  varcomp_fit_results r = f.results();
  varcomp_table_io io{
      .table = &t, .GAMMA0 = r.GAMMA0, .AIINV = r.AIINV, .NAI = r.NAI, .AIMAP = r.AIMAP, .gamma_param = true};
  varcomp_table_guts(eh, c, true, f.state(), &io, nullptr);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  // Here gen has taken row 1 itself, so the last row carries no term name: Residual!ID_V, against
  // Residual!gen!ID_V in label mode.
  EXPECT_EQ(strings(t, "LABEL"), (std::vector<std::string>{"gen!IDV_V", "Residual!SCA_V", "Residual!ID_V"}));
  EXPECT_EQ(io.order, 3);
}

// Two residual sections: no gamma parameterisation, each scale named and counted by its section; a
// further scale parameter after the structures is reported as a remaining one.
TEST(VarcompTable, SectionsNameTheirScales) {
  varcomp_fixture f({"mu", "gen", "units"}, 5);
  f.term(0, 1, 1);
  f.term(2, 2, 12);
  f.param(2, 0.5, 1, 1, 1);
  f.param(3, 2.0, 1, 1, 2);
  f.param(4, 3.0, 1, 1, 3);
  f.param(5, 4.0, 1, 1, 4);
  f.nscale = 2;
  // Section 1 has 60 units and scale parameter 3, section 2 has 40 units and scale parameter 4.
  // Parameter 5 belongs to neither section nor to a structure, so it comes out last, as the
  // remaining one.
  f.sections({{60, 3}, {40, 4}}, 1);
  f.structure(60, 0, 0, 0);
  f.structure(40, 0, 0, 0);
  f.matrix({1.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, 4);
  const communication c = test::api_symbols();
  error_handler eh;
  output_table_store otst;
  const chunk_result r = run_chunk(eh, c, otst, f);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  // With two scales there is no single one to multiply by, so the returned scale is 1 and the
  // SIGMA column repeats the parameters: gen stays 0.5.
  EXPECT_FALSE(r.gamma);
  EXPECT_EQ(r.scale, 1.0);
  const output_table &t = table(otst, "TABLE_VARCOMP");
  EXPECT_EQ(strings(t, "LABEL"), (std::vector<std::string>{"gen!IDV_V", "Residual_1!SCA_V",
                                                           "Residual_2!SCA_V", "Residual_2!Residual!SCA_V"}));
  EXPECT_EQ(reals(t, "SIGMA"), (std::vector<wp>{0.5, 2.0, 3.0, 4.0}));

  string_array labels;
  varcomp_table_guts(eh, c, false, f.state(), nullptr, &labels);
  for (i8b k = 2; k <= 5; ++k)
    EXPECT_EQ(labels.elements(k).text.value_or("?"), strings(t, "LABEL")[static_cast<std::size_t>(k - 2)]);
}

// The column set depends on three switches: the style, whether the scale is estimated, and whether
// there are RBG samples. Without the gamma parameterisation the API style drops GAMMA, while the
// stand-alone style keeps it under the heading Sigma and drops SE.
TEST(VarcompTable, ColumnSets) {
  struct case_t {
    bool sa_like, fixed_scale;
    i8b rbg;
    std::vector<std::string> tags;
    const char *gamma_header;
    wp scale;
  };
  const std::vector<case_t> cases = {
      {false, false, 0, {"LABEL", "GAMMA", "SIGMA", "SE", "ZRATIO", "PCH", "BOUND"}, "Gamma", 2.0},
      {false, true, 0, {"LABEL", "SIGMA", "SE", "ZRATIO", "PCH", "BOUND"}, nullptr, 1.0},
      {true, true, 0, {"LABEL", "GAMMA", "SIGMA", "ZRATIO", "PCH", "BOUND"}, "Sigma", 1.0},
      {false, false, 3, {"LABEL", "GAMMA", "SIGMA"}, "Gamma", 2.0},
  };
  for (const case_t &k : cases) {
    varcomp_fixture f = test::one_way();
    // Code 4 on parameter 3 fixes the scale, which clears the gamma flag and sets the returned
    // scale to 1.
    if (k.fixed_scale)
      f.GCON(3) = 4;
    f.GCON(2) = 5; // a legend code, shown only without RBG samples
    error_handler eh;
    output_table_store otst;
    const chunk_result r = run_chunk(eh, test::api_symbols(k.sa_like), otst, f, k.rbg);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    EXPECT_EQ(r.gamma, !k.fixed_scale);
    EXPECT_DOUBLE_EQ(r.scale, k.scale);
    const output_table &t = table(otst, "TABLE_VARCOMP");
    EXPECT_EQ(tags(t), k.tags);
    // A null header marks the case without a GAMMA column, where column 2 is SIGMA and its name is
    // not compared.
    if (k.gamma_header) {
      EXPECT_EQ(t.cinfo.column(2).name.value_or(""), k.gamma_header);
    }
    const std::vector<std::string> notes = footnotes(t);
    ASSERT_FALSE(notes.empty());
    // With RBG samples the two notes on averages replace the seven legend lines, even though gen
    // carries a code that would bring the legend out.
    if (k.rbg > 0) {
      EXPECT_EQ(notes,
                (std::vector<std::string>{
                    "The components reported above are the RBG averages",
                    "Any following Wald F statistics pertain to the last RBG sample and do not accurately "
                    "reflect significance"}));
      EXPECT_EQ(t.footnotes(1).type, 2);
      EXPECT_EQ(t.footnotes(2).type, 4);
    } else {
      EXPECT_EQ(notes.size(), 7u);
      EXPECT_EQ(notes[0], "code B - fixed at a boundary             F - fixed by user");
      EXPECT_EQ(notes[2], "     C - Constrained by user             U - unbounded ");
    }
  }
}

// A singular term adds a footnote after the seven legend lines, so it is number 8, and it names
// the term concerned.
TEST(VarcompTable, SingularTermFollowsTheLegend) {
  varcomp_fixture f = test::one_way();
  f.GCON(2) = 6;
  f.term_sizes(2) = 100; // as many effects as data units
  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(), otst, f);
  const output_table &t = table(otst, "TABLE_VARCOMP");
  EXPECT_EQ(strings(t, "BOUND")[0], "S");
  EXPECT_EQ(reals(t, "SE")[0], 0.0); // singular: no standard error
  const std::vector<std::string> notes = footnotes(t);
  ASSERT_EQ(notes.size(), 8u);
  EXPECT_EQ(notes[7], "the first singularity may have occurred because gen is confounded with the residual");
  EXPECT_EQ(t.footnotes(8).type, 1);
}

// Covers the two additions to a row: the group number, stored negative and shown as 12 after the
// bound code, and the percentage change since the previous values.
TEST(VarcompTable, GroupNumberAndChangeCount) {
  varcomp_fixture f = test::one_way();
  f.GGROUP(2) = -12;
  f.GAMMA0(2) = 0.4;   // (0.5 - 0.4) / sd 0.45 times s = 2: 44 %
  f.GAMMA0(3) = 1.001; // a change that truncates to 0
  error_handler eh;
  output_table_store otst;
  const chunk_result r = run_chunk(eh, test::api_symbols(), otst, f);
  const output_table &t = table(otst, "TABLE_VARCOMP");
  EXPECT_EQ(strings(t, "BOUND"), (std::vector<std::string>{"P 12", "P"}));
  const i8b pch = t.cinfo.column(t.cinfo.cit_find_column("PCH")).pos;
  EXPECT_EQ(t.integer_col(pch, 1), 44);
  // The count uses the truncated percentages, so the scale's tiny change is left out and gen alone
  // is counted.
  EXPECT_EQ(r.changes, 1);
}

TEST(VarcompTable, UnboundTermParameter) {
  varcomp_fixture f = test::one_way();
  f.AIMAP(1, 2) = 0; // gen is not in the matrix
  // With gen out of the matrix the scale moves up to row 1, so the map and the order of the matrix
  // have to change together.
  f.AIMAP(1, 3) = 1;
  f.matrix({0.09}, 1);
  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(), otst, f);
  const output_table &t = table(otst, "TABLE_VARCOMP");
  EXPECT_EQ(strings(t, "BOUND")[0], "B");
  EXPECT_EQ(reals(t, "SIGMA")[0], 0.0);
  EXPECT_EQ(reals(t, "SE")[0], 0.0);
  // The estimate and its standard error are both 0, and the ratio is reported as 0 instead of the
  // NaN that 0 / 0 would give.
  EXPECT_EQ(reals(t, "ZRATIO")[0], 0.0);
  EXPECT_EQ(footnotes(t).size(), 7u); // the legend
}

// A fixed scale; gen; an FA structure (model 10) with two zero parameters; an XFA structure with one.
TEST(VarcompTable, MarkedParametersLeaveTheMatrixFromTheHighestDown) {
  std::mt19937 rng(11);
  varcomp_fixture f({"mu", "gen", "units", "site", "fa(site,1):gen", "xfa(site,1):gen"}, 9);
  f.term(0, 1, 1);
  f.term(2, 2, 12);
  f.param(2, 0.5, 1, 1, 1);
  f.param(3, 2.0, 1, 4, 2);
  f.param(4, 0.3, 1, 1);
  f.param(5, 0.0, 1, 1); // zero specific variance: marked
  f.param(6, 0.7, 6, 1);
  f.param(7, 0.0, 6, 1); // zero loading: marked
  f.param(8, 0.0, 1, 1); // XFA zero: reported
  f.param(9, 0.6, 6, 1);
  f.sections({{100, 3}}, 1);
  f.structure(100, 0, 0, 0);
  // Model 10 takes parameters 4 to 7: two specific variances, then two loadings. Zeros in it leave
  // the table, while a zero in the model 15 structure below keeps its row.
  f.structure(2, 4, 10, 4, 5, 4);
  f.structure(3, 2, 15, 8, 6, 4, 0, 1);
  const i8b n = 8;
  f.matrix(random_spd(rng, n), n);
  // Unpacked before the run, so the expected submatrix comes from the full matrix of order 8.
  const test::dense full = test::unpack(std::vector<wp>(f.AIINV.begin(), f.AIINV.end()), n);

  error_handler eh;
  output_table_store otst;
  const chunk_result r = run_chunk(eh, test::api_symbols(), otst, f);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_FALSE(r.gamma);
  const output_table &t = table(otst, "TABLE_VARCOMP");
  EXPECT_EQ(t.nrows, 6);
  const std::vector<wp> sigma = reals(t, "SIGMA");
  // The fixed scale switches off the gamma parameterisation, so values appear unscaled and can be
  // compared exactly. The 0.0 that remains is the XFA specific variance.
  EXPECT_EQ(sigma, (std::vector<wp>{0.5, 2.0, 0.3, 0.7, 0.0, 0.6}));

  const output_table &v = table(otst, "TABLE_VARVAR");
  EXPECT_EQ(v.titles(1).txt.value_or(""), "Variance of Variance components 6");
  // Parameters 5 and 7 sit in rows 4 and 6. Removing row 6 first leaves row 4 where it is;
  // removing row 4 first would move the other to row 5, and the wrong row would go.
  const std::vector<wp> want = test::pack_lower(test::submatrix(full, n, {1, 2, 3, 5, 7, 8}), 6);
  EXPECT_EQ(reals(v, "VALUES"), want);
}

// Two structures each skip a parameter, yet the warning and its continuation appear once each. The
// skipped parameters get no row, which leaves 2, 3, 5 and 7, but they stay in the matrix, so its
// order is still 6.
TEST(VarcompTable, JumpWarnsOnceWithItsContinuation) {
  varcomp_fixture f({"mu", "gen", "units", "site"}, 7);
  f.term(0, 1, 1);
  f.term(2, 2, 12);
  for (i8b k = 2; k <= 7; ++k)
    f.param(k, 0.1 * static_cast<wp>(k), 2, 1);
  f.AIMAP(1, 2) = 1;
  f.AIMAP(1, 3) = 2;
  f.sections({{100, 3}}, 1);
  f.structure(100, 0, 0, 0);
  f.structure(5, 1, 0, 5, 4); // parameter 4 is jumped over
  f.structure(5, 1, 0, 7, 4); // and parameter 6
  std::mt19937 rng(2);
  f.matrix(random_spd(rng, 6), 6);
  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(), otst, f);
  ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
  EXPECT_EQ(count_messages(eh, "components for site may be misreported"), 1);
  EXPECT_EQ(count_messages(eh, "because the model term was not specified correctly."), 1);
  EXPECT_EQ(table(otst, "TABLE_VARCOMP").nrows, 4);
  EXPECT_EQ(table(otst, "TABLE_VARVAR").titles(1).txt.value_or(""), "Variance of Variance components 6");
}

// Parameters are walked in increasing order, and after gen the next one expected is 3. A structure
// that starts at 2 breaks that order, and the run ends with a message that gives both numbers.
TEST(VarcompTable, StructureOutOfOrderIsAnInternalError) {
  varcomp_fixture f({"mu", "gen", "units"}, 4);
  f.term(0, 1, 1);
  f.term(2, 2, 12);
  f.param(2, 0.5, 2, 1, 1);
  f.param(3, 1.0, 1, 1, 2);
  f.param(4, 0.3, 3, 1, 3);
  f.sections({{100, 3}}, 1);
  f.structure(100, 1, 1, 2); // its parameter lies before the scale
  f.matrix({1.0, 0.0, 1.0, 0.0, 0.0, 1.0}, 3);
  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(), otst, f);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.eht_last_message().find("was expecting struc(4,i)+ii-1 = lk, struc(4,i)+ii-1 = 2, lk = 3") !=
                std::string::npos,
            true)
      << eh.eht_last_message();
}

// The fit has three names, so name 9 cannot be resolved; the run must end with an internal error
// instead of reading past the names.
TEST(VarcompTable, InconsistentFitStateIsRefused) {
  varcomp_fixture f = test::one_way();
  f.term_name(2) = 9; // no such name
  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(), otst, f);
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_etype, ehs_internal);
}

TEST(VarcompTable, ReportAndListingFiles) {
  for (const i8b listing : {1, 2}) {
    // Units 7 and 10 are captured before the run, and the captures end with each pass, so the next
    // pass and the check after the loop start from empty units.
    test_support::captured_unit report(7), vvp(10);
    varcomp_fixture f = test::one_way();
    error_handler eh;
    output_table_store otst;
    run_chunk(eh, test::api_symbols(false, true), otst, f, 0, listing);
    ASSERT_FALSE(eh.terminate) << eh.eht_last_message();
    const std::string v = vvp.text();
    const std::string heading = "\n Model_Term" + std::string(29, ' ') + "   Gamma" + std::string(6, ' ') +
                                "Sigma   Sigma/SE   % C\n";
    // Comparing with listing == 2 tests both ways: the component table must be in unit 10 for
    // listing 2 and absent for listing 1. The variance matrix goes there in both cases, and unit 7
    // gets the component rows in both.
    EXPECT_EQ(v.find(heading) != std::string::npos, listing == 2) << v;
    EXPECT_EQ(v.find(" " + std::string(25, ' ') + "gen!IDV_V") != std::string::npos, listing == 2) << v;
    EXPECT_NE(v.find("Variance of Variance components 2"), std::string::npos) << v;
    EXPECT_NE(report.text().find("gen!IDV_V"), std::string::npos);
  }
  // Without output_to_file nothing is printed, the tables are there all the same.
  test_support::captured_unit report(7), vvp(10);
  varcomp_fixture f = test::one_way();
  error_handler eh;
  output_table_store otst;
  run_chunk(eh, test::api_symbols(), otst, f, 0, 2);
  EXPECT_EQ(vvp.text(), "");
  EXPECT_EQ(report.text(), "");
  EXPECT_GT(otst.otst_find_table("TABLE_VARVAR"), 0);
}

} // namespace
} // namespace varcomp_table_test
} // namespace ondrel
