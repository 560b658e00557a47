/*
 * Runs the k7vaig kernel on random and hand-written pedigrees and checks the linked-list inverse,
 * the inbreeding F, the log-determinant, the group count and the messages it leaves. A pedigree
 * and an option set go through run_kernel into a kernel_run; where a second implementation is the
 * yardstick, the same pair goes through run_reference and expect_same_result compares the two.
 * Other tests compare with a dense matrix or with values worked by hand, reading rows through
 * chains(). The pair method is process-wide state, so the tests that force it set it back to 0 at
 * their end. The last tests call k7vllin directly on a small list.
 */
#include "pedigree/k7vaig.hpp"

#include "foundation/test_hooks.hpp"
#include "pedigree/inbreeding_tracer.hpp"
#include "pedigree_fixtures.hpp"
#include "reference_kernel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace k7vaig_test {
namespace {

using testing_support::chains;
using testing_support::expect_matches_dense_oracle;
using testing_support::kernel_options;
using testing_support::kernel_pedigree;
using testing_support::random_pedigree;
using testing_support::random_pedigree_options;

// Holds the outputs of one kernel call, so that two runs on the same pedigree can be compared
// field by field.
struct kernel_run {
  error_handler eh;
  sparse_mtx_llist ainv;
  // Indexed 0..n: element 0 stands for the unknown parent, and the kernel leaves -1 there.
  farray1<wp> F;
  wp logdet = 0;
  i8b G = 0;
  // Starts at -1, which is neither success (0) nor a row number, so a test that asserts 0 also
  // proves that the kernel wrote the field.
  i8b failure = -1;
};

// G is taken by value and copied into the result because the kernel lowers it when groups turn out
// empty; callers read the final count from r.G.
kernel_run run_kernel(const kernel_pedigree &p, const kernel_options &o, i8b G = 0) {
  kernel_run r;
  r.G = G;
  r.F.allocate(0, p.n, 0.0);
  // F is input as well as output in this mode: it carries the fgen values of rows 1..n in and the
  // inbreeding coefficients out. Without the mode it goes in as zeros.
  if (o.fgen)
    for (i8b k = 1; k <= p.n; ++k)
      r.F(k) = p.fgen(k);
  k7vaig(r.eh, p.n, r.ainv, p.ped, r.logdet, o.alpha, o.mgs, o.inbred, o.base, o.sexlinked, o.fgen, o.c, r.G,
         o.f, r.F, r.failure, p.sex);
  return r;
}

// Prepares F and G exactly as run_kernel does, so that a difference between the two results can
// only come from the implementations and not from their input.
kernel_run run_reference(const kernel_pedigree &p, const kernel_options &o, i8b G = 0) {
  kernel_run r;
  r.G = G;
  r.F.allocate(0, p.n, 0.0);
  if (o.fgen)
    for (i8b k = 1; k <= p.n; ++k)
      r.F(k) = p.fgen(k);
  testing_support::reference_k7vaig(r.eh, p.n, r.ainv, p.ped, r.logdet, o, r.G, r.F, r.failure, p.sex);
  return r;
}

// Messages are numbered from 1, hence the loop bounds. The result is a plain vector, so a test can
// compare both the wording and the order of the messages in one assertion.
std::vector<std::string> texts(const error_handler &eh) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back(eh.msg(i).message);
  return out;
}

class KernelOracle : public ::testing::TestWithParam<int> {};

TEST_P(KernelOracle, MatchesTheDenseInverseOfTheTabularRelationshipMatrix) {
  // The method is a global setting and not an argument of k7vaig, so it has to be forced before
  // the first run_kernel call.
  test_hooks::force_pair_method(GetParam());
  for (unsigned seed : {1u, 2u, 3u}) {
    random_pedigree_options o;
    // Gives 275, 300 and 325 rows for seeds 1, 2 and 3, so the size changes along with the random
    // structure.
    o.n = 250 + 25 * seed;
    o.founders = 12;
    o.window = 40;
    o.selfing = 0.02;
    const kernel_pedigree p = random_pedigree(seed, o);
    const kernel_run r = run_kernel(p, {});
    // These checks come first because the matrix comparison below has meaning only for a completed
    // linked list.
    ASSERT_EQ(r.failure, 0);
    ASSERT_EQ(r.eh.message_count, 0);
    ASSERT_EQ(r.ainv.sm_type, sm_linked_list);

    // The returned value doubles as a check on the fixture: a pedigree with hardly any inbreeding
    // would match the oracle without exercising the inbreeding code.
    EXPECT_GT(expect_matches_dense_oracle(p, r.ainv, r.F, r.logdet), 0.2) << "the pedigree should be inbred";
    // With -1 for an unknown parent, D = 0.5 - (F_s + F_d)/4 covers every case without a branch: 1
    // with both parents unknown, 0.75 with one unknown and the other not inbred, 0.5 with two
    // non-inbred parents.
    EXPECT_EQ(r.F(0), -1);
  }
  test_hooks::force_pair_method(0);
}

