/*
 * Runs the variance structure driver on small models and checks references, log-determinants,
 * derivatives, messages and the fields the driver rewrites. A test fills `driver_fixture` with
 * parameters, structure columns and known matrices, and `run` turns the columns into STRUC and
 * hands the fixture's own arrays to the driver, where the results are then read. Statuses that
 * real class procedures seldom give come from doubles put into the procedure table, which share
 * the global `state`. The last tests call shared routines directly through a context bound to the
 * same arrays.
 */
#include "engine/structures/k7vvsf.hpp"

#include "engine/structures/k7vvsf_identity.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/small_structure_kernels.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/is_missing_value.hpp"

#include "dense_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vvsf_test {
namespace {

using test::at;
using test::dense;

// One column of STRUC. The class is negative for a known matrix, -j for matrix j; p0 is the first
// parameter counted from 1; the f fields go to the STRUC rows of the same number.
struct column {
  i8b order = 1, nparam = 0, klass = 0, p0 = 0;
  i8b f6 = 0, f11 = 0, f13 = 0, f15 = 0;
};

// Everything the driver takes, with one trait and one residual section; structures and parameters
// are added by the test, the store of known matrices holds what the test registers.
struct driver_fixture {
  error_handler eh;
  communication comm;
  std::vector<column> cols;
  farray2<i8b> STRUC;
  farray1<wp> GAMMAS, GAMMA0, RLDET, STRLDET, DLDET;
  farray1<i8b> PCON, PTYPE;
  farray2<i8b> GAMREF, STRREF;
  ainv_mtxs work, known;
  farray1<i8b> AIOPT{1, 80};
  // NREPAIR starts at 7, and zero_element at true, so that a test can see the driver reset both.
  i8b NTRAIT = 1, NSECT = 1, ITER = 1, NREPAIR = 7;
  bool zero_element = true;
  wp known1_count = 0.0;

  // Constraint codes not given become 1. GAMMA0 gets its size but no values, so a test that
  // depends on the previous parameters must fill it after this call.
  void parameters(std::vector<wp> g, std::vector<i8b> con = {}) {
    GAMMAS.allocate(1, static_cast<i8b>(g.size()));
    PCON.allocate(1, static_cast<i8b>(g.size()));
    GAMMA0.allocate(1, static_cast<i8b>(g.size()));
    for (std::size_t k = 0; k < g.size(); ++k) {
      GAMMAS(static_cast<i8b>(k + 1)) = g[k];
      PCON(static_cast<i8b>(k + 1)) = k < con.size() ? con[k] : 1;
    }
  }
  // Known entry at position pos of the store, listed at the same position of the relationship list.
  ainv_mtx &relationship(i8b pos, i8b code, i8b n, wp ldet, std::vector<wp> values = {}) {
    // The store grows only when the position lies past its end. A second call for the same
    // position overwrites the entry, which the tests use to change one of several. The reference
    // points into the store, and the tests that keep it add no entry while they use it.
    if (known.SIZE() < pos) {
      known.m.resize_upper(pos);
      known.nainv_ids.resize_upper(pos);
    }
    known.MUSED = std::max(known.MUSED, pos);
    known.NAINV = std::max(known.NAINV, pos);
    known.nainv_ids(pos) = pos;
    ainv_mtx &e = known.m(pos);
    e.storage_type = code;
    e.nrow = n;
    e.ldet = ldet;
    // Without values the bounds are 1 to 0, an entry that gives a code and an order but has
    // nothing to compute from.
    e.AINV.allocate(1, static_cast<i8b>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k)
      e.AINV(static_cast<i8b>(k + 1)) = values[k];
    return e;
  }
  void run(const k7vvsf_procedures *procs = nullptr) {
    const i8b ns = static_cast<i8b>(cols.size());
    // STRUC is built on the first run or when the number of columns changes. A second run
    // therefore keeps what the driver wrote there, and a change to `cols` with the same count is
    // not picked up.
    if (!STRUC.allocated() || STRUC.ubound(2) != ns) {
      STRUC.allocate(1, 16, 1, ns);
      for (i8b s = 1; s <= ns; ++s) {
        const column &c = cols[static_cast<std::size_t>(s - 1)];
        STRUC(1, s) = c.order;
        STRUC(2, s) = c.nparam;
        STRUC(3, s) = c.klass;
        STRUC(4, s) = c.p0;
        STRUC(6, s) = c.f6;
        STRUC(11, s) = c.f11;
        STRUC(13, s) = c.f13;
        STRUC(15, s) = c.f15;
      }
    }
    // Models made of known matrices alone never call `parameters`, so the count is then zero.
    const i8b np = GAMMAS.allocated() ? GAMMAS.size() : 0;
    const variance_structures_view v{.NSTRUC = ns,
                                     .STRUC = STRUC,
                                     .NGAMMA = np,
                                     .GAMMAS = GAMMAS,
                                     .GAMMA0 = GAMMA0,
                                     .PCON = PCON,
                                     .PTYPE = PTYPE,
                                     .work = work,
                                     .GAMREF = GAMREF,
                                     .STRREF = STRREF,
                                     .known = known,
                                     .RLDET = RLDET,
                                     .STRLDET = STRLDET,
                                     .DLDET = DLDET};
    k7vvsf(eh, comm, v, AIOPT, NTRAIT, NSECT, zero_element, ITER, NREPAIR, known1_count, {}, procs);
  }
  // The value of a one-value reference (kind 0) at rows from..from+2 of a reference column.
  wp value(const farray2<i8b> &refs, i8b from, i8b col) const {
    EXPECT_EQ(refs(from, col), 0);
    i8b pos = 0, first = 0;
    work.amtxs_pos_integer_i8b(refs(from + 2, col), pos, nullptr, &first);
    EXPECT_GT(pos, 0);
    return pos > 0 ? work.m(pos).AINV(first) : NAN;
  }
  // The entry of the working store with this name, or nullptr.
  const ainv_mtx *named(const std::string &name) const {
    // The first match in store order is returned. Entries without a name are passed over before
    // the name is read.
    for (i8b p = 1; p <= work.MUSED; ++p)
      if (work.m(p).name && *work.m(p).name == name)
        return &work.m(p);
    return nullptr;
  }
  bool has_message(const std::string &text, std::optional<i8b> etype = {}) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text && (!etype || eh.msg(i).etype == *etype))
        return true;
    return false;
  }
  // There must be at least one message, so the tests assert `terminate` or know of a notice before
  // they call this.
  const error_message &last() const { return eh.msg(eh.message_count); }
};

// --- Identity and known matrices ------------------------------------------------------------------------

