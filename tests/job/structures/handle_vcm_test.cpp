/*
 * Checks how handle_vcm turns the rows of a constraint matrix X, given in a JSON job, into ties
 * between variance parameters. Simple columns become scaled ties in GAMLINK and GMCON; the rest
 * stays as a block, marked by negative links, with X and its least-squares projection stored in
 * GMCON behind the tie coefficients. Start values in GAMMAS are refitted to agree with the
 * constraints. The fixture's run() sets up all arrays anew for each job, and later tests compare
 * the projection with LAPACK, look at the printed block and pass the vectors on to the parameter
 * update.
 */
#include "job/structures/handle_vcm.hpp"

#include "../../engine/iteration/update_fixture.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/driver/job_stages.hpp"
#include "job/job_state.hpp"
#include "job/output_files.hpp"
#include "job/stages/structure_stages.hpp"
#include "job/structures/handle_vcm_ib.hpp"
#include "structures_testing.hpp"

#include <cmath>
#include <limits>

// The last argument is the length of the character argument trans, which Fortran compilers pass by
// value behind the others; the call below gives 1 for "N".
extern "C" void dgels_(const char *trans, const int *m, const int *n, const int *nrhs, double *a,
                       const int *lda, double *b, const int *ldb, double *work, const int *lwork, int *info,
                       std::size_t);

namespace ondrel {
namespace handle_vcm_test {
namespace {

using structures_testing::range;

constexpr i8b ngamma = 9;
// Parameter 4 is missing and parameter 9 is zero; the table of bad entries relies on both being
// refused as members of a constraint.
const std::vector<wp> start = {0.5, 1.0, 2.0, missing_value, 4.0, 5.0, 7.0, 8.0, 0.0};

struct vcm : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  farray1<wp> GMCON;
  farray1<i8b> GAMLINK;
  farray1<wp> GAMMAS;
  string_array labels;