INSTANTIATE_TEST_SUITE_P(PairMethods, KernelOracle, ::testing::Values(0, 1, -1));

// ---------------------------------------------------------------------------------------------
// Every mode against the plain transcription.

struct mode_case {
  const char *name;
  kernel_options options;
  random_pedigree_options pedigree;
  // Given both to the pedigree generator and to the kernel as G; the two must agree, since the
  // kernel takes the first G rows as groups.
  i8b groups = 0;
  bool dyadic = false; // every coefficient a power of two: exact sums in any order
};

class KernelModes : public ::testing::TestWithParam<mode_case> {};

// The ASSERT macros return from this helper only, so the caller goes on with its next seed or
// method after a mismatch. With exact set, F and the matrix elements must be equal bit for bit,
// while the log-determinant keeps its tolerance in both modes.
void expect_same_result(const kernel_run &r, const kernel_run &ref, i8b n, bool exact) {
  ASSERT_EQ(r.failure, ref.failure);
  // Comparing the texts also covers the number and the order of the notices.
  ASSERT_EQ(texts(r.eh), texts(ref.eh));
  EXPECT_EQ(r.G, ref.G);
  EXPECT_EQ(r.ainv.LX, ref.ainv.LX);
  // The 1 + |ref| factor makes the tolerance relative for large values yet keeps it at about 1e-10
  // when the log-determinant is near zero.
  EXPECT_NEAR(r.logdet, ref.logdet, 1e-10 * (1 + std::abs(ref.logdet)));
  for (i8b i = 0; i <= n; ++i)
    if (exact)
      EXPECT_EQ(r.F(i), ref.F(i)) << "F of " << i;
    else
      EXPECT_NEAR(r.F(i), ref.F(i), 1e-13) << "F of " << i;
  const auto a = chains(r.ainv, n);
  const auto b = chains(ref.ainv, n);
  for (i8b i = 1; i <= n; ++i) {
    // The sizes must agree before the loop, which indexes both rows with the same k. An element
    // stored by only one side fails here, even if its value is zero.
    ASSERT_EQ(a[i].size(), b[i].size()) << "row " << i;
    for (std::size_t k = 0; k < a[i].size(); ++k) {
      // Columns must match position by position, so both the pattern and the order within a row
      // are compared, not just the values.
      EXPECT_EQ(a[i][k].first, b[i][k].first) << "row " << i;
      if (exact)
        EXPECT_EQ(a[i][k].second, b[i][k].second) << "row " << i << " column " << a[i][k].first;
      else
        EXPECT_NEAR(a[i][k].second, b[i][k].second, 1e-9 * (1 + std::abs(b[i][k].second)))
            << "row " << i << " column " << a[i][k].first;
    }
  }
}

// Runs 3 methods by 2 seeds for a mode, six comparisons in total, with a tolerance even for the
// dyadic modes; KernelAssembly does the bitwise comparison.
TEST_P(KernelModes, AgreeWithThePlainTranscription) {
  const mode_case &mc = GetParam();
  for (int method : {0, 1, -1}) {
    test_hooks::force_pair_method(method);
    for (unsigned seed : {11u, 12u}) {
      random_pedigree_options po = mc.pedigree;
      // The case's group count overrides whatever its pedigree options hold, which keeps the
      // fixture in step with the G passed to both runs.
      po.groups = mc.groups;
      const kernel_pedigree p = random_pedigree(seed, po);
      const kernel_run r = run_kernel(p, mc.options, mc.groups);
      const kernel_run ref = run_reference(p, mc.options, mc.groups);
      SCOPED_TRACE(std::string(mc.name) + " method " + std::to_string(method) + " seed " +
                   std::to_string(seed));
      // Without this, a pedigree that both sides reject at the same row would count as agreement,
      // because expect_same_result only asks for equal failure codes.
      ASSERT_EQ(ref.failure, 0) << "the fixture should be valid";
      expect_same_result(r, ref, p.n, false);
    }
  }
  test_hooks::force_pair_method(0);
}

