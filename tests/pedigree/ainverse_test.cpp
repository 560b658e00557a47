/*
 * Tests the building of an inverse relationship matrix from a pedigree, from the JSON entry point
 * down to its checking and sorting steps. The engine tests send a JSON text through
 * call_ainverse_with_json and look at the matrix, the codes and the messages. The chkped tests
 * call the recoding directly, on small tables of cases and on random pedigrees compared with a
 * slower reference, and the sortped tests cover the moving of parents before their progeny. Errors
 * are not thrown but collected in an error_handler, so a test has to look at terminate before it
 * relies on the results.
 */
#include "pedigree/ainverse.hpp"

#include "foundation/json_core.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "reference_chkped.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ondrel {
namespace ainverse_test {
namespace {

using testing_support::text_at;

// Text and severity of one reported message. The defaulted comparison lets whole lists be checked
// with a single EXPECT_EQ.
struct message {
  std::string text;
  i8b etype;
  bool operator==(const message &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a message readably when a
// comparison fails, so it has to stay in the namespace of the type.
void PrintTo(const message &m, std::ostream *os) {
  *os << '(' << m.etype << ") " << m.text;
}

std::vector<message> messages(const error_handler &eh) {
  std::vector<message> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back({eh.msg(i).message, eh.msg(i).etype});
  return out;
}

// Leaves out the severity; a test that depends on it has to use messages() or look at etype
// itself.
std::vector<std::string> texts(const error_handler &eh) {
  std::vector<std::string> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back(eh.msg(i).message);
  return out;
}

// The running count n makes sat_set append. An empty list never enters the loop, so it is sized to
// 0 explicitly. The error handler is local, so messages raised while filling are dropped.
string_array strings(const std::vector<std::string> &v) {
  error_handler eh;
  string_array a;
  i8b n = 0;
  for (const auto &s : v)
    a.sat_set(eh, s, &n);
  if (v.empty())
    a.sat_resize(eh, 0);
  return a;
}

std::vector<std::string> uids(const tainverse &r) {
  std::vector<std::string> out;
  for (i8b k = 1; k <= r.uid.sat_size(); ++k)
    out.emplace_back(text_at(r.uid, k));
  return out;
}

// One triple per individual: its own code, the code of the male parent and the code of the female
// parent, with 0 for an unknown parent.
std::vector<std::array<i8b, 3>> rows(const tainverse &r) {
  std::vector<std::array<i8b, 3>> out;
  for (i8b k = 1; k <= r.n; ++k)
    out.push_back({r.pedigree(k, 1), r.pedigree(k, 2), r.pedigree(k, 3)});
  return out;
}

// Keeps the messages and the result of one call together, so that a helper can return both by
// value.
struct run {
  error_handler eh;
  tainverse r;
};

// With convert true the matrix comes back in coordinate form (sm_sparse), otherwise as the linked
// list in which it was built.
run from_json(const std::string &json, bool convert = true) {
  run x;
  call_ainverse_with_json(x.eh, json, x.r, convert);
  return x;
}

// Members without the enclosing braces, so that a test can append options before closing the
// object. A and B are unrelated base animals and C is their offspring.
const std::string abc = R"("id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"])";

// ---------------------------------------------------------------------------------------------
// The engine end to end.

TEST(AinverseEngine, ParentsAndOffspringInCoordinateForm) {
  run x = from_json("{" + abc + "}");
  ASSERT_FALSE(x.eh.terminate) << x.eh.eht_last_message();
  EXPECT_EQ(x.eh.message_count, 0);
  const tainverse &r = x.r;
  EXPECT_TRUE(r.inverted);
  EXPECT_EQ(r.n, 3);
  EXPECT_EQ(uids(r), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(rows(r), (std::vector<std::array<i8b, 3>>{{1, 0, 0}, {2, 0, 0}, {3, 1, 2}}));
  ASSERT_EQ(r.SMTX.sm_type, sm_sparse);
  // Lower triangle, row by row. A and B each start with 1 on the diagonal. C has a within-family
  // variance of 0.5, so its weight is 2: it adds 2 at (3,3), -1 at (3,1) and (3,2), and 0.5 at
  // (1,1), (2,1) and (2,2). These numbers are exact in binary, which is why plain equality works.
  const std::vector<std::tuple<i8b, i8b, wp>> expected = {{1, 1, 1.5},  {2, 1, 0.5},  {2, 2, 1.5},
                                                          {3, 1, -1.0}, {3, 2, -1.0}, {3, 3, 2.0}};
  ASSERT_EQ(r.SMTX.LX, 6);
  for (i8b k = 1; k <= 6; ++k)
    EXPECT_EQ((std::tuple<i8b, i8b, wp>{r.SMTX.IX(1, k), r.SMTX.IX(2, k), r.SMTX.X(k)}), expected[k - 1]);
  // The determinant is that of the relationship matrix, not of its inverse: the product of the
  // within-family variances 1, 1 and 0.5.
  EXPECT_DOUBLE_EQ(r.logdet, std::log(0.5));
  ASSERT_TRUE(r.inbreeding.allocated());
  EXPECT_EQ(r.inbreeding.lbound(), 0);
  // The array starts at index 0, the code of an unknown parent. The -1 there lets one formula
  // serve all rows: 0.5 - 0.25 * (-1 - 1) gives 1 for a base animal, and 0.5 - 0.25 * (0 + 0)
  // gives 0.5 for C.
  EXPECT_EQ(std::vector<wp>(r.inbreeding.begin(), r.inbreeding.end()), (std::vector<wp>{-1, 0, 0, 0}));
  EXPECT_FALSE(r.level_or_sex.allocated());
}

TEST(AinverseEngine, WithoutConversionTheListStays) {
  run x = from_json("{" + abc + "}", false);
  ASSERT_FALSE(x.eh.terminate);
  EXPECT_EQ(x.r.SMTX.sm_type, sm_linked_list);
}

TEST(AinverseEngine, PsortStopsAfterOrdering) {
  // With psort the call ends once the rows are ordered, so there is no matrix, determinant or
  // inbreeding. The sex values move with their rows and are stored plus one: C, A, B with 1, 0, 1
  // become A, B, C with 1, 2, 2.
  run x = from_json(R"({"id": ["C", "A", "B"], "male": ["A", "0", "0"], "female": ["B", "0", "0"],
                        "sex": [1, 0, 1], "psort": true})");
  ASSERT_FALSE(x.eh.terminate) << x.eh.eht_last_message();
  EXPECT_FALSE(x.r.inverted);
  EXPECT_EQ(x.r.logdet, 0.0);
  EXPECT_EQ(x.r.SMTX.LX, 0);
  EXPECT_EQ(x.r.SMTX.sm_type, sm_sparse); // an empty container is only relabelled
  EXPECT_FALSE(x.r.inbreeding.allocated());
  EXPECT_EQ(uids(x.r), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(rows(x.r), (std::vector<std::array<i8b, 3>>{{1, 0, 0}, {2, 0, 0}, {3, 1, 2}}));
  EXPECT_EQ(std::vector<wp>(x.r.level_or_sex.begin(), x.r.level_or_sex.end()), (std::vector<wp>{1, 2, 2}));
}

TEST(AinverseEngine, NumericIdentities) {
  // Numbers are turned into texts before the recoding, so a numeric 0 is an unknown parent just
  // like "0".
  run x = from_json(R"({"id": [1, 2, 3], "male": [0, 0, 1], "female": [0, 0, 2]})");
  ASSERT_FALSE(x.eh.terminate) << x.eh.eht_last_message();
  EXPECT_EQ(uids(x.r), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(rows(x.r), (std::vector<std::array<i8b, 3>>{{1, 0, 0}, {2, 0, 0}, {3, 1, 2}}));
}

TEST(AinverseEngine, ScalarOptionsAsOneElementArrays) {
  // An option may be a plain value or an array of one element. A group offset of -1 is accepted,
  // and neither the unknown key foo nor ID, which differs from id in case, stops the call. The
  // 11/16 below is 1 - 1/4 - 1/16: a quarter for the male parent and a sixteenth for the maternal
  // grandsire.
  run x = from_json("{" + abc + R"(, "mgs": [1], "groupoffset": -1, "selfing": -0.3, "foo": 3, "ID": 1})");
  ASSERT_FALSE(x.eh.terminate) << x.eh.eht_last_message();
  // MGS: D of C = 11/16.
  EXPECT_DOUBLE_EQ(x.r.logdet, std::log(11.0 / 16));
}

TEST(AinverseEngine, SelfingLevelsOfBaseParentsDefaultToSinglePrecision) {
  // X and Y occur only as parents, so they have no fgen value of their own and take the default of
  // 0.01. That default is held in single precision, and widening it gives the digits expected
  // below; a double 0.01 would not compare equal.
  run x = from_json(
      R"({"id": ["C", "D"], "male": ["X", "X"], "female": ["Y", "Y"], "fgen": [0, 2], "psort": true})");
  ASSERT_FALSE(x.eh.terminate) << x.eh.eht_last_message();
  EXPECT_TRUE(x.r.selfing_levels);
  EXPECT_EQ(uids(x.r), (std::vector<std::string>{"X", "Y", "C", "D"}));
  EXPECT_EQ(std::vector<wp>(x.r.level_or_sex.begin(), x.r.level_or_sex.end()),
            (std::vector<wp>{0.009999999776482582, 0.009999999776482582, 0, 2}));
}

TEST(AinverseEngine, KernelFaultNamesTheRow) {
  // Groups without a male parent: the group row lands beyond code G (base parent X comes first).
  run x = from_json(R"({"id": ["G1", "A"], "male": ["0", "X"], "female": ["0", "0"], "groups": 1})");
  EXPECT_TRUE(x.eh.terminate);
  EXPECT_EQ(texts(x.eh),
            (std::vector<std::string>{"Missing id in pedigree.",
                                      "Fault for individual 2 when calculating the inverse pedigree."}));
  EXPECT_FALSE(x.r.inverted);
}

TEST(AinverseEngine, WrongKindOfScalarIsReportedAtTheEnd) {
  // Here the bad option follows the identities in the text, in the next test it precedes them. In
  // both cases the library's error ends up as the first message.
  run x = from_json("{" + abc + R"(, "groups": "two"})");
  EXPECT_TRUE(x.eh.terminate);
  ASSERT_GE(x.eh.message_count, 1);
  EXPECT_EQ(x.eh.msg(1).message, "the following error was thrown by the JSON library");
}

TEST(AinverseEngine, WrongKindOfScalarStopsTheCallWhenTheIdentitiesAreRead) {
  // Reading the identities reports the pending error, so the rows that would be moved are not.
  run x = from_json(R"({"selfing": "half", "id": ["C", "A", "B"], "male": ["A", "0", "0"],
                        "female": ["B", "0", "0"]})");
  EXPECT_TRUE(x.eh.terminate);
  ASSERT_GE(x.eh.message_count, 1);
  EXPECT_EQ(x.eh.msg(1).message, "the following error was thrown by the JSON library");
  for (const std::string &t : texts(x.eh))
    EXPECT_EQ(t.find("moved"), std::string::npos) << t;
  EXPECT_EQ(x.r.n, 0);
}

TEST(AinverseEngine, InvalidJsonText) {
  run x = from_json("{" + abc);
  EXPECT_TRUE(x.eh.terminate);
  EXPECT_EQ(x.eh.msg(1).message, "the following error was thrown by the JSON library");
  EXPECT_EQ(x.r.n, 0);
}

TEST(AinverseEngine, ResetKeepsTheFlagsAndDeterminant) {
  // B has one known parent, so its variance is 0.75 and the log determinant is not 0. A reset that
  // cleared it would therefore show up in the comparison below.
  run x = from_json(R"({"id": ["A", "B"], "male": ["0", "A"], "female": ["0", "0"], "sex": [0, 1]})");
  ASSERT_FALSE(x.eh.terminate) << x.eh.eht_last_message();
  const wp logdet = x.r.logdet;
  x.r.tainv_reset();
  EXPECT_EQ(x.r.n, 0);
  EXPECT_FALSE(x.r.inverted);
  EXPECT_TRUE(x.r.gender);
  EXPECT_EQ(x.r.logdet, logdet);
  EXPECT_EQ(x.r.uid.sat_size(), 0);
  EXPECT_EQ(x.r.SMTX.LX, 0);
  EXPECT_FALSE(x.r.pedigree.allocated());
  EXPECT_FALSE(x.r.level_or_sex.allocated());
  EXPECT_FALSE(x.r.inbreeding.allocated());
}

// ---------------------------------------------------------------------------------------------
// The keys: every message that ends the call.

struct key_case {
  // Becomes the last part of the test name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char *name;
  std::string json;
  // The complete list in order of reporting, not a selection: one additional message makes the
  // case fail.
  std::vector<std::string> messages;
};

class AinverseKeys : public ::testing::TestWithParam<key_case> {};

// Whatever the key, the first message must be an error and nothing may have been inverted.
// Continuation lines are compared by text only; their severity has a test of its own below.
TEST_P(AinverseKeys, EndTheCallWithTheirMessage) {
  const key_case &k = GetParam();
  run x = from_json(k.json);
  EXPECT_TRUE(x.eh.terminate);
  EXPECT_EQ(texts(x.eh), k.messages);
  EXPECT_EQ(x.eh.msg(1).etype, ehs_error);
  EXPECT_FALSE(x.r.inverted);
}

// Kept apart from the identities so that cases can leave out id or spell it differently. It has to
// be defined before three, which is built from it.
const std::string mf = R"("male": ["0", "0", "A"], "female": ["0", "0", "B"])";
const std::string three = R"("id": ["A", "B", "C"], )" + mf;

// A scalar counts as a list of one, so a single id "A" is too few individuals and a single female
// "B" fails the count. A repeated key is an error even when both values agree. Key names are case
// sensitive, so ID does not supply the identities. An offset of -0.5 fails although -1 is allowed.
// A range error takes two lines, the second giving the actual range: whole numbers for sex, three
// decimals for fgen.
INSTANTIATE_TEST_SUITE_P(
    Table, AinverseKeys,
    ::testing::Values(key_case{"twice",
                               "{" + three + R"(, "mgs": 1, "mgs": 1})",
                               {"multiple values have been supplied for mgs when only one was expected"}},
                      key_case{"one_id",
                               R"({"id": ["A"], "male": ["0"], "female": ["0"]})",
                               {"Too few individuals in the pedigree."}},
                      key_case{"scalar_id",
                               R"({"id": "A", "male": "0", "female": "0"})",
                               {"Too few individuals in the pedigree."}},
                      key_case{"fgen2_several",
                               "{" + three + R"(, "fgen2": [1, 2]})",
                               {"There should be just one selfing value for parents."}},
                      key_case{"fgen2_negative",
                               "{" + three + R"(, "fgen2": -0.5})",
                               {"The selfing value for parents must not be negative."}},
                      key_case{"groups_several",
                               "{" + three + R"(, "groups": [1, 2]})",
                               {"There should be just one number of groups."}},
                      key_case{"groups_negative",
                               "{" + three + R"(, "groups": -1})",
                               {"The number of groups must not be negative."}},
                      key_case{"offset_several",
                               "{" + three + R"(, "groupoffset": [1, 2]})",
                               {"There should be just one group offset value."}},
                      key_case{"offset_negative",
                               "{" + three + R"(, "groupoffset": [-0.5]})",
                               {"The groups offset must be -1 or >= 0."}},
                      key_case{"selfing_several",
                               "{" + three + R"(, "selfing": [0.1, 0.2]})",
                               {"There should be just one selfing value."}},
                      key_case{"inbreed_several",
                               "{" + three + R"(, "inbreed": [0.1, 0.2]})",
                               {"There should be just one inbreeding value for parents."}},
                      key_case{"mgs_several",
                               "{" + three + R"(, "mgs": [1, 2]})",
                               {"There should be just one msg indicator."}},
                      key_case{"psort_several",
                               "{" + three + R"(, "psort": [true, false]})",
                               {"There should be just one sort pedigree indicator."}},
                      key_case{"no_id", "{" + mf + "}", {"Individuals not found in JSON object."}},
                      key_case{"id_in_capitals",
                               R"({"ID": ["A", "B", "C"], )" + mf + "}",
                               {"Individuals not found in JSON object."}},
                      key_case{"no_male",
                               R"({"id": ["A", "B", "C"], "female": ["0", "0", "B"]})",
                               {"Male parents not found in JSON object."}},
                      key_case{"male_count",
                               R"({"id": ["A", "B", "C"], "male": ["0", "0"], "female": ["0", "0", "B"]})",
                               {"Number of male parents does not match the number of individuals."}},
                      key_case{"no_female",
                               R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"]})",
                               {"Female parents not found in JSON object."}},
                      key_case{"female_count",
                               R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": "B"})",
                               {"Number of female parents does not match the number of individuals."}},
                      key_case{"fgen_count",
                               "{" + three + R"(, "fgen": [1, 2]})",
                               {"Number of selfing values does not match the number of individuals."}},
                      key_case{"sex_count",
                               "{" + three + R"(, "sex": [1, 0, 1, 0]})",
                               {"Number of sex values does not match the number of individuals."}},
                      key_case{"sex_range",
                               "{" + three + R"(, "sex": [0, 2, 1]})",
                               {"Was expecting the values supplied for sex to be in the range (0, 1).",
                                "Actual range was [0,2]."}},
                      key_case{"fgen_range",
                               "{" + three + R"(, "fgen": [0, 120.5, 3]})",
                               {"Was expecting the values supplied for fgen to be in the range (0, 100).",
                                "Actual range was [0.000,120.500]."}},
                      key_case{"fgen_and_sex",
                               "{" + three + R"(, "fgen": [0, 1, 2], "sex": [0, 1, 0]})",
                               {"Only one of selfing_levels and gender can be set."}},
                      key_case{"inbreeding_and_selfing",
                               "{" + three + R"(, "inbreed": 0.1, "selfing": 0.2})",
                               {"Only one of selfing and inbreeding can be set."}}),
    [](const ::testing::TestParamInfo<key_case> &info) { return std::string(info.param.name); });

// The table above compares texts alone, so this pins the second line as a continuation and not as
// an error of its own.
TEST(AinverseKeys, RangeLinesContinueTheError) {
  run x = from_json("{" + three + R"(, "sex": [0, 2, 1]})");
  ASSERT_EQ(x.eh.message_count, 2);
  EXPECT_EQ(x.eh.msg(2).etype, ehs_continuation);
}

// ---------------------------------------------------------------------------------------------
// Checks and recoding.

struct pedigree_input {
  // The cases below fill this struct by position, so the order of the members matters: id, male,
  // female, mv, sex, fgen, groups, bee.
  std::vector<std::string> id, male, female;
  // Further texts, besides the built-in ones, that mean an unknown parent.
  std::vector<std::string> mv = {};
  // One code per row, 0 for male and 1 for female. Empty means that no sex is given.
  std::vector<i8b> sex = {};
  std::vector<wp> fgen = {};
  i8b groups = 0;
  // When set, no warning is given for an identity that is used both as male and as female parent.
  bool bee = false;
};

// Calls the recoding directly, past the JSON keys and their checks. The optional arrays are
// allocated only when values are given, since an unallocated array is how chkped is told that
// there are none. The 0.25 is the selfing level for parents without a row of their own.
run check(const pedigree_input &p) {
  run x;
  farray1<wp> fgen;
  farray1<i8b> sex;
  if (!p.fgen.empty()) {
    fgen.allocate(1, static_cast<i8b>(p.fgen.size()));
    for (std::size_t k = 0; k < p.fgen.size(); ++k)
      fgen(static_cast<i8b>(k) + 1) = p.fgen[k];
  }
  if (!p.sex.empty()) {
    sex.allocate(1, static_cast<i8b>(p.sex.size()));
    for (std::size_t k = 0; k < p.sex.size(); ++k)
      sex(static_cast<i8b>(k) + 1) = p.sex[k];
  }
  chkped(x.eh, strings(p.id), strings(p.male), strings(p.female), fgen, sex, static_cast<i8b>(p.id.size()),
         strings(p.mv), 0.25, p.bee, p.groups, x.r);
  return x;
}

TEST(Chkped, BaseParentsFirstInTextOrder) {
  run x = check({{"C", "D"}, {"X", "X"}, {"Y", "Y"}});
  ASSERT_FALSE(x.eh.terminate);
  // X and Y have no rows, so they are added in front with codes 1 and 2. The given rows keep their
  // order and move up to 3 and 4.
  EXPECT_EQ(uids(x.r), (std::vector<std::string>{"X", "Y", "C", "D"}));
  EXPECT_EQ(rows(x.r), (std::vector<std::array<i8b, 3>>{{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}}));
  EXPECT_FALSE(x.r.inverted);
}

TEST(Chkped, UnknownParentTexts) {
  // "na" and "NaN" are identities; "0", "NA", "nan", blanks and the user's codes are unknown.
  run x = check({{"A", "B", "C", "D", "E", "F"},
                 {"0", "NA", "nan", "  ", "-", "na"},
                 {"NaN", "0 ", "", "unk", "0", "0"},
                 {"-", "unk"}});
  ASSERT_FALSE(x.eh.terminate) << x.eh.eht_last_message();
  // The two added parents are sorted by character code, so the capital N puts NaN before na. That
  // makes A code 3 with female parent 1, and F code 8 with male parent 2; the other texts all
  // become 0.
  EXPECT_EQ(uids(x.r), (std::vector<std::string>{"NaN", "na", "A", "B", "C", "D", "E", "F"}));
  EXPECT_EQ(rows(x.r),
            (std::vector<std::array<i8b, 3>>{
                {1, 0, 0}, {2, 0, 0}, {3, 0, 1}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}, {8, 2, 0}}));
}

TEST(Chkped, LevelOrSexOfBaseParentsAndRows) {
  run x = check({{"C", "D"}, {"X", "Y"}, {"Y", "Z"}, {}, {0, 1}});
  ASSERT_FALSE(x.eh.terminate) << x.eh.eht_last_message();
  // X male parent: 1; Y male and female parent: 1; Z only female parent: 2; rows sex + 1.
  EXPECT_EQ(uids(x.r), (std::vector<std::string>{"X", "Y", "Z", "C", "D"}));
  EXPECT_EQ(std::vector<wp>(x.r.level_or_sex.begin(), x.r.level_or_sex.end()),
            (std::vector<wp>{1, 1, 2, 1, 2}));
  EXPECT_TRUE(x.r.gender);

  // With selfing levels the added parent X gets the 0.25 passed by check(), while the rows keep
  // their own 1.5 and 3.
  run y = check({{"C", "D"}, {"X", "0"}, {"0", "0"}, {}, {}, {1.5, 3}});
  EXPECT_EQ(std::vector<wp>(y.r.level_or_sex.begin(), y.r.level_or_sex.end()),
            (std::vector<wp>{0.25, 1.5, 3}));
  EXPECT_TRUE(y.r.selfing_levels);
}

struct check_case {
  const char *name;
  pedigree_input input;
  std::vector<message> messages;
  // True in just those cases that expect a message of severity 4; warnings, with severity 3, let
  // the recoding finish.
  bool terminate;
};

// Compares the full list of messages with their severities, so a change in the order of the checks
// fails here even if the same messages appear.
class ChkpedMessages : public ::testing::TestWithParam<check_case> {};

TEST_P(ChkpedMessages, InTheOrderOfTheChecks) {
  const check_case &c = GetParam();
  run x = check(c.input);
  EXPECT_EQ(messages(x.eh), c.messages);
  EXPECT_EQ(x.eh.terminate, c.terminate);
}

// Identities match without regard to trailing blanks, so "B " is its own parent "B". The warning
// about the same parent twice prints the male text as given, hence the two blanks after A. Of
// several duplicates only the first in text order is named: A, although B repeats earlier.
// Warnings about parents used in both columns come before the errors of single rows. In
// both_columns_group, G is the one group row and so is exempt from that warning.
INSTANTIATE_TEST_SUITE_P(
    Table, ChkpedMessages,
    ::testing::Values(
        check_case{"missing_id",
                   {{"0", "B"}, {"0", "0"}, {"0", "0"}},
                   {{"One of the pedigree ids is missing at row 1.", 4}},
                   true},
        check_case{"own_male_parent",
                   {{"A", "B "}, {"0", "B"}, {"0", "0"}},
                   {{"B cannot be its own male parent.", 4}},
                   true},
        check_case{"own_female_parent",
                   {{"A", "B"}, {"0", "0"}, {"0", "B"}},
                   {{"B cannot be its own female parent.", 4}},
                   true},
        check_case{"both_columns",
                   {{"A", "B", "C", "D"}, {"0", "0", "B", "A"}, {"0", "0", "A", "B"}},
                   {{"A is both a male and female parent.", 3}, {"B is both a male and female parent.", 3}},
                   false},
        check_case{"both_columns_mgs",
                   {{"A", "B", "C", "D"}, {"0", "0", "B", "A"}, {"0", "0", "A", "B"}, {}, {}, {}, 0, true},
                   {},
                   false},
        check_case{"both_columns_group",
                   {{"G", "B", "C", "D"}, {"0", "G", "G", "0"}, {"0", "0", "0", "G"}, {}, {}, {}, 1},
                   {},
                   false},
        check_case{
            "same_parent_twice",
            {{"A", "B"}, {"0", "A "}, {"0", "A"}},
            {{"A is both a male and female parent.", 3}, {"B has A  as both male and female parent.", 3}},
            false},
        check_case{"duplicate",
                   {{"B", "C", "B", "A", "A"}, {"0", "0", "0", "0", "0"}, {"0", "0", "0", "0", "0"}},
                   {{"A occurs more than once in the pedigree.", 4}},
                   true},
        check_case{"warnings_before_row_errors",
                   {{"A", "B", "0"}, {"0", "A", "0"}, {"0", "A", "0"}},
                   {{"A is both a male and female parent.", 3},
                    {"B has A as both male and female parent.", 3},
                    {"One of the pedigree ids is missing at row 3.", 4}},
                   true},
        check_case{"male_used_as_dam",
                   {{"P", "Q"}, {"0", "0"}, {"0", "P"}, {}, {0, 1}},
                   {{"P has sex=male but is a female parent.", 4}},
                   true},
        check_case{"female_used_as_sire",
                   {{"P", "Q", "R"}, {"0", "0", "Q"}, {"0", "0", "0"}, {}, {0, 1, 0}},
                   {{"Q has sex=female but is a male parent.", 4}},
                   true},
        check_case{"too_many_groups",
                   {{"A", "B"}, {"0", "0"}, {"0", "0"}, {}, {}, {}, 3},
                   {{"The number of groups (3) is larger than the number of individuals (2).", 4}},
                   true}),
    [](const ::testing::TestParamInfo<check_case> &info) { return std::string(info.param.name); });

TEST(Chkped, Helpers) {
  const string_array mv = strings({"x", "y "});
  // Trailing blanks are ignored on both sides, so "y" matches the code "y ". A leading blank
  // counts, and so does case.
  for (const char *t : {"", "  ", "0", "0  ", "nan", "NA", "x", "x ", "y"})
    EXPECT_TRUE(ismissing(t, mv)) << '"' << t << '"';
  for (const char *t : {" 0", "na", "NaN", "X", "00"})
    EXPECT_FALSE(ismissing(t, mv)) << '"' << t << '"';

  error_handler eh;
  string_array unique;
  i8b count = -1;
  // The two spellings of b are one value, and "0" and the user code x are left out, so six texts
  // give two. The start value of -1 shows that the count is set and not added to.
  get_unique_sorted_vals(eh, 6, strings({"b", "0", "a", "b ", "x", "a"}), count, unique, mv);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(rtrim_view(text_at(unique, 1)), "a");
  EXPECT_EQ(rtrim_view(text_at(unique, 2)), "b");
  // With nothing but unknown texts, the list left by the previous call must be emptied and not
  // merely given a count of 0.
  get_unique_sorted_vals(eh, 2, strings({"0", "NA"}), count, unique, mv);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(unique.sat_size(), 0);
}

// The recoding against its step-by-step transcription, on random pedigrees with unknown parents,
// user codes, groups, sex codes, selfing levels, duplicates and spellings that differ in trailing
// blanks.
TEST(Chkped, AgreesWithTheStepByStepRecoding) {
  // The seed is fixed, so a failing trial can be repeated with the same standard library. How
  // std::shuffle draws from the generator is left to the implementation, so other libraries may
  // see other pedigrees.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int compared = 0, failed = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int m = 2 + pick(40);
    pedigree_input p;
    // Gives a different name for each k, such as A0 for 0 and B1 for 27. Some of them, like P0 for
    // 15, are also texts that parent() makes up, so such a parent may turn out to have a row.
    auto name = [&](int k) {
      return std::string(1, static_cast<char>('A' + k % 26)) + std::to_string(k / 26);
    };
    // Shuffling twice as many names as there are rows and taking the first m leaves the identities
    // unsorted and with gaps.
    std::vector<int> order(2 * m);
    for (int k = 0; k < 2 * m; ++k)
      order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < m; ++i)
      p.id.push_back(trial % 7 == 0 && i > 0 && pick(10) == 0 ? p.id[pick(i)] : name(order[i]));
    // Mostly earlier rows (a few later ones, for the ordering), base parents in several spellings,
    // unknown texts.
    auto parent = [&](int i) -> std::string {
      const int r = pick(10);
      if (r == 0)
        return std::vector<std::string>{"0", "NA", "nan", "", "  ", "unk", "na"}[pick(7)];
      if (r == 1)
        return "P" + std::to_string(pick(6)) + std::string(pick(3), ' ');
      // The first row has no earlier one to choose from, and pick(0) would divide by zero.
      if (i == 0)
        return "0";
      // Usually an earlier row. One time in eight of the r == 2 draws it is any row, which can put
      // a parent after its progeny. This needs the complete list of identities, so the loop above
      // has to run first.
      const int j = r == 2 && pick(8) == 0 ? pick(m) : pick(i);
      return j == i ? std::string("0") : p.id[j] + (pick(10) == 0 ? " " : "");
    };
    for (int i = 0; i < m; ++i) {
      p.male.push_back(parent(i));
      p.female.push_back(pick(20) == 0 ? p.male.back() : parent(i));
    }
    p.mv = {"unk"};
    // At most two groups, and m is at least 2, so the error about too many groups is not reached
    // here.
    p.groups = pick(4) == 0 ? pick(3) : 0;
    p.bee = pick(5) == 0;
    if (pick(4) == 0)
      for (int i = 0; i < m; ++i) {
        bool as_male = false, as_female = false;
        for (int j = 0; j < m; ++j) {
          // The sex is derived from the use as a parent, compared without trailing blanks as in
          // the recoding. Random codes would contradict that use in nearly all trials and hide the
          // successful path.
          as_male = as_male || equal_trimmed(p.male[j], p.id[i]);
          as_female = as_female || equal_trimmed(p.female[j], p.id[i]);
        }
        p.sex.push_back(as_male ? 0 : as_female ? 1 : pick(2));
        // Flips one code in thirty, to reach the errors about sex contradicting the use as a
        // parent.
        if (pick(30) == 0)
          p.sex.back() = 1 - p.sex.back();
      }
    if (pick(4) == 0)
      for (int i = 0; i < m; ++i)
        p.fgen.push_back(pick(5));

    run fast = check(p);
    run slow;
    {
      farray1<wp> fgen;
      farray1<i8b> sex;
      if (!p.fgen.empty()) {
        fgen.allocate(1, m);
        for (int k = 0; k < m; ++k)
          fgen(k + 1) = p.fgen[k];
      }
      if (!p.sex.empty()) {
        sex.allocate(1, m);
        for (int k = 0; k < m; ++k)
          sex(k + 1) = p.sex[k];
      }
      // The reference must get exactly the arguments that check() passes, including the 0.25;
      // otherwise the levels of added parents would differ.
      testing_support::reference_chkped(slow.eh, strings(p.id), strings(p.male), strings(p.female), fgen, sex,
                                        m, strings(p.mv), 0.25, p.bee, p.groups, slow.r);
    }
    // Messages are compared before the results, since they have to agree for failed trials too.
    ASSERT_EQ(messages(fast.eh), messages(slow.eh)) << "trial " << trial;
    ASSERT_EQ(fast.eh.terminate, slow.eh.terminate) << "trial " << trial;
    // After an error the contents of the result are not compared, only the messages and the flag.
    if (fast.eh.terminate) {
      ++failed;
      continue;
    }
    ++compared;
    ASSERT_EQ(fast.r.n, slow.r.n) << "trial " << trial;
    ASSERT_EQ(uids(fast.r), uids(slow.r)) << "trial " << trial;
    ASSERT_EQ(rows(fast.r), rows(slow.r)) << "trial " << trial;
    ASSERT_EQ(fast.r.level_or_sex, slow.r.level_or_sex) << "trial " << trial;
    EXPECT_EQ(fast.r.gender, slow.r.gender);
    EXPECT_EQ(fast.r.selfing_levels, slow.r.selfing_levels);
  }
  // Guards against a generator that produces only failures or only successes, in which case the
  // loop would pass while testing little.
  EXPECT_GT(compared, 100);
  EXPECT_GT(failed, 20);
}

// The engine takes the identities of a JSON object as views of the tree's texts: the same identities,
// codes and messages as reading them with the string-array getter, numbers and logicals included.
TEST(Chkped, IdentitiesFromJsonAsTheGetterReadsThem) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int trial = 0; trial < 200; ++trial) {
    const int m = 2 + pick(30);
    // Identity k as JSON: a string (sometimes with trailing blanks) or a number.
    auto identity = [&](int k) -> std::string {
      // The form is drawn anew at each call, so a parent can be written differently from the row
      // it was drawn from and may then count as another identity. That is fine here, because only
      // the agreement of the two ways of reading matters.
      switch (pick(8)) {
      case 0:
        return std::to_string(k + 1);
      case 1:
        return std::to_string(k + 1) + ".0";
      default:
        return "\"I" + std::to_string(k) + (pick(6) == 0 ? " " : "") + "\"";
      }
    };
    auto parent = [&](int i) -> std::string {
      const int r = pick(12);
      if (r == 0)
        return std::vector<std::string>{"\"0\"", "0", "\"NA\"", "\"\"", "true", "2.5", "\"x \""}[pick(7)];
      if (r == 1)
        return "\"P" + std::to_string(pick(4)) + std::string(pick(3), ' ') + "\"";
      return i == 0 ? "\"0\"" : identity(pick(i));
    };
    std::string id, male, female;
    for (int i = 0; i < m; ++i) {
      const char *sep = i > 0 ? "," : "";
      id += sep + identity(i);
      male += sep + parent(i);
      female += sep + parent(i);
    }
    // With psort the engine stops after the ordering, so its result can be compared with that of
    // chkped alone.
    const std::string json = "{\"id\": [" + id + "], \"male\": [" + male + "], \"female\": [" + female +
                             "], \"mv\": [\"x\"], \"psort\": true}";
    run viewed = from_json(json);

    run read;
    json_core core;
    json_tree root(core.parse(json));
    string_array ids, males, females, mv;
    // The second way: each list is copied into a string array by the getter and then recoded, with
    // the same user codes and without sex, levels or groups.
    get_value_from_jptr_string_1d(read.eh, core, root->member("id"), ids);
    get_value_from_jptr_string_1d(read.eh, core, root->member("male"), males);
    get_value_from_jptr_string_1d(read.eh, core, root->member("female"), females);
    get_value_from_jptr_string_1d(read.eh, core, root->member("mv"), mv);
    chkped(read.eh, ids, males, females, farray1<wp>(), farray1<i8b>(), m, mv, 0.01, false, 0, read.r);

    // The JSON text is shown on failure, since it is all that is needed to repeat the case.
    ASSERT_EQ(messages(viewed.eh), messages(read.eh)) << json;
    ASSERT_EQ(viewed.eh.terminate, read.eh.terminate) << json;
    if (read.eh.terminate)
      continue;
    ASSERT_EQ(uids(viewed.r), uids(read.r)) << json;
    ASSERT_EQ(rows(viewed.r), rows(read.r)) << json;
  }
}