  // Parameters 1..9 labelled P1..P9; parameter 1 tied to itself; entries may name 2..9.
  void run(const std::string &job, i8b n = ngamma, std::vector<wp> values = start) {
    json_tree root = md_testing::parse(json, job);
    // Made shorter than n on purpose: the tests read links up to parameter 9, so the handler has
    // to lengthen the vector and keep the tie of parameter 1.
    GAMLINK.allocate(1, 4, 0);
    GAMLINK(1) = 1;
    GAMMAS.allocate(1, n);
    values.resize(static_cast<std::size_t>(n), 1.0);
    std::copy(values.begin(), values.end(), GAMMAS.data());
    labels.sat_resize(eh, n);
    for (i8b i = 1; i <= n; ++i)
      labels.elements(i).text = "P" + std::to_string(i);
    GMCON.allocate(1, 2, 7.0); // released first
    handle_vcm(eh, ct, json, root.get(), GMCON, GAMLINK, n, GAMMAS, 2, labels);
  }
  std::vector<wp> block() const { return range(GMCON, ngamma + 1, GMCON.ubound()); }
};

TEST_F(vcm, without_entries_the_constraint_vector_marks_the_tied_parameters) {
  // In the third job the empty vcm_values still takes precedence. The entry under initial_values
  // has neither a name nor an ID and would be an error if it were read.
  for (const char *job : {R"({})", R"({"initial_values": [{"term": "a", "value": 0.5}]})",
                          R"({"vcm_values": [], "initial_values": [{"vcm": [1.0]}]})"}) {
    SCOPED_TRACE(job);
    eh = error_handler{};
    run(job, 5);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(GMCON.lbound(), 1);
    EXPECT_EQ(range(GMCON, 1, GMCON.ubound()), (std::vector<wp>{1.0, 0.0, 0.0, 0.0, 0.0}));
  }
}

// Entries -> tie vector, tie coefficients, the block record and the start values; or the message.
TEST_F(vcm, entries_give_ties_blocks_and_refitted_start_values) {
  // A NaN in B stands for an entry that is not compared, and parameters absent from values must
  // keep their start value.
  struct row {
    const char *what;
    std::string entries;
    std::vector<i8b> link;                  // GAMLINK(2..9)
    std::vector<wp> coef;                   // GMCON(2..9)
    std::vector<wp> B;                      // the block record's leading entries
    std::vector<std::pair<i8b, wp>> values; // start values that change
    i8b length = 0;                         // of GMCON
  };
  const wp nan = std::numeric_limits<wp>::quiet_NaN();
  // B(1) packs the size of what is left as 1000 * columns + rows: 2003 is two columns by three
  // rows, and 3 is three rows with no column. In the first case X = (2, -4, 1) is divided by its
  // first row to give 1, -2 and 0.5, so with parameter 5 at 4 the others become -8 and 2. In the
  // second, the column (1, 2, 0, 0) turns into a tie of 6 to 5, and the square block left for 7
  // and 8 fits their values exactly, so these do not change.
  const row rows[] = {
      {"one column: scaled ties to the first row, in the ratios of X; vcm_values before initial_values",
       R"("vcm_values": [{"term_id": 5, "vcm": [2]}, {"term_id": 6, "vcm": [-4]}, {"term_id": 7, "vcm": [1]}],
          "initial_values": [{"term_id": 3, "vcm": [1]}])",
       {0, 0, 0, 5, 5, 5, 0, 0},
       {0, 0, 0, 1.0, -2.0, 0.5, 0, 0},
       {3},
       {{6, -8.0}, {7, 2.0}},
       ngamma + 8},
      {"a one-value column of two rows becomes a tie, the rest of X stays; among initial values",
       R"("initial_values": [{"term": "P2", "value": 1.5}, {"term_id": 5, "vcm": [1, 0, 0]},
          {"term_id": 6, "vcm": [2, 0, 0]}, {"term_id": 7, "vcm": [0, 1, 1]}, {"term_id": 8, "vcm": [0, 1, -1]}])",
       {0, 0, 0, 5, 5, -7, -7, 0},
       {0, 0, 0, 1.0, 2.0, 0, 0, 0},
       {2002, 1, 1, 1, -1, 0.5, 0.5, 0.5, -0.5, -88.88},
       {{6, 8.0}},
       ngamma + 26},
      {"a one-value column of one row leaves the block; term_id names the row before term",
       R"("vcm_values": [{"term_id": 5, "term": "P9", "vcm": [3, 0, 0]}, {"term": "P6", "vcm": [0, 1, 1]},
          {"term_id": 7, "vcm": [0, 1, -1]}])",
       {0, 0, 0, 0, -6, -6, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {2002, 1, 1, 1, -1},
       {},
       ngamma + 20},
      {"rows sorted by parameter; no column qualifies; the start values become the straight-line fit",
       R"("vcm_values": [{"term_id": 7, "vcm": [1, 2]}, {"term_id": 5, "vcm": [1, 0]}, {"term_id": 6, "vcm": [1, 1]}])",
       {0, 0, 0, -5, -5, -5, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {2003, 1, 0, 1, 1, 1, 2},
       {{5, 23.0 / 6}, {6, 16.0 / 3}, {7, 41.0 / 6}},
       ngamma + 14},
      {"a row of zeros stays in the block and refits to zero",
       R"("vcm_values": [{"term_id": 5, "vcm": [1, 1]}, {"term_id": 6, "vcm": [1, -1]}, {"term_id": 7, "vcm": [0, 0]}])",
       {0, 0, 0, -5, -5, -5, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {2003, 1, 1, 1, -1, 0, 0},
       {{7, 0.0}},
       ngamma + 14},
      {"a row of zeros when no column is left: a tie of coefficient 0",
       R"("vcm_values": [{"term_id": 5, "vcm": [1, 0]}, {"term_id": 6, "vcm": [0, 1]}, {"term_id": 7, "vcm": [0, 0]}])",
       {0, 0, 0, 0, 0, 5, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {3, nan},
       {{7, 0.0}},
       ngamma + 14},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    eh = error_handler{};
    run("{" + r.entries + "}");
    ASSERT_EQ(eh.message_count, 0) << eh.msg(1).message;
    // The length goes by the X supplied, not by what is left of it: 2 * R * C + 2 places behind
    // the coefficients, so four rows of three columns take 26 even when the block shrinks to two
    // by two.
    ASSERT_EQ(GMCON.size(), r.length);
    EXPECT_EQ(range(GAMLINK, 2, 9), r.link);
    EXPECT_EQ(range(GMCON, 2, 9), r.coef);
    for (std::size_t k = 0; k < r.B.size(); ++k)
      if (!std::isnan(r.B[k])) {
        EXPECT_NEAR(GMCON(ngamma + 1 + static_cast<i8b>(k)), r.B[k], 1e-14) << "B(" << k + 1 << ")";
      }
    // In the straight-line case the values 4, 5 and 7 at 0, 1 and 2 have mean 16/3 and slope 3/2,
    // which gives 23/6, 16/3 and 41/6.
    std::vector<wp> expected = start;
    for (const auto &[p, v] : r.values)
      expected[static_cast<std::size_t>(p - 1)] = v;
    for (i8b p = 1; p <= ngamma; ++p)
      EXPECT_NEAR(GAMMAS(p), expected[static_cast<std::size_t>(p - 1)], 1e-13) << "parameter " << p;
  }
}

TEST_F(vcm, bad_entries_end_the_job_with_their_message) {
  struct row {
    std::string entries;
    const char *message;
    const char *continuation = nullptr;
  };
  // The rows below keep the pointer from c_str(), so this string has to outlive them.
  const std::string pd =
      "VCM Gamma Model not positive definite, the columns of the VCM matrix must be linearly "
      "independent";
  // The block is checked for gaps (5 and 7 without 6), for a parameter named twice, once by ID and
  // once by label, and for members that may not be constrained. Where an entry has both, term_id
  // decides, so the unknown name x does no harm. The last three have dependent columns: two equal
  // ones, two equal ones left beside a column that becomes a tie, and a single column of zeros.
  const row rows[] = {
      {R"({"term_id": 5, "vcm": [1]}, {"term_id": 7, "vcm": [1]})",
       "the variance parameters entered into the VCM matrix must form a contiguous block"},
      {R"({"term_id": 6, "term": "x", "vcm": [1]}, {"term": "P6", "vcm": [2]})",
       "at least two sets of VCM information has been supplied for P6"},
      {R"({"term_id": 8, "vcm": [1]}, {"term": "P9", "vcm": [1]})",
       "VCM constraint not permitted on variance parameter P9"},
      {R"({"term_id": 3, "vcm": [1]}, {"term_id": 4, "vcm": [1]})",
       "VCM constraint not permitted on variance parameter 4"},
      {R"({"term_id": 1, "vcm": [1]})",
       "invalid ID supplied for a VCM entry, value = 1, supplied values must be in the range [2, 9]"},
      {R"({"vcm": [1]})", "was expecting either a name or ID number in each of the VCM entries"},
      {R"({"term": "Q", "vcm": [1]})",
       "VCM constraint was supplied for the term Q, but it is not in the model"},
      {R"({"term": "P1", "vcm": [1]})", "VCM constraint not permitted on variance parameter P1"},
      {R"({"term_id": 5, "vcm": [1, 2]}, {"term": "P6", "vcm": [1]})",
       "the same number of values should be supplied for each of the VCM entries",
       "1 values supplied for P6, expected 2 values"},
      {R"({"term_id": 5, "vcm": [1, 1]}, {"term_id": 6, "vcm": [2, 2]}, {"term_id": 7, "vcm": [3, 3]})",
       pd.c_str()},
      {R"({"term_id": 5, "vcm": [1, 0, 0]}, {"term_id": 6, "vcm": [2, 0, 0]}, {"term_id": 7, "vcm": [0, 1, 1]})",
       pd.c_str()},
      {R"({"term_id": 5, "vcm": [0]}, {"term_id": 6, "vcm": [0]})", pd.c_str()},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.entries);
    eh = error_handler{};
    run(R"({"vcm_values": [)" + r.entries + "]}");
    EXPECT_TRUE(eh.terminate);
    ASSERT_GE(eh.message_count, 1);
    EXPECT_EQ(eh.msg(1).message, r.message);
    EXPECT_EQ(eh.msg(1).etype, ehs_error);
    if (r.message != pd) {
      EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
    }
    if (r.continuation != nullptr) {
      ASSERT_EQ(eh.message_count, 2);
      EXPECT_EQ(eh.msg(2).message, r.continuation);
      EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
    }
    EXPECT_GE(GMCON.size(), ngamma); // the vector exists after every call
  }
}