// Where both sides reach the same inbreeding to the last bit (dyadic coefficients), they form the
// same within-family variances, and the assembly must then give every element bit for bit as
// linking the additions in one at a time does.
class KernelAssembly : public ::testing::TestWithParam<mode_case> {};

// Leaves the pair method as it stands and asks for equality to the last bit. The pedigree is
// generated separately for the two runs, so random_pedigree has to give the same rows for the same
// seed and options.
TEST_P(KernelAssembly, IsBitwiseWhereInbreedingIs) {
  const mode_case &mc = GetParam();
  random_pedigree_options po = mc.pedigree;
  po.groups = mc.groups;
  for (unsigned seed : {5u, 6u})
    expect_same_result(run_kernel(random_pedigree(seed, po), mc.options, mc.groups),
                       run_reference(random_pedigree(seed, po), mc.options, mc.groups), po.n, true);
}

// Used by the sex-linked mode, where a row without a valid sex code, or a parent of the wrong sex,
// would stop the kernel.
random_pedigree_options sexed() {
  random_pedigree_options o;
  o.sexed = true;
  o.n = 200;
  return o;
}
// Selfed rows name one parent in both places, which takes the assembly through its separate
// contribution for s == d.
random_pedigree_options selfers() {
  random_pedigree_options o;
  o.selfing = 0.05;
  o.n = 200;
  return o;
}
// Supplies fgen values of at most 3, which run_kernel then hands over in F.
random_pedigree_options with_fgen() {
  random_pedigree_options o;
  o.n = 200;
  o.max_fgen = 3;
  return o;
}

// Options not named in a braces list keep their defaults, and a case that stops after the pedigree
// has no groups and is not dyadic. The dyadic flag may be set only where the coefficients are
// powers of two: 0.3, 0.1 and 0.05 are not exact in binary, so sums with them depend on the order
// of addition. The inbred-line case has its own pedigree options instead of selfers(), because the
// kernel refuses a row with the same parent twice in that mode.
std::vector<mode_case> all_modes() {
  return {mode_case{"plain", {}, selfers(), 0, true},
          mode_case{"mgs", {.mgs = true}, selfers(), 0, true},
          mode_case{"bee", {.mgs = true, .c = 0.3}, selfers()},
          mode_case{"bee, small c", {.mgs = true, .c = 0.1}, selfers()},
          mode_case{"selfing proportion", {.alpha = 0.3}, selfers()},
          mode_case{"base inbreeding", {.base = 0.05}, selfers()},
          mode_case{"inbred lines", {.inbred = true, .base = 0.5}, random_pedigree_options{.n = 80}, 0, true},
          mode_case{"fgen", {.fgen = true}, with_fgen()},
          mode_case{"fgen, bee", {.mgs = true, .fgen = true, .c = 0.2}, with_fgen()},
          mode_case{"sex-linked", {.sexlinked = true}, sexed(), 0, true},
          mode_case{"groups, fixed diagonal", {.f = 0.25}, selfers(), 4, true},
          mode_case{"groups left to progeny", {.f = 0}, selfers(), 4, true},
          mode_case{"groups, f = -1", {.f = -1}, selfers(), 4, true}};
}

// Keeps seven of the thirteen modes. A new mode joins the bitwise test just by setting its flag in
// all_modes, with no second list to maintain.
std::vector<mode_case> dyadic_modes() {
  std::vector<mode_case> out;
  for (const mode_case &mc : all_modes())
    if (mc.dyadic)
      out.push_back(mc);
  return out;
}