TEST(IdentityStructure, VarianceTwoOfOrderFiveReadsBackFromTheStore) {
  driver_fixture f;
  f.parameters({2.0});
  f.cols = {{.order = 5, .nparam = 1, .klass = 0, .p0 = 1}};
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.eh.message_count, 0);
  // Rows 7 to 9 of STRREF refer to the structure and rows 10 to 12 to its inverse, here 2 and 1/2.
  EXPECT_DOUBLE_EQ(f.value(f.STRREF, 7, 1), 2.0);
  EXPECT_DOUBLE_EQ(f.value(f.STRREF, 10, 1), 0.5);
  EXPECT_DOUBLE_EQ(f.value(f.GAMREF, 1, 1), 1.0);
  // Rows 1 to 3 of GAMREF refer to the derivative of the variance, 1, and rows 4 to 6 to the term
  // for the inverse, 1 / 2^2 = 0.25.
  EXPECT_DOUBLE_EQ(f.value(f.GAMREF, 4, 1), 0.25);
  EXPECT_NEAR(f.STRLDET(1), 3.4657359, 1e-7);
  EXPECT_DOUBLE_EQ(f.DLDET(1), 2.5);
  EXPECT_EQ(f.PTYPE(1), 2);
  EXPECT_EQ(f.NREPAIR, 0);
  EXPECT_FALSE(f.zero_element);

  driver_fixture two_traits;
  two_traits.NTRAIT = 2;
  two_traits.parameters({2.0});
  two_traits.cols = f.cols;
  two_traits.run();
  // The same structure and parameter get type 1 instead of 2 once there is more than one trait.
  EXPECT_EQ(two_traits.PTYPE(1), 1);
}

TEST(IdentityStructure, FixedIdentityHasValueOneAndNoParameterOutputs) {
  driver_fixture f;
  f.parameters({3.0});
  // With no parameter the identity has the value 1, so its log-determinant is zero and the
  // parameter value 3.0 must leave no trace.
  f.cols = {{.order = 4, .nparam = 0, .klass = 0, .p0 = 0}};
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_DOUBLE_EQ(f.value(f.STRREF, 7, 1), 1.0);
  EXPECT_DOUBLE_EQ(f.value(f.STRREF, 10, 1), 1.0);
  EXPECT_EQ(f.STRLDET(1), 0.0);
  for (i8b r = 1; r <= 6; ++r)
    EXPECT_EQ(f.GAMREF(r, 1), 0);
  EXPECT_EQ(f.DLDET(1), 0.0);
}

TEST(IdentityStructure, MoreThanOneParameterOrZeroValueFails) {
  // One case declares two parameters for an identity, the other a variance of zero. Both
  // parameters are allocated, so the first case fails on the count and not for want of a value.
  for (const auto &[nparam, value] : {std::pair<i8b, wp>{2, 1.0}, {1, 0.0}}) {
    driver_fixture f;
    f.parameters({value, 1.0});
    f.cols = {{.order = 3, .nparam = nparam, .klass = 0, .p0 = 1}};
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.last().message, "Correlation structure is not positive definite");
    // The failure carries 1000 plus the class code, which is 0 for an identity.
    EXPECT_EQ(f.last().iv, 1000);
    EXPECT_EQ(f.last().etype, ehs_error);
  }
}

// Known matrix j with relationship log-determinant -3.2, order 100, two permitted singular pivots and
// variance 0.5: log|V| = -3.2 + 98 log 0.5 whatever j; the derivative by j and AIOPT(9).
TEST(KnownMatrixStructure, LogDeterminantAndDerivative) {
  struct row {
    i8b j;
    i8b aiopt9;
    wp count;
    wp derivative;
  };
  // With variance 0.5, matrix 2 gives 1 / 0.5 = 2 whatever AIOPT(9) is. Matrix 1 gives (7 + 100) /
  // 0.5 = 214 when AIOPT(9) is 7, and the supplied count over the variance when it is zero or
  // negative, such as 90 / 0.5 = 180.
  for (const row &c : {row{2, 0, 0.0, 2.0}, row{2, 9, 0.0, 2.0}, row{1, 7, 0.0, (7.0 + 100.0) / 0.5},
                       row{1, 0, 90.0, 90.0 / 0.5}, row{1, -1, 30.0, 30.0 / 0.5}}) {
    SCOPED_TRACE(c.j);
    driver_fixture f;
    f.parameters({0.5});
    f.relationship(1, storage_sparse, 100, 0.0);
    f.relationship(2, storage_sparse, 100, 0.0);
    // Both matrices exist already; this overwrites the one under test with the log-determinant
    // -3.2 and permits two singular pivots, which leaves 100 - 2 = 98 in the formula.
    f.relationship(c.j, storage_sparse, 100, -3.2).ngroups = 2;
    f.AIOPT(9) = c.aiopt9;
    f.known1_count = c.count;
    f.cols = {{.order = 100, .nparam = 1, .klass = -c.j, .p0 = 1}};
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_NEAR(f.STRLDET(1), -71.128424, 1e-6);
    EXPECT_NEAR(f.STRLDET(1), -3.2 + 98.0 * std::log(0.5), 1e-12);
    EXPECT_DOUBLE_EQ(f.DLDET(1), c.derivative);
    EXPECT_DOUBLE_EQ(f.value(f.STRREF, 7, 1), 0.5);
    // The inverse term of the variance is 1 / 0.5^2 = 4, as for an identity.
    EXPECT_DOUBLE_EQ(f.value(f.GAMREF, 4, 1), 4.0);
  }
}

TEST(KnownMatrixStructure, MatrixMissingFromTheStoreIsAnInternalError) {
  driver_fixture f;
  f.parameters({0.5});
  // Class -3 asks for matrix 3 while the store is empty. That is reported as internal, unlike the
  // ordinary error for a bad parameter.
  f.cols = {{.order = 10, .nparam = 1, .klass = -3, .p0 = 1}};
  f.run();
  ASSERT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.last().etype, ehs_internal);
}

// --- Scale matrices ------------------------------------------------------------------------------------

// A class procedure standing in for the later ones: records what the driver prepared, answers a set
// status and may change the class code.
struct double_state {
  int calls = 0;
  std::vector<i8b> answers; // one per call, the last repeated
  i8b new_class = 0;        // non-zero: class code set before answering
  // The scale identifiers and number of correlation parameters that the driver had set when the
  // double was called. The -1 shows that no call took place.
  i8b OSCALE = 0, OSCINV = 0, ncorr = -1;
};
// Global because a procedure gets nothing but the context and the status. The test classes reset
// it in SetUp, so answers do not carry over from one test to the next.
double_state state;