TEST_F(vcm, a_block_of_a_thousand_rows_is_refused) {
  std::string entries;
  // Parameters 2 to 1001 make 1000 rows, one too many for the packed size: two columns of 1000
  // rows would give 3000, which reads as three columns and no rows.
  for (int p = 2; p <= 1001; ++p)
    entries += (p > 2 ? ", " : "") + std::string(R"({"term_id": )") + std::to_string(p) + R"(, "vcm": [1, )" +
               std::to_string(p) + "]}";
  run(R"({"vcm_values": [)" + entries + "]}", 1001, std::vector<wp>(1001, 1.0));
  ASSERT_EQ(eh.message_count, 1) << eh.msg(1).message;
  EXPECT_EQ(eh.msg(1).message, "the VCM matrix has 1000 rows, at most 999 are supported");
  EXPECT_EQ(eh.msg(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(eh.terminate);
}

// P against (X'X)^-1 X' and the refit against X theta, both from LAPACK's least squares.
TEST(vcm_projection, matches_least_squares) {
  constexpr int R = 6, C = 3;
  std::vector<wp> X(R * C), y(R);
  std::uint64_t state = 96;
  const auto draw = [&] {
    // A fixed seed and wrapping unsigned arithmetic give the same numbers on each run. The top 53
    // bits are scaled to [0, 1) and moved up by 0.25, so X has no zero and no column can be split
    // off as a tie.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53 + 0.25;
  };
  for (wp &x : X)
    x = draw();
  for (wp &v : y)
    v = draw();
  error_handler eh;
  communication ct;
  farray1<i8b> GAMLINK;
  farray1<wp> coef, GAMMAS, B;
  GAMLINK.allocate(1, R + 1, 0);
  coef.allocate(1, R + 1, 0.0);
  GAMMAS.allocate(1, R + 1, 1.0);
  B.allocate(1, 2 * R * C + 2, 0.0);
  std::vector<i8b> rows;
  for (int r = 0; r < R; ++r) {
    rows.push_back(r + 2);
    // The caller marks the block: the negative number of its first parameter goes to every member
    // before l_aivcm is called.
    GAMLINK(r + 2) = -2;
    GAMMAS(r + 2) = y[static_cast<std::size_t>(r)];
  }
  const i8b after_x = l_aivcm(eh, ct, R, X, rows, fspan1<wp>(coef.data(), 1, R + 1), GAMLINK,
                              fspan1<wp>(GAMMAS.data(), 1, R + 1), C, fspan1<wp>(B.data(), 1, B.size()));
  ASSERT_EQ(eh.message_count, 0);
  // The result is the place of the last X value in B: the size is in B(1), X fills B(2) to B(19),
  // and the projection starts at B(20).
  EXPECT_EQ(after_x, R * C + 1);
  const i8b Cp = static_cast<i8b>(std::trunc(B(1) / 1000));
  EXPECT_EQ(Cp, C);
  EXPECT_EQ(static_cast<i8b>(B(1)) - 1000 * Cp, R);
  // Column-major copies for dgels: X (R x C) and the right-hand sides [I | y].
  std::vector<double> a(R * C), rhs(R * (R + 1), 0.0);
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c)
      a[static_cast<std::size_t>(c * R + r)] = X[static_cast<std::size_t>(r * C + c)];
    // Solving for the columns of the identity gives the projection itself. dgels leaves each
    // solution in the first C places of its right-hand side, so element (c, r) of the projection
    // is found at rhs[r * R + c], and the solution for y starts at rhs[R * R].
    rhs[static_cast<std::size_t>(r * R + r)] = 1.0;
    rhs[static_cast<std::size_t>(R * R + r)] = y[static_cast<std::size_t>(r)];
  }
  const int m = R, n = C, nrhs = R + 1, lwork = 256;
  std::vector<double> work(lwork);
  int info = 0;
  dgels_("N", &m, &n, &nrhs, a.data(), &m, rhs.data(), &m, work.data(), &lwork, &info, 1);
  ASSERT_EQ(info, 0);
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      // A tolerance of zero, because X is copied and not computed. The comparison needs the
      // original X, as dgels has overwritten a.
      EXPECT_NEAR(B(2 + r * C + c), X[static_cast<std::size_t>(r * C + c)], 0.0);
      EXPECT_NEAR(B(2 + R * C + r * C + c), rhs[static_cast<std::size_t>(r * R + c)], 1e-12);
    }
    double fit = 0.0;
    for (int c = 0; c < C; ++c)
      fit += X[static_cast<std::size_t>(r * C + c)] * rhs[static_cast<std::size_t>(R * R + c)];
    EXPECT_NEAR(GAMMAS(r + 2), fit, 1e-12);
  }
  EXPECT_EQ(B(2 * R * C + 2), -88.88);
}