// GoogleTest allows only letters, digits and underscores in parameter names, so other characters
// are replaced: "bee, small c" becomes "bee__small_c". Two cases whose names differ only in such
// characters would collide, and names must be unique within a suite. The cast is needed because
// isalnum is undefined for a negative char.
std::string mode_name(const ::testing::TestParamInfo<mode_case> &info) {
  std::string s = info.param.name;
  for (char &ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Modes, KernelModes, ::testing::ValuesIn(all_modes()), mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, KernelAssembly, ::testing::ValuesIn(dyadic_modes()), mode_name);

// ---------------------------------------------------------------------------------------------
// The mode table on small pedigrees: D (read as the reciprocal of a childless diagonal), F and the
// log-determinant.

struct table_case {
  const char *name;
  std::vector<std::pair<i8b, i8b>> rows;
  std::vector<i8b> sexes;
  kernel_options options;
  // May be empty; otherwise element k belongs to row k + 1.
  std::vector<wp> fgen;
  i8b G;
  // It must have no progeny, because each progeny adds to its parent's diagonal and the diagonal
  // would then no longer be 1/D.
  i8b row;   // the row looked at (childless)
  wp D;      // its within-family variance
  wp F;      // its inbreeding
  wp logdet; // of the whole pedigree
};

class KernelTable : public ::testing::TestWithParam<table_case> {};

// Checks one row closely and the rest of the pedigree through the log-determinant, which is the
// sum of ln D over the ordinary rows.
TEST_P(KernelTable, GivesTheVarianceInbreedingAndDeterminant) {
  const table_case &t = GetParam();
  kernel_pedigree p = kernel_pedigree::of(t.rows, t.sexes);
  // Shifts from the zero-based vector to rows numbered from 1; an empty vector leaves the
  // pedigree's own values in place.
  for (std::size_t k = 0; k < t.fgen.size(); ++k)
    p.fgen(static_cast<i8b>(k) + 1) = t.fgen[k];
  const kernel_run r = run_kernel(p, t.options, t.G);
  ASSERT_EQ(r.failure, 0) << texts(r.eh).size();
  const auto rows = chains(r.ainv, p.n);
  // Columns come out in ascending order and a row holds nothing to the right of its diagonal, so
  // back() is the diagonal element.
  EXPECT_DOUBLE_EQ(1 / rows[t.row].back().second, t.D);
  EXPECT_DOUBLE_EQ(r.F(t.row), t.F);
  EXPECT_NEAR(r.logdet, t.logdet, 1e-14);
}

const wp ln2 = std::log(2.0);

// Each log-determinant adds up ln D over the rows: inbred_lines_one_parent has D = 2 for the base
// line and 1.5 for its progeny, hence ln 2 + ln 1.5. In the mgs cases a known first parent takes
// 1/4 off D and a known second one 1/16, which gives 3/4, 15/16 and, for both, 11/16. With fgen,
// three generations give F = 1 - 1/8, while 50 give 1 - 1/1024, the value for ten generations. An
// fgen of exactly 1 on a base row is a case apart, with F = 0.99999 and D = 2.
INSTANTIATE_TEST_SUITE_P(
    Modes, KernelTable,
    ::testing::Values(
        table_case{"base_only", {{0, 0}, {0, 0}, {0, 0}}, {}, {}, {}, 0, 3, 1.0, 0.0, 0.0},
        table_case{"unrelated_parents", {{0, 0}, {0, 0}, {1, 2}}, {}, {}, {}, 0, 3, 0.5, 0.0, std::log(0.5)},
        // Full sibs mated: F = 1/4, D = 0.5 for the sibs and the offspring.
        table_case{"full_sib_mating",
                   {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}},
                   {},
                   {},
                   {},
                   0,
                   5,
                   0.5,
                   0.25,
                   3 * std::log(0.5)},
        table_case{"inbred_lines_base",
                   {{0, 0}, {0, 0}},
                   {},
                   {.inbred = true, .base = 0.7},
                   {},
                   0,
                   2,
                   2.0,
                   0.7,
                   2 * ln2},
        table_case{"inbred_lines_one_parent",
                   {{0, 0}, {1, 0}},
                   {},
                   {.inbred = true, .base = 0.7},
                   {},
                   0,
                   2,
                   1.5,
                   0.7,
                   ln2 + std::log(1.5)},
        // Unrelated inbred lines: kinship 0, D = 1.
        table_case{"inbred_lines_cross",
                   {{0, 0}, {0, 0}, {1, 2}},
                   {},
                   {.inbred = true, .base = 1},
                   {},
                   0,
                   3,
                   1.0,
                   0.99999,
                   2 * ln2},
        table_case{
            "sex_linked_base_male", {{0, 0}}, {1}, {.sexlinked = true}, {}, 0, 1, 0.5, 0.0, std::log(0.5)},
        table_case{"sex_linked_base_female", {{0, 0}}, {2}, {.sexlinked = true}, {}, 0, 1, 1.0, 0.0, 0.0},
        table_case{"sex_linked_sire_only",
                   {{0, 0}, {1, 0}},
                   {1, 2},
                   {.sexlinked = true},
                   {},
                   0,
                   2,
                   0.5,
                   0.0,
                   2 * std::log(0.5)},
        table_case{"sex_linked_female_dam_only",
                   {{0, 0}, {0, 1}},
                   {2, 2},
                   {.sexlinked = true},
                   {},
                   0,
                   2,
                   0.75,
                   0.0,
                   std::log(0.75)},
        table_case{"sex_linked_male_dam_only",
                   {{0, 0}, {0, 1}},
                   {2, 1},
                   {.sexlinked = true},
                   {},
                   0,
                   2,
                   0.25,
                   0.0,
                   std::log(0.25)},
        // Daughter of a base male and base female: F = -1 + D + 1 * A(s,s) + 1/4 A(d,d) = 0.
        table_case{"sex_linked_daughter",
                   {{0, 0}, {0, 0}, {1, 2}},
                   {1, 2, 2},
                   {.sexlinked = true},
                   {},
                   0,
                   3,
                   0.25,
                   0.0,
                   std::log(0.5) + std::log(0.25)},
        // A son takes his X from his dam only: F = -1/2 + D + 1/4 A(d,d) = 0.
        table_case{"sex_linked_son",
                   {{0, 0}, {0, 0}, {1, 2}},
                   {1, 2, 1},
                   {.sexlinked = true},
                   {},
                   0,
                   3,
                   0.25,
                   0.0,
                   std::log(0.5) + std::log(0.25)},
        table_case{"mgs_both_known",
                   {{0, 0}, {0, 0}, {1, 2}},
                   {},
                   {.mgs = true},
                   {},
                   0,
                   3,
                   11.0 / 16,
                   0.0,
                   std::log(11.0 / 16)},
        table_case{"mgs_unknown", {{0, 0}, {1, 0}}, {}, {.mgs = true}, {}, 0, 2, 0.75, 0.0, std::log(0.75)},
        table_case{"mgs_sire_unknown",
                   {{0, 0}, {0, 1}},
                   {},
                   {.mgs = true},
                   {},
                   0,
                   2,
                   15.0 / 16,
                   0.0,
                   std::log(15.0 / 16)},
        // Bees: D = 1 - c^2 (1 + F_d) - (1 + F_s)/4, sum starts at -0.5 - c.
        table_case{"bee_both_known",
                   {{0, 0}, {0, 0}, {1, 2}},
                   {},
                   {.mgs = true, .c = 0.5},
                   {},
                   0,
                   3,
                   0.5,
                   -0.5 - 0.5 + 0.5 + 0.25 + 0.25,
                   std::log(0.5)},
        // Bees, one parent unknown: the same formula with F = -1 for the unknown one.
        table_case{"bee_dam_unknown",
                   {{0, 0}, {1, 0}},
                   {},
                   {.mgs = true, .c = 0.5},
                   {},
                   0,
                   2,
                   0.75,
                   0.0,
                   std::log(0.75)},
        table_case{"bee_sire_unknown",
                   {{0, 0}, {0, 1}},
                   {},
                   {.mgs = true, .c = 0.5},
                   {},
                   0,
                   2,
                   0.75,
                   0.0,
                   std::log(0.75)},
        table_case{"selfing_proportion_sire_only",
                   {{0, 0}, {1, 0}},
                   {},
                   {.alpha = 0.5},
                   {},
                   0,
                   2,
                   1 - 1.25 / 4,
                   0.25,
                   std::log(1 - 1.25 / 4)},
        table_case{"base_inbreeding_one_parent",
                   {{0, 0}, {1, 0}},
                   {},
                   {.base = 0.1},
                   {},
                   0,
                   2,
                   0.75,
                   0.1,
                   std::log(0.75)},
        table_case{"fgen_base_exactly_one", {{0, 0}}, {}, {.fgen = true}, {1.0}, 0, 1, 2.0, 0.99999, ln2},
        table_case{
            "fgen_base_three", {{0, 0}}, {}, {.fgen = true}, {3.0}, 0, 1, 1.875, 0.875, std::log(1.875)},
        table_case{"fgen_base_large",
                   {{0, 0}},
                   {},
                   {.fgen = true},
                   {50.0},
                   0,
                   1,
                   2 - 1.0 / 1024,
                   1 - 1.0 / 1024,
                   std::log(2 - 1.0 / 1024)},
        // One known parent and one generation of selfing: F = 1/2; D = 0.5 - (0 - 1)/4 + 0.5.
        table_case{"fgen_one_parent",
                   {{0, 0}, {1, 0}},
                   {},
                   {.fgen = true},
                   {0.0, 1.0},
                   0,
                   2,
                   1.25,
                   0.5,
                   std::log(1.25)},
        // Both parents known, two generations of selfing: F = 3/4 from a sum of 0.
        table_case{"fgen_both_parents",
                   {{0, 0}, {0, 0}, {1, 2}},
                   {},
                   {.fgen = true},
                   {0, 0, 2},
                   0,
                   3,
                   1.25,
                   0.75,
                   std::log(1.25)},
        // Groups with a fixed diagonal: the group rows start at f, the determinant at -G ln f.
        table_case{"groups_fixed", {{0, 0}, {0, 0}, {1, 2}}, {}, {.f = 0.5}, {}, 2, 3, 1.0, 0.0, 2 * ln2}),
    [](const ::testing::TestParamInfo<table_case> &info) { return std::string(info.param.name); });