void double_procedure(k7vvsf_context &ctx, i8b &idks) {
  // With answers {100, 130} the first call gets 100 and all later ones 130. The list must not be
  // empty, since size() - 1 would wrap round and the read would go past the end.
  const std::size_t k =
      std::min<std::size_t>(static_cast<std::size_t>(state.calls), state.answers.size() - 1);
  ++state.calls;
  state.OSCALE = ctx.OSCALE;
  state.OSCINV = ctx.OSCINV;
  state.ncorr = ctx.ncorr;
  if (state.new_class != 0)
    ctx.class_code = state.new_class;
  // Leaves the value 1 and inverse 1 for the structure, so that the driver has references to go on
  // with after a successful status.
  k7vva0(ctx.eh, ctx.structure_pair(ctx.s), ctx.work, 1.0, 1.0);
  idks = state.answers[k];
}

// Three procedures are replaced and the rest stay real, so an identity placed after a doubled
// structure is still evaluated properly.
k7vvsf_procedures doubles() {
  k7vvsf_procedures t = k7vvsf_class_procedures();
  t.uniform_banded_or_general_correlation = double_procedure;
  t.power = double_procedure;
  t.unstructured_multivariate = double_procedure;
  return t;
}

class ScaleMatrices : public ::testing::Test {
protected:
  void SetUp() override { state = {}; }
};

TEST_F(ScaleMatrices, HeterogeneousCorrelationByParameterCount) {
  struct row {
    i8b q;
    bool diagonal;
  };
  // For order 3, a count of 4, 5 or 6 means 1, 2 or 3 correlations followed by three variances. A
  // count of 3 is read as correlations alone, and no scale matrix is made.
  for (const row &c : {row{6, true}, row{5, true}, row{3, false}, row{4, true}}) {
    SCOPED_TRACE(c.q);
    driver_fixture f;
    std::vector<wp> g(static_cast<std::size_t>(c.q), 0.3);
    // The last three parameters are the variances 16, 9, 4 in this order, written from the end
    // because the number of correlations before them varies.
    g[static_cast<std::size_t>(c.q - 1)] = 4.0;
    g[static_cast<std::size_t>(c.q - 2)] = 9.0;
    g[static_cast<std::size_t>(c.q - 3)] = 16.0;
    f.parameters(g);
    f.cols = {{.order = 3, .nparam = c.q, .klass = 5, .p0 = 1}};
    // a stand-in of the class's procedure that stops: the scale matrices are made before it answers
    k7vvsf_procedures t = k7vvsf_class_procedures();
    // The message ends the run, and the status 140 stops the driver, so what the test sees
    // afterwards was made before the class procedure was called.
    t.uniform_banded_or_general_correlation = [](k7vvsf_context &ctx, i8b &idks) {
      idks = 140;
      ctx.eh.eht_add({.message = "class 5 stand-in", .ecode = ehc_not_implemented});
    };
    f.run(&t);
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.last().ecode, ehc_not_implemented);
    EXPECT_NE(f.last().message.find("class 5"), std::string::npos);
    const ainv_mtx *scale = f.named("OSCALE");
    const ainv_mtx *inverse = f.named("OSCINV");
    ASSERT_EQ(scale != nullptr, c.diagonal);
    ASSERT_EQ(inverse != nullptr, c.diagonal);
    if (!c.diagonal) {
      EXPECT_EQ(f.STRUC(5, 1), c.q);
      continue;
    }
    EXPECT_EQ(scale->storage_type, storage_diagonal);
    // Row 5 of STRUC receives the number of correlation parameters: the whole count without
    // variances, otherwise the count less one variance per row.
    EXPECT_EQ(f.STRUC(5, 1), c.q - 3);
    const wp roots[] = {4.0, 3.0, 2.0};
    for (i8b r = 1; r <= 3; ++r) {
      EXPECT_DOUBLE_EQ(scale->AINV(r), roots[r - 1]);
      EXPECT_DOUBLE_EQ(inverse->AINV(r), 1.0 / roots[r - 1]);
    }
  }
}

TEST_F(ScaleMatrices, WrongParameterCountTerminates) {
  driver_fixture f;
  // Order 3 has at most 3 correlations and 3 variances, so seven parameters fit no form.
  f.parameters(std::vector<wp>(7, 0.5));
  f.cols = {{.order = 3, .nparam = 7, .klass = 5, .p0 = 1}, {.order = 2, .nparam = 1, .klass = 0, .p0 = 1}};
  f.run();
  ASSERT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.last().message, "size of structure seems wrong, nrow = 3, gammas count = 7");
  EXPECT_EQ(f.STRREF(9, 2), 0); // the structures after it are left
}

TEST_F(ScaleMatrices, TinyVarianceIsRaisedAndFreedUnlessFixed) {
  // Code 3 is changed to 1 when the variance is raised, while code 4 keeps the parameter fixed
  // although its value is still raised.
  for (const auto &[code, kept] : {std::pair<i8b, i8b>{3, 1}, {4, 4}}) {
    driver_fixture f;
    f.parameters({0.3, 0.3, 0.3, 1.0, 1.0, 1e-20}, {1, 1, 1, 1, 1, code});
    f.cols = {{.order = 3, .nparam = 6, .klass = 5, .p0 = 1}};
    f.run();
    EXPECT_EQ(f.GAMMAS(6), 1e-18);
    EXPECT_EQ(f.PCON(6), kept);
    ASSERT_NE(f.named("OSCALE"), nullptr);
    // The variance 1e-20 is lifted to 1e-18, so its root in the scale matrix is 1e-9 and the
    // reciprocal stays finite.
    EXPECT_DOUBLE_EQ(f.named("OSCALE")->AINV(3), 1e-9);
  }
}

// A homogeneous scale: one-value OSCALE with negated identifiers; the scale terms n/γ and n log γ.
TEST_F(ScaleMatrices, HomogeneousScaleTerms) {
  state.answers = {130};
  const k7vvsf_procedures t = doubles();
  driver_fixture f;
  f.parameters({0.4, 0.3, 2.5});
  // Field 13 gives 3 as the place of the single variance, which leaves the two parameters before
  // it as correlations.
  f.cols = {{.order = 4, .nparam = 3, .klass = 5, .p0 = 1, .f13 = 3}};
  f.run(&t);
  ASSERT_FALSE(f.eh.terminate);
  // Negative identifiers mark a scale of one value, and the scale holds the variance 2.5 itself,
  // not its root as the diagonal form does.
  EXPECT_LT(state.OSCALE, 0);
  EXPECT_LT(state.OSCINV, 0);
  EXPECT_EQ(state.ncorr, 2);
  EXPECT_DOUBLE_EQ(f.named("OSCALE")->AINV(1), 2.5);
  EXPECT_DOUBLE_EQ(f.named("OSCINV")->AINV(1), 0.4);
  // The variance multiplies the whole matrix of order 4: the log-determinant gains 4 log 2.5 and
  // the derivative is 4 / 2.5 = 1.6. The double adds no share of its own.
  EXPECT_DOUBLE_EQ(f.DLDET(3), 4.0 / 2.5);
  EXPECT_NEAR(f.STRLDET(1), 4.0 * std::log(2.5), 1e-14);
  for (i8b r = 1; r <= 6; ++r)
    EXPECT_EQ(f.GAMREF(r, 3), f.STRREF(r + 6, 1));
  EXPECT_EQ(f.GAMREF(3, 1), 0); // the correlation parameters are the procedure's
}