// The .res lines of a block, and the same vectors without them.
TEST_F(vcm, the_block_goes_to_the_results_file_only_when_asked) {
  const std::string job =
      R"({"vcm_values": [{"term_id": 5, "vcm": [1, 0, 0]}, {"term_id": 6, "vcm": [2, 0, 0]},
      {"term_id": 7, "vcm": [0, 1, 1]}, {"term_id": 8, "vcm": [0, 1, -1]}]})";
  run(job);
  ASSERT_EQ(eh.message_count, 0);
  const std::vector<wp> gmcon = range(GMCON, 1, GMCON.ubound()), gammas = range(GAMMAS, 1, ngamma);
  ct.output_to_file = true;
  ASSERT_EQ(io_open_capture(residual_file_unit), io_ok);
  run(job);
  std::string text;
  // The text is fetched while the unit is still open; closing comes after.
  EXPECT_EQ(io_captured_text(residual_file_unit, text), io_ok);
  io_close(residual_file_unit);
  // Parameters 5 and 6 have become a tie and are absent. A row gives the parameter number, its
  // start value and its part of X; the last line is the projection.
  EXPECT_EQ(text, " Gamma Constraint model matrix 2  x 2\n"
                  "   7   7.000       1.000       1.000    \n"
                  "   8   8.000       1.000      -1.000    \n"
                  "    0.500000    0.500000    0.500000   -0.500000\n");
  EXPECT_EQ(range(GMCON, 1, GMCON.ubound()), gmcon);
  EXPECT_EQ(range(GAMMAS, 1, ngamma), gammas);
}