// Rows 3 and 4 are full sibs of unrelated parents, so A(3,4) = 1/2 and their progeny have F = 1/4.
// Three progeny in succession are checked, so that the second and third must get the same value as
// the first. Equality is exact because the sums involve only powers of two.
TEST(KernelTable, ConsecutiveFullSibsShareTheirInbreeding) {
  const kernel_pedigree p = kernel_pedigree::of({{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {3, 4}, {3, 4}});
  const kernel_run r = run_kernel(p, {});
  EXPECT_EQ(r.F(5), 0.25);
  EXPECT_EQ(r.F(6), r.F(5));
  EXPECT_EQ(r.F(7), r.F(5));
}

TEST(KernelTable, GroupRowsStartAtTheFixedDiagonal) {
  // Two groups, the second unused: with f > 0 nothing is checked and the count stays.
  const kernel_pedigree p = kernel_pedigree::of({{0, 0}, {0, 0}, {1, 1}, {1, 0}});
  const kernel_run r = run_kernel(p, {.f = 0.25}, 2);
  ASSERT_EQ(r.failure, 0);
  EXPECT_EQ(r.G, 2);
  EXPECT_EQ(r.eh.message_count, 0);
  const auto rows = chains(r.ainv, p.n);
  // An unused group keeps just its starting diagonal f, with no other element in its row.
  EXPECT_EQ(rows[2], (std::vector<std::pair<i8b, wp>>{{2, 0.25}}));
  // Group rows carry the same -1 as an unknown parent, so progeny of groups get the D of a base
  // animal.
  EXPECT_EQ(r.F(1), -1);
  EXPECT_EQ(r.F(2), -1);
  // Row 3: both parents group 1, D = 0.5 - (-1 - 1)/4 = 1.
  EXPECT_EQ(rows[3], (std::vector<std::pair<i8b, wp>>{{1, -1.0}, {3, 1.0}}));
  // The two group rows give -ln 0.25 each. Rows 3 and 4 both have D = 1 and add nothing, row 4
  // because its unknown dam counts as -1 just like its group sire.
  EXPECT_NEAR(r.logdet, -2 * std::log(0.25), 1e-14);
}

// The same pedigree is run with f = 0 and with f = -1, since the sign of f decides how empty
// groups are treated.
TEST(KernelGroups, EmptyGroupsAreNoticedAndConstrained) {
  // Groups 1..5; only group 1 has progeny. f = 0: group 2 (g <= S + 2) is dropped, group 3 gets a
  // constraint row tying it to groups 1 and 2, group 4 and 5 follow the constraint.
  const kernel_pedigree p = kernel_pedigree::of({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}, {1, 1}});
  kernel_run r = run_kernel(p, {.f = 0}, 5);
  ASSERT_EQ(r.failure, 0);
  EXPECT_EQ(texts(r.eh),
            (std::vector<std::string>{"empty Genetic Group 2", "empty Genetic Group 3 generated a Constraint",
                                      "empty Genetic Group 4", "empty Genetic Group 5"}));
  EXPECT_EQ(r.eh.msg(2).etype, ehs_notice);
  EXPECT_FALSE(r.eh.terminate);
  // The terms are the five groups, less 1 for group 2, 2 for the constraint at group 3, and 1 each
  // for groups 4 and 5, which leaves 0.
  EXPECT_EQ(r.G, 5 - 1 - 2 - 1 - 1);
  const auto rows = chains(r.ainv, p.n);
  // The constraint row has ones in the columns of the two earlier groups and a stored zero on its
  // diagonal; the zero is a real element and counts in LX.
  EXPECT_EQ(rows[3], (std::vector<std::pair<i8b, wp>>{{1, 1.0}, {2, 1.0}, {3, 0.0}}));
  // Seven diagonals, the elements (6,1) and (7,1) from the two progeny of group 1, and the two
  // ones of the constraint row.
  EXPECT_EQ(r.ainv.LX, 7 + 2 + 2);

  // f = -1: empty groups are only counted off.
  r = run_kernel(p, {.f = -1}, 5);
  EXPECT_EQ(r.eh.message_count, 0);
  // The four empty groups take one off each, 5 - 4 = 1, and the run leaves no notices.
  EXPECT_EQ(r.G, 1);
}