// Heterogeneous variances: each variance's own term 1/γ and log γ.
TEST_F(ScaleMatrices, HeterogeneousScaleTerms) {
  state.answers = {0};
  const k7vvsf_procedures t = doubles();
  driver_fixture f;
  f.parameters({0.2, 0.1, 0.3, 2.0, 3.0, 5.0});
  f.cols = {{.order = 3, .nparam = 6, .klass = 5, .p0 = 1}};
  f.run(&t);
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_GT(state.OSCALE, 0);
  // log 2 + log 3 + log 5 = log 30; each variance counts once, not once per row of the matrix.
  EXPECT_NEAR(f.STRLDET(1), std::log(30.0), 1e-14);
  for (i8b p = 4; p <= 6; ++p)
    EXPECT_DOUBLE_EQ(f.DLDET(p), 1.0 / f.GAMMAS(p));
  // Parameter 3 is a correlation, whose derivative is left to the class procedure, and the double
  // sets none.
  EXPECT_EQ(f.DLDET(3), 0.0);
}

// --- Class procedure statuses ------------------------------------------------------------------------

class ProcedureStatus : public ::testing::Test {
protected:
  void SetUp() override { state = {}; }
  // A structure of the given class goes first and an identity of order 2 with variance 3 follows.
  // Whether the identity was evaluated shows if the driver went on after the first status.
  driver_fixture two_structures(i8b klass = 9) {
    driver_fixture f;
    f.parameters({2.0, 3.0});
    f.cols = {{.order = 2, .nparam = 1, .klass = klass, .p0 = 1},
              {.order = 2, .nparam = 1, .klass = 0, .p0 = 2}};
    return f;
  }
};

TEST_F(ProcedureStatus, AgainStopAndDoneWithoutScaleTerms) {
  const k7vvsf_procedures t = doubles();
  {
    // Status 100 asks for another call and 130 ends the structure normally, so two calls are made
    // and the identity after it adds 2 log 3.
    state = {.answers = {100, 130}};
    driver_fixture f = two_structures();
    f.run(&t);
    EXPECT_EQ(state.calls, 2);
    EXPECT_FALSE(f.eh.terminate);
    EXPECT_NEAR(f.STRLDET(2), 2.0 * std::log(3.0), 1e-14);
  }
  {
    state = {.answers = {140}};
    driver_fixture f = two_structures();
    f.run(&t);
    EXPECT_EQ(state.calls, 1);
    // Status 140 makes the driver return without adding a message, on the understanding that the
    // procedure has reported whatever was wrong.
    EXPECT_EQ(f.eh.message_count, 0);
    EXPECT_EQ(f.STRREF(9, 2), 0); // returned before the second structure
  }
  {
    state = {.answers = {333}};
    driver_fixture f = two_structures(5);
    // One correlation structure of order 1 replaces both columns before the first run, so STRUC is
    // built from it. Its second parameter is the variance.
    f.cols = {{.order = 1, .nparam = 2, .klass = 5, .p0 = 1}};
    f.run(&t);
    EXPECT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.DLDET(2), 0.0); // the variance's term is left to the procedure
    EXPECT_EQ(f.STRLDET(1), 0.0);
  }
}

// A procedure that always asks to be called again gets a bounded number of calls, then the fit
// ends with an internal error that names the structure's class.
TEST_F(ProcedureStatus, EndlessAgainIsBoundedAndNamesTheClass) {
  state = {.answers = {100}};
  const k7vvsf_procedures t = doubles();
  driver_fixture f = two_structures();
  f.run(&t);
  // Without the limit the driver would loop for ever, since the last answer is repeated on all
  // further calls.
  EXPECT_EQ(state.calls, k7vvsf_max_calls);
  ASSERT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.last().etype, ehs_internal);
  EXPECT_NE(f.last().message.find("of class 9 (US) asked to be evaluated again"), std::string::npos)
      << f.last().message;
}

TEST_F(ProcedureStatus, UnexpectedStatusIsAnInternalError) {
  state = {.answers = {7}};
  const k7vvsf_procedures t = doubles();
  driver_fixture f = two_structures();
  f.run(&t);
  ASSERT_TRUE(f.eh.terminate);
  EXPECT_EQ(f.last().message, "unexpected value for idks, idks=7");
  EXPECT_EQ(f.last().etype, ehs_internal);
}

TEST_F(ProcedureStatus, FailureTextsByClassCode) {
  struct row {
    i8b klass;
    i8b new_class;
    i8b answer;
    const char *text;
  };
  const k7vvsf_procedures t = doubles();
  // The text follows the class code as the procedure left it: 3 counts as a correlation, 9 and 25
  // as variances, and 110 has a text of its own. In the last case class 6 fails although the
  // prepared answer is 0.
  for (const row &c : {row{9, 3, 160, "Correlation structure is not positive definite"},
                       row{9, 9, 160, "Variance structure is not positive definite"},
                       row{9, 25, 160, "Variance structure is not positive definite"},
                       row{9, 110, 160, "Failed absorbing C matrix"},
                       row{6, 0, 0, "Variance structure is not positive definite"}}) {
    SCOPED_TRACE(c.new_class);
    state = {.answers = {c.answer}, .new_class = c.new_class};
    driver_fixture f = two_structures(c.klass);
    f.run(&t);
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.last().message, c.text);
    // The number reported is 1000 plus the code in force at the failure, so 1003 when class 9 was
    // changed to 3, and 1006 when the code was left alone.
    EXPECT_EQ(f.last().iv, 1000 + (c.new_class ? c.new_class : c.klass));
    EXPECT_EQ(f.last().etype, ehs_error);
  }
}

TEST_F(ProcedureStatus, ClassesWithoutProcedureFail) {
  struct row {
    i8b klass, order, nparam, f13;
    const char *text;
  };
  for (const row &c : {row{4, 2, 1, 0, "Correlation structure is not positive definite"},
                       row{16, 2, 1, 0, "Variance structure is not positive definite"},
                       row{1, 5, 4, 0, "Correlation structure is not positive definite"},  // AR of order 4
                       row{14, 2, 4, 4, "Variance structure is not positive definite"}}) { // SAR of order 3
    SCOPED_TRACE(c.klass);
    driver_fixture f;
    // Four values are enough for the longest case, so the failure comes from the class and not
    // from a parameter out of range.
    f.parameters({0.1, 0.2, 0.3, 1.0});
    f.cols = {{.order = c.order, .nparam = c.nparam, .klass = c.klass, .p0 = 1, .f13 = c.f13}};
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.last().message, c.text);
    EXPECT_EQ(f.last().iv, 1000 + c.klass);
  }
}