// The update with the set-up's tie vector and constraint vector: each step moves the reference by the
// Newton step of the folded score, and the tied members stay at -2 and 0.5 times it.
TEST_F(vcm, the_update_keeps_a_scaled_tie_and_its_reference) {
  run(R"({"vcm_values": [{"term_id": 5, "vcm": [2]}, {"term_id": 6, "vcm": [-4]}, {"term_id": 7, "vcm": [1]}]})",
      7, {0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  ASSERT_EQ(eh.message_count, 0);
  test::update_call u(7);
  for (i8b p = 1; p <= 7; ++p) {
    u.GAMMAS(p) = GAMMAS(p);
    u.GAMLINK(p) = GAMLINK(p);
  }
  u.GAMCOEF.allocate(1, GMCON.size());
  // The whole vector is copied, with the block record behind the seven coefficients.
  std::copy_n(GMCON.data(), GMCON.size(), u.GAMCOEF.data());
  u.COEFDIM1 = 7;
  const std::vector<double> c = {1.0, -2.0, 0.5}, w = {6.0, 3.0, 9.0};
  for (const i8b iter : {3, 4, 5}) {
    SCOPED_TRACE(iter);
    u.ITER = iter;
    test::dense a(49, 0.0);
    for (int i = 0; i < 7; ++i)
      a[static_cast<std::size_t>(8 * i)] = i < 4 ? 2.0 : w[static_cast<std::size_t>(i - 4)];
    a[4 * 7 + 5] = a[5 * 7 + 4] = 1.0; // between the reference and a member
    const std::vector<double> score = {0.0, 0.0, 0.0, 0.0, 0.3, -0.1, 0.2};
    u.ai(a);
    u.scores(score);
    const double before = u.GAMMAS(5);
    // Both sums fold the group onto its reference. The cross term counts twice: 2 * 1 * -2 * 1 =
    // -4, and the squares add 6 + 12 + 2.25, so cwc is 16.25. The folded score is 0.3 + 0.2 + 0.1
    // = 0.6, a step of about 0.037 in each round.
    double cu = 0.0, cwc = 2.0 * c[0] * c[1] * 1.0;
    for (std::size_t k = 0; k < 3; ++k) {
      cu += c[k] * score[4 + k];
      cwc += c[k] * c[k] * w[k];
    }
    u.run();
    ASSERT_FALSE(u.eh.terminate) << u.eh.msg(1).message;
    EXPECT_NEAR(u.GAMMAS(5), before + cu / cwc, 1e-13);
    // Compared for equality, since a member is its coefficient times the new reference and takes
    // no step of its own.
    EXPECT_EQ(u.GAMMAS(6), -2.0 * u.GAMMAS(5));
    EXPECT_EQ(u.GAMMAS(7), 0.5 * u.GAMMAS(5));
  }
}

TEST_F(vcm, the_variance_model_stage_makes_the_constraint_vector) {
  json_tree root = md_testing::parse(json, "{}");
  structure_tables st;
  st.NGAMMA = 3;
  st.GAMLINK.allocate(1, 3);
  // A tie of parameter 2 to itself, as the constraint lines leave it for a reference; without
  // entries the stage turns it into a coefficient of 1.
  st.GAMLINK(2) = 2;
  job_state job;
  job.call = {.ct = &ct, .json = &json, .root = root.get()};
  job.structures = &st;
  stage_variance_models(eh, job);
  EXPECT_EQ(range(st.GMCON, 1, st.GMCON.ubound()), (std::vector<wp>{0.0, 1.0, 0.0}));
  EXPECT_EQ(eh.message_count, 0); // no parameter files asked for
  // A job state without the structure record is refused, not dereferenced.
  eh = error_handler{};
  job.structures = nullptr;
  stage_variance_models(eh, job);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
}

} // namespace
} // namespace handle_vcm_test
} // namespace ondrel