// Sire and dam order makes no difference: the row with parents (2,1) is counted together with the
// two rows with (1,2). The result is a message only, and the run still completes.
TEST(KernelGroups, TwoGroupsAsParentsAreNoticed) {
  const kernel_pedigree p = kernel_pedigree::of({{0, 0}, {0, 0}, {1, 2}, {1, 2}, {2, 1}});
  const kernel_run r = run_kernel(p, {}, 2);
  ASSERT_EQ(r.failure, 0);
  // Each progeny adds delta/4 = 1/4 to (2,1): three progeny.
  EXPECT_EQ(texts(r.eh),
            (std::vector<std::string>{
                "possible error in genetic group pedigree, 3 direct progeny of groups 1 and 2"}));
  EXPECT_EQ(r.G, 2);
}

// ---------------------------------------------------------------------------------------------
// Data errors stop at the row, without terminating the handler.

struct error_case {
  const char *name;
  std::vector<std::pair<i8b, i8b>> rows;
  std::vector<i8b> sexes;
  kernel_options options;
  i8b G;
  // The number of the first row that is rejected, which the kernel returns in its failure
  // argument.
  i8b failure;
  // May be empty: the two cases with a parent of the wrong sex report their row only through the
  // failure number.
  std::vector<std::string> messages;
};