TEST_F(ProcedureStatus, SarOfOtherOrderAndOrderOneBecomesAnIdentity) {
  state = {.answers = {333}};
  k7vvsf_procedures t = doubles();
  t.identify_or_fixed = double_procedure;
  driver_fixture f;
  f.parameters({0.1, 0.2, 0.3});
  // At order 1 a class 14 structure with any parameters left has nothing to correlate. The driver
  // sets the class to 0 and calls the identity procedure, here a double, once.
  f.cols = {{.order = 1, .nparam = 3, .klass = 14, .p0 = 1}};
  f.run(&t);
  EXPECT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.STRUC(3, 1), 0);
  EXPECT_EQ(state.calls, 1);
}

// An OWN structure is formed from its data entry (storage code 7000 + s, its order): without one, or with
// a singular matrix in it, the structure fails.
TEST_F(ProcedureStatus, OwnStructuresAreFormedFromTheirDataEntry) {
  const struct {
    const char *name;
    i8b order;                  // of the entry; 0: none
    std::vector<wp> values;     // G, then dG
    std::vector<i8b> kind_form; // its index: storage kind, form
    bool formed;
  } cases[] = {
      {"no entry", 0, {}, {}, false},
      {"an entry of another order", 3, {2, 4, 8, 1, 0, 0}, {8, 2}, false},
      {"a singular packed matrix", 2, {1, 1, 1, 1, 0, 1}, {9, 0}, false},
      {"a diagonal matrix", 2, {2, 4, 1, 0}, {8, 2}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    driver_fixture f;
    f.parameters({0.5});
    f.cols = {{.order = 2, .nparam = 1, .klass = 7, .p0 = 1}};
    if (c.order > 0) {
      // The code 7001 ties the entry to structure 1, as 7000 + s. For the singular case the packed
      // values 1, 1, 1 form a matrix whose determinant is 1 * 1 - 1 * 1 = 0.
      ainv_mtx &e = f.relationship(1, 7001, c.order, 0.0, c.values);
      e.LAINV.allocate(1, 2);
      e.LAINV(1) = c.kind_form[0];
      e.LAINV(2) = c.kind_form[1];
    }
    f.run();
    EXPECT_EQ(f.eh.terminate, !c.formed);
    if (!c.formed) {
      EXPECT_EQ(f.last().message, "Variance structure is not positive definite");
      EXPECT_EQ(f.last().iv, 1007);
      continue;
    }
    // G is diag(2, 4), so the log-determinant is log 8. With dG = diag(1, 0) the derivative is the
    // trace of G^-1 dG, 1 / 2 + 0 / 4 = 0.5.
    EXPECT_NEAR(f.STRLDET(1), std::log(8.0), 1e-14);
    EXPECT_NEAR(f.DLDET(1), 0.5, 1e-14);
    // Kind 8 from the index of the entry is carried into both references, so the matrix and its
    // derivative are served as diagonals.
    EXPECT_EQ(f.STRREF(7, 1), 8);
    EXPECT_EQ(f.GAMREF(1, 1), 8);
  }
}

// A power structure without a coordinates entry of its order (none, another order, or too few
// coordinates for its points) is not formed: the driver's failure, never a read past the entry.
TEST_F(ProcedureStatus, PowerStructureWithoutItsCoordinatesFails) {
  // Variant 0 has no entry, variant 1 an entry of order 4 for a structure of order 3, and variant
  // 2 the right order but two coordinates for three points.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    driver_fixture f;
    f.parameters({0.5, 0.5});
    f.cols = {{.order = 3, .nparam = 1, .klass = 6, .p0 = 1}};
    if (variant > 0) {
      const i8b id = f.known.amtxs_register_to_ainv(f.eh, 1);
      i8b pos = 0;
      // Registration returns an identifier, which must be turned into a position before the entry
      // can be reached.
      f.known.amtxs_pos_integer_i8b(id, pos);
      ainv_mtx &m = f.known.m(pos);
      m.storage_type = 6001;
      m.nrow = variant == 1 ? 4 : 3;
      m.LAINV.allocate(1, 4, 1);
      m.AINV.allocate(1, variant == 1 ? 4 : 2, 0.5);
    }
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    if (variant == 2) { // the store's own check of the entry comes first
      EXPECT_EQ(f.last().message,
                "relationship matrix 1 of order 3 does not hold the values its storage code 6001 asks for");
      continue;
    }
    EXPECT_EQ(f.last().message, "Variance structure is not positive definite");
    EXPECT_EQ(f.last().iv, 1006);
  }
}

// --- Twins ------------------------------------------------------------------------------------------

TEST_F(ProcedureStatus, TwinIsCopiedFromTheNearestMatchNotEvaluated) {
  state = {.answers = {130}};
  k7vvsf_procedures t = k7vvsf_class_procedures();
  // Counts the calls and then runs the real routine, so the references and log-determinants are
  // genuine while the number of evaluations can still be checked.
  t.identify_or_fixed = [](k7vvsf_context &ctx, i8b &idks) {
    ++state.calls;
    l_identify_or_fixed(ctx, idks);
  };
  driver_fixture f;
  f.parameters({2.0, 3.0});
  // Structures 1 and 3 agree in order, class and first parameter, and f11 = -1 marks the third as
  // a twin. The middle one lies nearer but differs in order and parameter, so it must be passed
  // over.
  f.cols = {{.order = 5, .nparam = 1, .klass = 0, .p0 = 1},
            {.order = 4, .nparam = 1, .klass = 0, .p0 = 2},
            {.order = 5, .nparam = 1, .klass = 0, .p0 = 1, .f11 = -1}};
  f.run(&t);
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(state.calls, 2);
  EXPECT_EQ(f.STRLDET(3), f.STRLDET(1));
  for (i8b r = 7; r <= 12; ++r)
    EXPECT_EQ(f.STRREF(r, 3), f.STRREF(r, 1));
  EXPECT_NE(f.STRREF(9, 3), f.STRREF(9, 2));
}

// Two earlier structures match; the nearer one (evaluated at half its order) is copied.
TEST(Twins, NearestMatchIsTaken) {
  driver_fixture f;
  f.parameters({2.0});
  f.cols = {{.order = 6, .nparam = 1, .klass = 0, .p0 = 1},
            {.order = 6, .nparam = 1, .klass = 0, .p0 = 1, .f15 = 2},
            {.order = 6, .nparam = 1, .klass = 0, .p0 = 1, .f11 = -1}};
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  // Field 15 set to 2 halves the order 6, so structure 2 gives 3 log 2 where structure 1 gives 6
  // log 2. This difference tells which of them was copied.
  EXPECT_NEAR(f.STRLDET(2), 3.0 * std::log(2.0), 1e-14);
  EXPECT_EQ(f.STRLDET(3), f.STRLDET(2));
  EXPECT_EQ(f.STRREF(9, 3), f.STRREF(9, 2));
  // The driver turns an unset field 15 into 1 and leaves 2 as it is.
  EXPECT_EQ(f.STRUC(15, 1), 1);
  EXPECT_EQ(f.STRUC(15, 2), 2);
}