// ---------------------------------------------------------------------------------------------
// Ordering.

struct ordered {
  // What sortped works on: it reorders the identities, the codes and the optional values together.
  error_handler eh;
  string_array uid;
  farray2<i8b> pedigree;
  farray1<wp> values;
};

// Rows given as (identity, male code, female code) in their present order.
ordered sort(const std::vector<std::tuple<std::string, i8b, i8b>> &rows, bool with_values = false) {
  ordered o;
  const i8b n = static_cast<i8b>(rows.size());
  i8b count = 0;
  o.pedigree.allocate(1, n, 1, 3);
  if (with_values)
    o.values.allocate(1, n);
  for (i8b k = 1; k <= n; ++k) {
    // Appends, as count is advanced by each call. The parent codes refer to positions in this
    // initial order.
    o.uid.sat_set(o.eh, std::get<0>(rows[k - 1]), &count);
    o.pedigree(k, 1) = k;
    o.pedigree(k, 2) = std::get<1>(rows[k - 1]);
    o.pedigree(k, 3) = std::get<2>(rows[k - 1]);
    // Ten times the original position, so the result shows where each row came from. Without
    // values the array stays unallocated.
    if (with_values)
      o.values(k) = static_cast<wp>(10 * k);
  }
  sortped(o.eh, o.uid, o.pedigree, o.values);
  return o;
}