class KernelErrors : public ::testing::TestWithParam<error_case> {};

// Separates a data error from a fatal one: the row number comes back, the handler is not asked to
// terminate, and LX is 0, so no partly built inverse is left to be used.
TEST_P(KernelErrors, StopAtTheFailingRow) {
  const error_case &e = GetParam();
  const kernel_pedigree p = kernel_pedigree::of(e.rows, e.sexes);
  const kernel_run r = run_kernel(p, e.options, e.G);
  EXPECT_EQ(r.failure, e.failure);
  EXPECT_EQ(texts(r.eh), e.messages);
  EXPECT_FALSE(r.eh.terminate);
  for (i8b i = 1; i <= r.eh.message_count; ++i)
    EXPECT_EQ(r.eh.msg(i).etype, ehs_error);
  EXPECT_EQ(r.ainv.LX, 0);
}

// A parent code must be non-negative and smaller than the row's own number, so a row naming itself
// fails in the same way as one naming a later row. With groups present a sire code of 0 is
// refused, whereas row 2 of the first case, which lacks only its dam, passes.
INSTANTIATE_TEST_SUITE_P(
    Rows, KernelErrors,
    ::testing::Values(
        error_case{
            "missing_sire_with_groups", {{0, 0}, {1, 0}, {0, 2}}, {}, {}, 1, 3, {"Missing id in pedigree."}},
        error_case{"parent_after_progeny",
                   {{0, 0}, {3, 1}, {0, 0}},
                   {},
                   {},
                   0,
                   2,
                   {"Pedigree not sorted properly, Use !SORT."}},
        error_case{
            "own_parent", {{0, 0}, {1, 2}}, {}, {}, 0, 2, {"Pedigree not sorted properly, Use !SORT."}},
        error_case{
            "negative_code", {{0, 0}, {-1, 0}}, {}, {}, 0, 2, {"Pedigree not sorted properly, Use !SORT."}},
        error_case{"selfing_inbred_lines",
                   {{0, 0}, {1, 1}},
                   {},
                   {.inbred = true, .base = 0.5},
                   0,
                   2,
                   {"Selfing not allowed with inbred lines."}},
        error_case{"bad_sex_code",
                   {{0, 0}, {0, 0}},
                   {1, 3},
                   {.sexlinked = true},
                   0,
                   2,
                   {"Invalid Sex Code in pedigree field 4."}},
        error_case{"female_sire", {{0, 0}, {0, 0}, {2, 1}}, {1, 2, 1}, {.sexlinked = true}, 0, 3, {}},
        error_case{"male_dam_of_daughter", {{0, 0}, {0, 1}}, {1, 2}, {.sexlinked = true}, 0, 2, {}}),
    [](const ::testing::TestParamInfo<error_case> &info) { return std::string(info.param.name); });

// Two groups cannot fit into one row. Unlike a bad row, this terminates the handler.
TEST(KernelErrors, GroupsBeyondTheRowsAreRefused) {
  const kernel_pedigree p = kernel_pedigree::of({{0, 0}});
  const kernel_run r = run_kernel(p, {}, 2);
  EXPECT_TRUE(r.eh.terminate);
}