TEST(Twins, WithoutTwinFails) {
  // the first structure, and one whose earlier structures differ in the first parameter
  const std::vector<std::vector<column>> cases = {
      {{.order = 5, .nparam = 1, .klass = 5, .p0 = 1, .f11 = -1}},
      {{.order = 5, .nparam = 1, .klass = 0, .p0 = 2},
       {.order = 5, .nparam = 1, .klass = 0, .p0 = 1, .f11 = -1}}};
  for (const auto &cols : cases) {
    driver_fixture f;
    f.parameters({2.0, 3.0});
    f.cols = cols;
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.last().message, "Correlation structure is not positive definite");
    // The twin is the last column of both cases, so its class code is the one in the failure.
    EXPECT_EQ(f.last().iv, 1000 + cols.back().klass);
  }
}

// --- Constraint codes ----------------------------------------------------------------------------------

TEST(ConstraintCodes, ModuloTenAndResetIteration) {
  // The codes lose their tens first, so 14 becomes 4 and 18 becomes 8. AIOPT(64) names iteration 5
  // as the one that frees code 8 to 1; at iteration 3 it is still 8. No structure is needed for
  // this.
  for (const auto &[iter, reset_code] : {std::pair<i8b, i8b>{3, 8}, {5, 1}}) {
    driver_fixture f;
    f.parameters({1.0, 1.0, 1.0, 1.0}, {14, 18, 8, 4});
    f.AIOPT(64) = 5;
    f.ITER = iter;
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.PCON(1), 4);
    EXPECT_EQ(f.PCON(2), reset_code);
    EXPECT_EQ(f.PCON(3), reset_code);
    EXPECT_EQ(f.PCON(4), 4);
  }
}

// --- Relationship log-determinants ------------------------------------------------------------------

TEST(RelationshipLogDets, SparseWithGivenValueIsUsedAndHeld) {
  driver_fixture f;
  f.relationship(1, storage_sparse, 10, 12.5);
  // With 10 added to the code, the entry opens with a vector of n values and the log-determinant
  // is read from value n, here AINV(10), instead of `ldet`.
  f.relationship(2, storage_sparse + 10, 10, 0.0, std::vector<wp>(10, 0.0)).AINV(10) = 12.5;
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.RLDET(1), 12.5);
  EXPECT_EQ(f.RLDET(2), 12.5);
  f.ITER = 2;
  f.run();
  EXPECT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.RLDET(1), 12.5);
}

// A user-inverted matrix M = [[4, 1, 0], [1, 3, -1], [0, -1, 2]] as a sparse entry: row starts, then
// columns; `shifted` puts one element before each part, as some writers of the index do.
ainv_mtx &sparse_entry(driver_fixture &f, i8b pos, wp x, bool shifted = false) {
  // The lower triangle goes row by row: 4, then 1 and 3, then -1 and 2. The starts 0, 1, 3 count
  // the values before each row, so row 3 begins after three values.
  ainv_mtx &e = f.relationship(pos, storage_sparse, 3, x, {4.0, 1.0, 3.0, -1.0, 2.0});
  const std::vector<i8b> starts = {0, 1, 3}, cols = {1, 1, 2, 2, 3};
  const i8b s = shifted ? 1 : 0;
  // Three row starts and five columns make 8 elements, plus one when the index is shifted.
  e.LAINV.allocate(1, 8 + s, 0);
  for (i8b k = 0; k < 3; ++k)
    e.LAINV(1 + s + k) = starts[static_cast<std::size_t>(k)];
  for (i8b k = 0; k < 5; ++k)
    e.LAINV(4 + s + k) = cols[static_cast<std::size_t>(k)];
  if (shifted)
    e.LAINV(1) = 99;
  e.nnz = 5;
  return e;
}

// log|M| = log 18: a value of at least 5n, or the missing value, asks for the factorisation, whose
// negated result is used and held in the entry; from the second iteration a value held from the first is
// not computed again.
TEST(RelationshipLogDets, SparseFactorisationOnlyWhenNotKnown) {
  for (const wp x : {60.0, missing_value})
    for (const bool shifted : {false, true}) {
      driver_fixture f;
      ainv_mtx &e = sparse_entry(f, 1, x, shifted);
      f.run();
      ASSERT_FALSE(f.eh.terminate) << f.last().message;
      EXPECT_NEAR(f.RLDET(1), -std::log(18.0), 1e-14);
      EXPECT_EQ(e.ldet, f.RLDET(1));
      EXPECT_EQ(f.eh.message_count, 0);
      // The entry is altered between the runs. An unchanged result in iteration 2 shows that the
      // held value was used and the matrix not factorised again.
      e.AINV(1) = 8.0; // not read again
      f.ITER = 2;
      f.run();
      EXPECT_NEAR(f.RLDET(1), -std::log(18.0), 1e-14);
    }
  driver_fixture f;
  // 60 is past 5n = 50 and would ask for a factorisation, but RLDET already holds it and the
  // iteration is 2. The entry has no values, so an attempt to factorise would have nothing to work
  // on.
  f.relationship(1, storage_sparse, 10, 60.0);
  f.RLDET.allocate(1, 1, 60.0);
  f.ITER = 2;
  f.run();
  EXPECT_FALSE(f.eh.terminate);
  EXPECT_EQ(f.RLDET(1), 60.0);
}