std::vector<std::string> names(const string_array &a) {
  std::vector<std::string> out;
  for (i8b k = 1; k <= a.sat_size(); ++k)
    out.emplace_back(text_at(a, k));
  return out;
}

TEST(Sortped, OrderedPedigreeStays) {
  ordered o = sort({{"A", 0, 0}, {"B", 0, 0}, {"C", 1, 2}});
  EXPECT_EQ(o.eh.message_count, 0);
  EXPECT_EQ(names(o.uid), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(Sortped, ParentsMoveToTheFront) {
  ordered o = sort({{"C", 2, 3}, {"A", 0, 0}, {"B", 0, 0}}, true);
  EXPECT_EQ(names(o.uid), (std::vector<std::string>{"A", "B", "C"}));
  // The codes are renumbered along with the move: C pointed at rows 2 and 3, and its parents A and
  // B now stand in rows 1 and 2. The own code in column 1 is the new position as well, and the
  // values 20, 30, 10 show that they followed their rows.
  EXPECT_EQ(o.pedigree(3, 2), 1);
  EXPECT_EQ(o.pedigree(3, 3), 2);
  EXPECT_EQ(o.pedigree(3, 1), 3);
  EXPECT_EQ(std::vector<wp>(o.values.begin(), o.values.end()), (std::vector<wp>{20, 30, 10}));
  EXPECT_EQ(messages(o.eh),
            (std::vector<message>{{"Some parents had to be moved to come before their progeny:", 3},
                                  {"A, B.", 9999}}));
}

TEST(Sortped, ChainListedYoungestFirst) {
  // E's parent is D, D's is C, ... : each pass moves one more generation.
  ordered o = sort({{"E", 2, 0}, {"D", 3, 0}, {"C", 4, 0}, {"B", 5, 0}, {"A", 0, 0}});
  EXPECT_FALSE(o.eh.terminate);
  EXPECT_EQ(names(o.uid), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  for (i8b k = 2; k <= 5; ++k)
    EXPECT_EQ(o.pedigree(k, 2), k - 1);
  // E is not listed, as it is nobody's parent. The names appear in their final order, although D
  // stood before A at the start.
  EXPECT_EQ(texts(o.eh).back(), "A, B, C, D.");
}

TEST(Sortped, CycleFailsAfterTheLastPass) {
  // B has C as its male parent and C has B, so no order satisfies both. Which of the two is named
  // depends on the row that is in front after the last pass, so either is accepted below.
  ordered o = sort({{"A", 0, 0}, {"B", 3, 1}, {"C", 2, 0}});
  EXPECT_TRUE(o.eh.terminate);
  ASSERT_EQ(o.eh.message_count, 2);
  EXPECT_EQ(o.eh.msg(1).message, "Unable to sort pedigree so all parents are before their progeny.");
  EXPECT_EQ(o.eh.msg(1).etype, ehs_error);
  EXPECT_EQ(o.eh.msg(2).etype, ehs_continuation);
  EXPECT_TRUE(o.eh.msg(2).message == "Individual B comes before its parents." ||
              o.eh.msg(2).message == "Individual C comes before its parents.")
      << o.eh.msg(2).message;
}

// n moved parents named by ten-character texts: the child k (after all parents) has parent k - n.
std::vector<std::tuple<std::string, i8b, i8b>> many_moved(int n) {
  // Children take rows 1 to n and parents rows n + 1 to 2n, so each parent has to move. The zero
  // padding makes text order equal number order and needs n below 10000: beyond that, the unsigned
  // 4 - size() would wrap round.
  std::vector<std::tuple<std::string, i8b, i8b>> rows;
  for (int k = 1; k <= n; ++k)
    rows.emplace_back("child" + std::string(5 - std::to_string(k).size(), '0') + std::to_string(k), n + k, 0);
  for (int k = 1; k <= n; ++k)
    rows.emplace_back("parent" + std::string(4 - std::to_string(k).size(), '0') + std::to_string(k), 0, 0);
  return rows;
}

TEST(Sortped, ReportWrapsAtEightyCharacters) {
  ordered o = sort(many_moved(20));
  const std::vector<std::string> t = texts(o.eh);
  ASSERT_EQ(t.size(), 4u);
  // A name with its comma and blank takes 12 characters. Six names make 71, so a seventh is still
  // added; that makes 83, past eighty, and ends the line. Twenty names therefore give lines of 7,
  // 7 and 6 after the heading.
  EXPECT_EQ(t[1], "parent0001, parent0002, parent0003, parent0004, parent0005, parent0006, parent0007,");
  EXPECT_EQ(t[2], "parent0008, parent0009, parent0010, parent0011, parent0012, parent0013, parent0014,");
  EXPECT_EQ(t[3], "parent0015, parent0016, parent0017, parent0018, parent0019, parent0020.");
}

TEST(Sortped, LongReportsAreCut) {
  ordered o = sort(many_moved(60));
  const std::vector<std::string> t = texts(o.eh);
  ASSERT_EQ(t.size(), 7u);
  // The fifth and last line of names ends in a blank instead of a comma. Five lines of seven hold
  // 35 names, and the remaining 25 of 60 are only counted.
  EXPECT_EQ(t[5], "parent0029, parent0030, parent0031, parent0032, parent0033, parent0034, parent0035 ");
  EXPECT_EQ(t[6], "and 25 others");

  // Five lines are full after 35 names; with fewer than six left the tail is listed in full.
  const std::vector<std::string> u = texts(sort(many_moved(40)).eh);
  ASSERT_EQ(u.size(), 7u);
  EXPECT_EQ(u[6], "parent0036, parent0037, parent0038, parent0039, parent0040.");
}

} // namespace
} // namespace ainverse_test
} // namespace ondrel