// With n equal to G there is no individual to process: the result is the two diagonals f, and the
// log-determinant is -2 ln 0.5 = 2 ln 2.
TEST(KernelEdges, OnlyGroupRows) {
  const kernel_pedigree p = kernel_pedigree::of({{0, 0}, {0, 0}});
  const kernel_run r = run_kernel(p, {.f = 0.5}, 2);
  EXPECT_EQ(r.failure, 0);
  EXPECT_EQ(r.G, 2);
  EXPECT_NEAR(r.logdet, 2 * ln2, 1e-15);
  EXPECT_EQ(r.ainv.LX, 2);
}

// ---------------------------------------------------------------------------------------------
// k7vllin on its own: the contribution table, linked in one at a time.

TEST(K7vllin, AddsTheContributionTable) {
  struct row_case {
    i8b s, d;
    bool mgs;
    // Index 0 is an empty filler, so that the row number can be used as the index, as in the
    // result of chains().
    std::vector<std::vector<std::pair<i8b, wp>>> rows; // rows 1..4 after adding row 4
  };
  // Rows 1..3 hold only their diagonal 1; row 4 is added with delta 2 and pair (0.5, 0.25).
  const std::vector<row_case> cases = {
      {1, 3, false, {{}, {{1, 1.5}}, {{2, 1}}, {{1, 0.25}, {3, 1.125}}, {{1, -1}, {3, -0.5}, {4, 2}}}},
      {3, 1, false, {{}, {{1, 1.125}}, {{2, 1}}, {{1, 0.25}, {3, 1.5}}, {{1, -0.5}, {3, -1}, {4, 2}}}},
      {2, 2, false, {{}, {{1, 1}}, {{2, 3}}, {{3, 1}}, {{2, -2}, {4, 2}}}},
      {2, 2, true, {{}, {{1, 1}}, {{2, 1 + 2 * 0.5625}}, {{3, 1}}, {{2, -1.5}, {4, 2}}}},
      {2, 0, false, {{}, {{1, 1}}, {{2, 1.5}}, {{3, 1}}, {{2, -1}, {4, 2}}}},
      {0, 3, false, {{}, {{1, 1}}, {{2, 1}}, {{3, 1.125}}, {{3, -0.5}, {4, 2}}}},
      {0, 0, false, {{}, {{1, 1}}, {{2, 1}}, {{3, 1}}, {{4, 2}}}},
  };
  for (const row_case &rc : cases) {
    error_handler eh;
    sparse_mtx_llist a;
    a.spmt_reserve(eh, 4);
    // Slots 1..4 are reserved for the diagonals of the four rows, so LX must already count them
    // before off-diagonal elements are added behind them.
    a.LX = 4;
    for (i8b k = 1; k <= 3; ++k) {
      a.IX(1, k) = k;
      // A zero link ends the row, leaving the diagonal as its only element.
      a.IX(2, k) = 0;
      a.X(k) = 1;
    }
    // Working copies, because k7vllin can change its parent arguments, and the failure message
    // below needs the original codes.
    i8b s = rc.s, d = rc.d;
    k7vllin(eh, a, 4, s, d, 0.5, 0.25, 2.0, rc.mgs);
    EXPECT_EQ(eh.message_count, 0);
    const auto rows = chains(a, 4);
    for (i8b r = 1; r <= 4; ++r)
      EXPECT_EQ(rows[r], rc.rows[r]) << "parents " << rc.s << "," << rc.d << " row " << r;
  }
}

// Row 2 names parents 3 and 5, both later than itself. The sire is dealt with first, which is why
// the second message already shows 0 in the sire's place.
TEST(K7vllin, ParentsOutOfSequenceBecomeUnknown) {
  error_handler eh;
  sparse_mtx_llist a;
  a.spmt_reserve(eh, 3);
  a.LX = 3;
  i8b s = 3, d = 5;
  k7vllin(eh, a, 2, s, d, 0.5, 0.5, 1.0, false);
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "pedigree (SIRE) sequence error (use !SORT qualifier), SIRE set to unknown: 2 3 5",
                "pedigree (DAM) sequence error (use !SORT qualifier), DAM set to unknown: 2 0 5"}));
  // The corrected codes are written back to the caller's variables, so the caller sees the parents
  // that were really used.
  EXPECT_EQ(s, 0);
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(eh.terminate);
  // With both parents unknown the row receives only delta on its diagonal, as a base animal would.
  EXPECT_EQ(chains(a, 2)[2], (std::vector<std::pair<i8b, wp>>{{2, 1.0}}));
}

} // namespace
} // namespace k7vaig_test
} // namespace ondrel