// Singular pivots beyond the permitted count and negative pivots give notices; the value is still used.
TEST(RelationshipLogDets, SparseFactorisationNoticesNotPositiveDefinite) {
  struct notice_case {
    std::vector<wp> values;
    i8b permitted;
    std::vector<std::string> notices;
  };
  const std::vector<notice_case> cases = {
      {{4.0, 1.0, -3.0, -1.0, 2.0}, 0, {"GIV matrix not positive definite: Negative pivots "}},
      {{4.0, 0.0, 3.0, 0.0, 0.0}, 0, {"GIV matrix not positive definite: Singular pivots "}},
      {{4.0, 0.0, 3.0, 0.0, 0.0}, 1, {}},
  };
  for (const notice_case &c : cases) {
    driver_fixture f;
    ainv_mtx &e = sparse_entry(f, 1, missing_value);
    for (i8b k = 1; k <= 5; ++k)
      e.AINV(k) = c.values[static_cast<std::size_t>(k - 1)];
    // The singular case with a zero in the last place appears twice in the table. It gives a
    // notice when no singular pivot is permitted and none when one is.
    e.ngroups = c.permitted;
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    std::vector<std::string> notices;
    for (i8b i = 1; i <= f.eh.message_count; ++i)
      if (f.eh.msg(i).etype == ehs_notice)
        notices.push_back(f.eh.msg(i).message);
    EXPECT_EQ(notices, c.notices);
    dense m(9, 0.0);
    const std::vector<wp> &v = c.values;
    at(m, 3, 1, 1) = v[0];
    at(m, 3, 2, 1) = at(m, 3, 1, 2) = v[1];
    at(m, 3, 2, 2) = v[2];
    at(m, 3, 3, 2) = at(m, 3, 2, 3) = v[3];
    at(m, 3, 3, 3) = v[4];
    // With pivots 4, 3 and 0 the singular one is left out and log(4 * 3) = log 12 remains; the
    // determinant itself would be zero. The case with -3 has the determinant -30, and its absolute
    // value is used.
    const wp want = v[4] == 0.0 ? std::log(12.0) : test::log_abs_det(m, 3);
    EXPECT_NEAR(f.RLDET(1), -want, 1e-13);
  }
}

TEST(RelationshipLogDets, DiagonalIsMinusSumOfLogsStoredBackOnceComputed) {
  driver_fixture f;
  // The value -0.5 counts by its absolute value and the zero is skipped, so the sum is log(2 * 0.5
  // * 4) = log 4 and the result is -log 4.
  const std::vector<wp> v = {2.0, -0.5, 0.0, 4.0};
  f.relationship(1, storage_diagonal, 4, 0.0, v);
  f.relationship(2, storage_diagonal, 4, 0.0, v);
  f.run();
  ASSERT_FALSE(f.eh.terminate);
  const wp expected = -(std::log(2.0) + std::log(0.5) + std::log(4.0));
  EXPECT_NEAR(f.RLDET(1), expected, 1e-15);
  EXPECT_NEAR(f.RLDET(2), expected, 1e-15);
  EXPECT_EQ(f.known.m(1).ldet, 0.0); // the first is not stored back
  EXPECT_NEAR(f.known.m(2).ldet, expected, 1e-15);
  // the second iteration does not compute the stored one again
  f.known.m(1).AINV(1) = 8.0;
  f.known.m(2).AINV(1) = 8.0;
  f.ITER = 2;
  f.run();
  // The first entry is read again and gives -log(8 * 0.5 * 4) = -log 16, while the second keeps
  // the value stored in iteration 1 although its data changed as well.
  EXPECT_NEAR(f.RLDET(1), -(std::log(8.0) + std::log(0.5) + std::log(4.0)), 1e-15);
  EXPECT_NEAR(f.RLDET(2), expected, 1e-15);

  driver_fixture sections;
  // With two sections the computed value is not written back, not even for the second entry.
  sections.NSECT = 2;
  sections.relationship(2, storage_diagonal, 4, 0.0, v);
  sections.run();
  EXPECT_EQ(sections.known.m(2).ldet, 0.0);
}

TEST(RelationshipLogDets, LargeDenseWithoutValueWarnsAndIsLeftOut) {
  for (const bool sa : {true, false}) {
    driver_fixture f;
    // The flag changes the name of the option in the text, so both wordings are checked.
    f.comm.sa_like = sa;
    // The order is one past the limit of 1000, and the entry needs no values because the
    // log-determinant is left at zero and not computed.
    f.relationship(1, storage_dense, 1001, missing_value);
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.RLDET(1), 0.0);
    EXPECT_TRUE(f.has_message(std::string("Log|G| of GRM is unknown and omitted from the LogL, use ") +
                                  (sa ? "!LDET" : "the ldet option") +
                                  " to specify its value of force its calculation",
                              ehs_warning));
  }
  // Up to order 1000 the log-determinant is computed, negated, used and held in the entry (in value n
  // of a form with a leading vector).
  std::mt19937 rng(5);
  const i8b n = 6;
  dense m = test::random_matrix(rng, n, true);
  for (i8b i = 1; i <= n; ++i)
    at(m, n, i, i) += 8.0;
  std::vector<wp> packed = test::pack_lower(m, n);
  for (const i8b code : {storage_dense, storage_dense + 10}) {
    driver_fixture f;
    // The form with 10 added needs n leading values before the triangle; they start at zero, which
    // is then the unknown log-determinant.
    std::vector<wp> values(code > 10 ? static_cast<std::size_t>(n) : 0u, 0.0);
    values.insert(values.end(), packed.begin(), packed.end());
    ainv_mtx &e = f.relationship(1, code, n, 0.0, values);
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_NEAR(f.RLDET(1), -test::log_abs_det(m, n), 1e-12);
    EXPECT_EQ(code > 10 ? e.AINV(n) : e.ldet, f.RLDET(1));
  }

  driver_fixture later;
  later.relationship(1, storage_dense, 500, 0.0);
  // From iteration 2 a dense entry is not computed: the zero and the -7.5 are taken as they stand,
  // and the missing values do no harm.
  later.ITER = 2;
  later.relationship(2, storage_dense, 500, -7.5);
  later.run();
  EXPECT_FALSE(later.eh.terminate);
  EXPECT_EQ(later.RLDET(1), 0.0);
  EXPECT_EQ(later.RLDET(2), -7.5);
}

TEST(RelationshipLogDets, OtherStorageCodes) {
  {
    driver_fixture f;
    f.relationship(1, 6, 3, 0.0);
    f.run();
    ASSERT_TRUE(f.eh.terminate);
    EXPECT_EQ(f.last().message, "unhandled type with value 6");
    EXPECT_EQ(f.last().etype, ehs_internal);
  }
  { // tridiagonal, also after a leading vector: minus the log-determinant of the band matrix held
    // The values alternate as d1, e1, d2, e2, d3, which gives the dense matrix T on the next line.
    // The second entry has the same band after three leading zeros.
    const std::vector<double> band{2.0, 0.7, 3.0, -1.1, 1.5};
    const dense T{2.0, 0.7, 0.0, 0.7, 3.0, -1.1, 0.0, -1.1, 1.5};
    std::vector<double> lead{0.0, 0.0, 0.0};
    lead.insert(lead.end(), band.begin(), band.end());
    driver_fixture f;
    f.relationship(1, storage_tridiagonal, 3, 0.0, band);
    f.relationship(2, storage_tridiagonal + 10, 3, 0.0, lead);
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_NEAR(f.RLDET(1), -test::log_abs_det(T, 3), 1e-13);
    EXPECT_NEAR(f.RLDET(2), -test::log_abs_det(T, 3), 1e-13);
  }
  {
    driver_fixture f; // skipped and zero log-determinants
    f.relationship(1, 10, 3, 9.0);
    f.relationship(2, 5, 3, 9.0);
    f.relationship(3, storage_sparse, 0, 9.0);
    // RLDET is filled with 4 beforehand, so the zeros below must have been written by the run. The
    // stated log-determinants of 9 are ignored for these codes and for order 0.
    f.RLDET.allocate(1, 3, 4.0);
    f.run();
    ASSERT_FALSE(f.eh.terminate);
    EXPECT_EQ(f.RLDET(1), 0.0);
    EXPECT_EQ(f.RLDET(2), 0.0);
    EXPECT_EQ(f.RLDET(3), 0.0);
  }
}

// --- Shared structure routines -----------------------------------------------------------------------

struct context_fixture : driver_fixture {
  // Declared before `ctx` because members are set up in order of declaration and `ctx` is built
  // from it.
  k7vvsf_class_inputs more;
  // The context works on the fixture's own arrays, so `parameters` can be called later and results
  // read from the fixture. The order n, p0 and nparam are set by the test; the iteration is 4,
  // which shows in a message below.
  k7vvsf_context ctx{eh,     comm,   0,     STRUC,        GAMMAS, GAMMA0,  0,       work,
                     GAMREF, STRREF, known, RLDET,        PCON,   PTYPE,   STRLDET, DLDET,
                     AIOPT,  1,      1,     zero_element, 4,      NREPAIR, 0.0,     more};
};

TEST(SharedRoutines, PullBackHalfWay) {
  for (const bool sa : {false, true}) {
    context_fixture f;
    f.comm.sa_like = sa;
    // Parameters 2 to 4 belong to the structure. The two 9s around them must stay as they are.
    f.parameters({9.0, 3.0, 0.6, 1.0, 9.0});
    f.GAMMA0(2) = 1.0;
    f.GAMMA0(3) = 0.2;
    f.GAMMA0(4) = 1.0;
    f.ctx.p0 = 2;
    f.ctx.nparam = 3;
    const std::vector<wp> fresh = {3.0, 0.6, 1.0};
    l_k7vsfreg(f.ctx, f.eh, fresh);
    // The result lies midway between the previous and the new value: (1 + 3) / 2 = 2, (0.2 + 0.6)
    // / 2 = 0.4, and 1 stays 1.
    EXPECT_DOUBLE_EQ(f.GAMMAS(2), 2.0);
    EXPECT_DOUBLE_EQ(f.GAMMAS(3), 0.4);
    EXPECT_DOUBLE_EQ(f.GAMMAS(4), 1.0);
    EXPECT_EQ(f.GAMMAS(1), 9.0);
    EXPECT_EQ(f.GAMMAS(5), 9.0);
    EXPECT_EQ(f.last().message,
              sa ? "NonPosDef US matrix modified" : "NonPosDef US matrix modified at iteration 4");
    EXPECT_EQ(f.last().etype, ehs_notice);
  }
}

TEST(SharedRoutines, ParameterReferencePair) {
  context_fixture f;
  f.GAMREF.allocate(1, 6, 1, 3);
  // The six numbers go into column 2 from top to bottom, and the column of parameter 1 stays zero.
  l_stlbri(f.ctx, 2, {1, 2, 3, 4, 5, 6});
  for (i8b r = 1; r <= 6; ++r) {
    EXPECT_EQ(f.GAMREF(r, 2), r);
    EXPECT_EQ(f.GAMREF(r, 1), 0);
  }
}

TEST(SharedRoutines, ToeplitzProducts) {
  {
    context_fixture f;
    f.ctx.n = 2;
    // T has 1 on the diagonal and 0.5 beside it, and B is the packed identity. The trace of T B is
    // therefore 1 + 1 = 2, and B T B is T itself: 1, 0.5, 1.
    const std::vector<wp> a = {1.0, 0.5}, B = {1.0, 0.0, 1.0};
    std::vector<wp> D(3, -1.0);
    wp t = 0.0;
    l_k7vvsa(f.ctx, a, B, t, D);
    EXPECT_DOUBLE_EQ(t, 2.0);
    EXPECT_DOUBLE_EQ(D[0], 1.0);
    EXPECT_DOUBLE_EQ(D[1], 0.5);
    EXPECT_DOUBLE_EQ(D[2], 1.0);
  }
  const i8b n = 5;
  std::mt19937 rng(5);
  const dense b = test::random_matrix(rng, n, true);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<wp> a(static_cast<std::size_t>(n));
  for (wp &v : a)
    v = u(rng);
  dense T(static_cast<std::size_t>(n * n));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      at(T, n, i, j) = a[static_cast<std::size_t>(std::abs(i - j))];
  // For a general symmetric B the reference products are formed in full and D is compared with the
  // packed lower triangle of B T B, which is symmetric since T and B are.
  const dense btb = test::multiply(test::multiply(b, T, n), b, n);
  const dense tb = test::multiply(T, b, n);
  wp trace = 0.0;
  for (i8b i = 1; i <= n; ++i)
    trace += at(tb, n, i, i);
  context_fixture f;
  f.ctx.n = n;
  std::vector<wp> D(static_cast<std::size_t>(packed_length(n)));
  wp t = 0.0;
  l_k7vvsa(f.ctx, a, test::pack_lower(b, n), t, D);
  EXPECT_NEAR(t, trace, 1e-12);
  EXPECT_LT(test::max_abs_diff(D, test::pack_lower(btb, n)), 1e-12);
}

TEST(SharedRoutines, BandCopy) {
  const i8b n = 6;
  std::mt19937 rng(9);
  const dense p = test::random_matrix(rng, n, true);
  context_fixture f;
  f.ctx.n = n;
  // The main diagonal and three subdiagonals hold n + (n-1) + (n-2) + (n-3) = 4n - 6 values, 18
  // for n = 6. The NAN filling makes an unwritten element fail the comparison.
  std::vector<wp> Q(static_cast<std::size_t>(4 * n - 6), NAN);
  l_k7vvp7(f.ctx, test::pack_lower(p, n), Q);
  ASSERT_FALSE(f.eh.terminate);
  std::vector<wp> expected;
  for (i8b k = 0; k <= 3; ++k)
    for (i8b j = 1; j <= n - k; ++j)
      expected.push_back(at(p, n, j + k, j));
  EXPECT_EQ(Q, expected);

  context_fixture small;
  // Order 2 has no third subdiagonal, so the copy must end with an internal error instead of
  // reading outside the triangle.
  small.ctx.n = 2;
  std::vector<wp> q2(2, 0.0);
  l_k7vvp7(small.ctx, std::vector<wp>{1.0, 2.0, 3.0}, q2);
  ASSERT_TRUE(small.eh.terminate);
  EXPECT_EQ(small.last().etype, ehs_internal);
}

} // namespace
} // namespace k7vvsf_test
} // namespace ondrel
