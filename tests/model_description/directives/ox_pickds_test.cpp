// The model-term scanner of directive lines over a small factor table: numbers, lookups with
// abbreviations, the entries of new terms (functions, variance models, selections, reserved names) and
// the messages of texts it cannot read.
#include "directive_support.hpp"

#include "foundation/communication_type.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/ox_nextfact.hpp"
#include "model_description/directives/ox_pickds.hpp"
#include "model_description/reader/model_tables.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace ox_pickds_test {

namespace {

using namespace ondrel;
using namespace directive_test;

// Site 10 levels, Row, Block, Blockrow, Variety, the variate x, y of two data variables, Animal of 500
// levels and Sire read with the pedigree qualifier; data column c in INTER row 3.
struct fixture_entry {
  const char *name;
  i8b levels, nlev, kind;
};
// Entries are numbered from 1 in this order, so the enumerators below must follow it; first_new is
// then 10, the number the first entry made by a scan receives.
constexpr std::array<fixture_entry, 9> fixture_entries{{{"Site", 10, 1, 0},
                                                        {"Row", 12, 1, 0},
                                                        {"Block", 4, 1, 0},
                                                        {"Blockrow", 20, 1, 0},
                                                        {"Variety", 30, 1, 0},
                                                        {"x", 1, 1, 0},
                                                        {"y", 2, 2, 0},
                                                        {"Animal", 500, 1, 0},
                                                        {"Sire", 50, 1, -1}}};
enum : i8b { Site = 1, Row, Block, Blockrow, Variety, X, Y, Animal, Sire, first_new };

struct scanner_fixture {
  error_handler eh;
  communication ct;
  model_tables mt;
  ainv_mtxs known;
  i8b traits = 0;

  // Builds the same starting table for each test. Data column k + 1 equals the entry number here,
  // so an expected 6 in INTER may stand for the variate x as an entry or for its column.
  scanner_fixture() {
    ct.ct_reset(true);
    for (std::size_t k = 0; k < fixture_entries.size(); ++k) {
      const fixture_entry &f = fixture_entries[k];
      const i8b e = mt.mt_append_factor(eh, f.name);
      mt.FLEVEL(e) = f.levels;
      mt.NLEV(e) = f.nlev;
      mt.INTER(1, e) = f.kind;
      mt.INTER(3, e) = static_cast<i8b>(k) + 1;
    }
    // Known matrices of order 480 and 520 under the identifiers of giv1 and giv2.
    known.m.allocate(1, 4);
    // The identifier stored in INTER row 4 is one less than the slot: giv1 stores 2 and uses slot
    // 3, giv2 stores 3 and uses slot 4. The orders lie on either side of Animal's 500 levels, so
    // one is too small for it and the other too large.
    known.m(3).nrow = 480;
    known.m(4).nrow = 520;
  }
};

// Snapshot of one factor-table column: the name, the four INTER rows, FLEVEL and NLEV. The
// defaulted comparison lets whole vectors of them be compared at once.
struct entry {
  std::string name;
  std::array<i8b, 4> inter;
  i8b levels, nlev;
  bool operator==(const entry &) const = default;
};
// GoogleTest finds this operator by argument-dependent lookup when it prints a mismatch, so it has
// to stay in the namespace of entry.
std::ostream &operator<<(std::ostream &os, const entry &e) {
  return os << e.name << " (" << e.inter[0] << ", " << e.inter[1] << ", " << e.inter[2] << ", " << e.inter[3]
            << ") levels " << e.levels << " nlev " << e.nlev;
}

// One scan and its full outcome. The members with defaults come last so that a row may stop early;
// a row that needs line_after must spell out the ones before it.
struct pick_case {
  std::string line;
  i8b mode;
  bool real_mode;
  // A signed entry number, a plain number, or 0 when nothing was read. The value alone does not
  // tell an entry from a number: 7 may be the entry y or the literal 7.
  i8b result;
  // The last character of the item, counted from 1, so "Site" at the start of the line gives 4. It
  // is not compared in rows that terminate.
  i8b position; // on return
  i8b failure;
  std::vector<entry> added = {};
  std::vector<std::string> said = {}; // message texts, continuation lines as their own
  bool terminates = false;
  wp real = 0.0;
  // Since empty stands for "unchanged", a line that ends up wholly blank cannot be expressed here.
  std::string line_after = ""; // empty: unchanged
};

// Keeps the wording and drops the severity, so a row does not check whether a message is a warning
// or an error; terminates covers the fatal ones.
std::vector<std::string> texts(const error_handler &eh) {
  std::vector<std::string> out;
  for (const message &m : messages_of(eh))
    out.push_back(m.text);
  return out;
}

// With these blanks the item ends at a blank and not at the end of the string.
std::string padded(const std::string &s) {
  return s + std::string(12, ' ');
}

// The modes differ in more than whether entries may be added: under look, units and Trait still
// make theirs. "Site.Row" is read as Site up to position 4 under add but is a terminating error
// under look.
constexpr i8b add = pickds_add, look = pickds_lookup;

// Rows are grouped by kind of text. In "  +Site" the plus is blanked and the position is 7, the
// final "e"; a minus stays in the line and turns the entry number negative, and two of them do not
// cancel. In real mode a minus inside the exponent applies to all its digits: "1e1-2" collects 12
// and gives 1e-12.
std::vector<pick_case> cases() {
  // "Bl" begins both Block and Blockrow, so it is taken as Block with this message. The full name
  // "Block" is an exact match and stays silent, although it also begins Blockrow.
  const std::string ambiguous = R"(ambiguous model term "Bl" is taken as "Block" and not "Blockrow")";
  // Arguments can create entries before the term itself, which moves the result on. For
  // "diag(Site.Row)" entry 10 is the interaction with 10 * 12 = 120 levels and entry 11 is the
  // diag term that refers to it. "rr(Site,2)" has 10 + 2 = 12 levels, while "fa(Site,2)" keeps 10.
  // A giv term takes the larger of factor and matrix: 500 with the order 480, 520 with the order
  // 520. Entries made before a terminating error stay in the table, as "spl(x)" shows.
  return {
      // Signs, blanks and the end of the item.
      {"  +Site", look, false, Site, 7, 0, {}, {}, false, 0.0, "   Site"},
      {" -Site", look, false, -Site, 6, 0},
      {"--Site", look, false, -Site, 6, 0},
      {"    ", look, false, 0, 1, 0},
      {"  ~ Site", look, false, 0, 3, 0},
      // Numbers.
      {"12 5", look, false, 12, 2, 0},
      {"-3", look, false, -3, 2, 0},
      {"1.5", look, false, 0, 1, 0, {}, {"unexpected value [1.5   ], maybe !r is missing from the model line"}, true},
      {"2e3", look, false, 0, 1, 0, {}, {"unexpected value [2e3   ], maybe !r is missing from the model line"}, true},
      {"!", look, false, 0, 1, 1},
      {"1.5e2", look, true, 0, 5, 0, {}, {}, false, 150.0},
      {"2.5d-1", look, true, 0, 6, 0, {}, {}, false, 0.25},
      {".", look, true, 0, 1, 0, {}, {}, false, 0.0},
      {"1e1-2", look, true, 0, 5, 0, {}, {}, false, 1e-12},
      // Lookups and abbreviations.
      {"Bl", look, false, Block, 2, 0, {}, {ambiguous}},
      {"Block", look, false, Block, 5, 0},
      {"Zed", look, false, 0, 1, 0, {}, {"Zed not successfully parsed"}, true},
      {"units", look, false, first_new, 5, 0, {{"units", {-9, 0, 0, 0}, -9, 0}}},
      {"Trait", look, false, first_new, 5, 0, {{"Trait", {-8, 0, -1, 0}, -8, 0}}},
      {"Site.Row", add, false, Site, 4, 0},
      {"Site.Row", look, false, 0, 1, 0, {}, {"Site.Row not successfully parsed"}, true},
      // Variance models.
      {"fa(Site,2)", add, false, first_new, 10, 0, {{"fa(Site,2)", {-40, 26, Site, 2}, 10, 1}}},
      {"rr(Site,2)", add, false, first_new, 10, 0, {{"rr(Site,2)", {-40, 31, Site, 2}, 12, 1}}},
      {"ar1v(Row)", add, false, first_new, 9, 0, {{"ar1v(Row)", {-40, 1, Row, 1001}, 12, 1}}},
      {"exph(x)", add, false, first_new, 7, 0, {{"exph(x)", {-40, 10, X, 2000}, 1, 1}}},
      {"ar1(8)", add, false, first_new, 6, 0, {{"ar1(8)", {-40, 1, 0, 1}, 8, 0}}},
      {"us(Trait)", add, false, first_new + 1, 9, 0,
       {{"Trait", {-8, 0, -1, 0}, -8, 0}, {"us(Trait)", {-40, 25, first_new, 0}, -8, 0}}},
      {"nrm(Sire)", add, false, first_new, 9, 0, {{"nrm(Sire)", {-1, 0, 9, 0}, 50, 1}}},
      {"nrm(Site)", add, false, 0, 0, 0, {{"nrm(Site)", {0, 0, 1, 0}, 10, 1}},
       {"nrm() may only be used on a factor defined with  !P; not Site"}, true},
      {"ma1(Row)", add, false, first_new, 8, 0, {{"ma1(Row)", {-40, 2, Row, 1}, 12, 1}},
       {"Design function ma1(.) is now treated as a Variance Function"}},
      {"giv1(Animal)", add, false, first_new, 12, 0, {{"giv1(Animal)", {-2, 0, 8, 2}, 500, 1}},
       {"GRM structure is smaller than model factor for term giv1(Animal)"}},
      {"giv2(Animal)", add, false, first_new, 12, 0, {{"giv2(Animal)", {-2, 0, 8, 3}, 520, 1}},
       {"GRM structure seems larger than model factor for term giv2(Animal)"}},
      {"giv2(y)", add, false, first_new, 7, 0, {{"giv2(y)", {-2, 0, 7, 3}, 520, 2}}},
      {"diag(Site.Zed)", add, false, 0, 1, 0, {},
       {"diag(Site.Zed) not successfully parsed", "you need to predefine Site.Zed"}, true},
      {"diag(Site.Row)", add, false, first_new + 1, 14, 0,
       {{"Site.Row", {Site, Row, 10, 12}, 120, 0}, {"diag(Site.Row)", {-40, 24, first_new, 0}, 120, 0}}},
      // An unknown first argument followed by a separator: not a variance model, an unknown function.
      {"fa(Zed,2)", add, false, 0, 1, 1, {}, {"unrecognised function in model term fa(Zed,2)"}},
      {"fa(Zed)", add, false, 0, 1, 0, {}, {"Unrecognised argument in fa(Zed)"}, true},
      {"fa(Site.Row,2)", add, false, first_new + 1, 14, 0,
       {{"Site.Row", {Site, Row, 10, 12}, 120, 0}, {"fa(Site.Row,2)", {-40, 26, first_new, 2}, 120, 0}}},
      // A call joined to a component by "." must have been read before.
      {"diag(at(Site,1).Row)", add, false, 0, 1, 0, {}, {"Cannot find at(Site,1) to form at(Site,1).Row"}, true},
      // Model functions.
      {"e(x)", add, false, first_new, 4, 0, {{"e(x)", {-19, 0, 6, 0}, 1, 1}}},
      {"giv(Animal)", add, false, first_new, 11, 0, {{"giv(Animal)", {-2, 0, 8, 2}, 500, 1}},
       {"GRM structure is smaller than model factor for term giv(Animal)"}},
      {"pol(x,2)", add, false, first_new, 8, 0, {{"pol(x,2)", {-7, 0, 6, 2}, -7, 1}}},
      {"leg(x,3)", add, false, first_new, 8, 0, {{"leg(x,3)", {-13, 0, 6, 3}, -13, 1}}},
      {"pol(Site.Row,2)", add, false, 0, 1, 0, {{"Site.Row", {Site, Row, 10, 12}, 120, 0}},
       {"pol(Site.Row,2) not successfully parsed"}, true},
      {"spl(x)", add, false, 0, 1, 0, {{"spl(x)", {-3, 0, 6, 0}, -3, 1}},
       {"NOT EXPECTING TO HANDLE SPLINES HERE ANYMORE"}, true},
      {"uni(x,2,3)", add, false, first_new, 10, 0, {{"uni(x,2,3)", {-9, 0, 6, 2}, 3, 1}}},
      {"xfa(Site,2)", add, false, first_new, 11, 0, {{"xfa(Site,2)", {0, 0, 1, 0}, 12, 1}}},
      {"and(x,0.5)", add, false, first_new, 10, 0, {{"and(x,0.5)", {-12, X, 50000000, 8}, 1, 0}}},
      {"at(Site, 3)", add, false, first_new, 11, 0, {{"at(Site, 3)", {-15, 10, 1, 3}, 1, 1}}},
      {"at(Site 3)", add, false, first_new, 10, 0, {{"at(Site,3)", {-15, 10, 1, 3}, 1, 1}}, {}, false, 0.0,
       "at(Site,3)"},
      // The number is read before the interaction it conditions is built: no entry is made for it.
      {"at(Site.Row,3)", add, false, first_new + 1, 14, 0,
       {{"Site.Row", {Site, Row, 10, 12}, 120, 0}, {"at(Site.Row,3)", {-15, 120, first_new, 3}, 1, 0}}},
      {"sat(Site,12)", add, false, first_new, 12, 0, {{"sat(Site,12)", {-15, 10, 1, 12}, 1, 1}},
       {"check definition for model term sat(Site,12) 12 is outside [0, 10"}},
      {"ge(x,3)", add, false, first_new, 7, 0, {{"ge(x,3)", {-22, 0, 6, 0}, 1, 1}}},
      {"lt(y,3)", add, false, first_new, 7, 0, {{"lt(y,3)", {-23, 0, 7, 0}, 2, 2}},
       {"check definition for model term lt(y,3)"}},
      {"qtl(x,0.5)", add, false, first_new, 10, 0, {{"qtl(x,0.5)", {-26, X, 6, 0}, 1, 1}}},
      {"pow(x,2)", add, false, first_new, 8, 0, {{"pow(x,2)", {-30, 0, 6, 2000}, 1, 1}}},
      {"pow(x)", add, false, first_new, 6, 0, {{"pow(x)", {-21, 1, 6, 0}, 1, 1}}},
      {"vec(y)", add, false, first_new, 6, 0, {{"vec(y)", {-32, 2, 7, 0}, 1, 0}}},
      {"vec(Site.Row)", add, false, 0, 1, 0,
       {{"Site.Row", {Site, Row, 10, 12}, 120, 0}, {"vec(Site.Row)", {-32, 0, 0, 0}, -32, 0}},
       {"invalid argument for vec(Site.Row), Site.Row does not contain 0 variables"}, true},
      {"abs(x)", add, false, first_new, 6, 0, {{"abs(x)", {-36, 0, 6, 0}, 1, 1}}},
      {"grr(x)", add, false, first_new, 6, 0, {{"grr(x)", {-38, 0, 6, 0}, 1, 1}}},
      {"out(3)", add, false, first_new, 6, 0, {{"out(3)", {-28, 1, 0, 3}, 1, 0}}},
      {"out(3,2)", add, false, first_new, 8, 0, {{"out(3,2)", {-28, 2, 0, 3}, 1, 0}}},
      {"y[2]", add, false, first_new, 4, 0, {{"y[2]", {-27, 0, 7, 2}, 1, 2}}},
      {"y[3]", add, false, 0, 1, 0, {}, {"y[3] not successfully parsed"}, true},
      {"pol(Zed,2)", add, false, 0, 1, 1, {}, {"Variable Zed not yet defined"}},
      {"pol(x,Zed)", add, false, 0, 1, 1},
      // Reserved names.
      {"mu", add, false, first_new, 2, 0, {{"mu", {-8, 0, -1, 0}, 1, 0}}},
      {"mv", add, false, first_new, 2, 0, {{"mv_estimates", {-4, 0, 0, 0}, 0, 0}}},
      {"Zero", add, false, first_new, 4, 0, {{"Zero", {-39, 0, 0, 0}, 1, 0}}},
      {"Zero(12)", add, false, first_new, 8, 0, {{"Zero(12)", {-39, 0, 0, 0}, 12, 0}}},
      {"zero_12", add, false, first_new, 7, 0, {{"zero_12", {-39, 0, 0, 0}, 12, 0}}},
      {"ma1", add, false, first_new, 3, 0, {{"Moving Average", {-6, 0, 0, 0}, -6, 0}}},
      // Texts that are not terms.
      {"Ar1(Row)", add, false, 0, 1, 1, {},
       {"unrecognised function in model term Ar1(Row)", "model functions are all lower case!"}},
      {"Wombat", add, false, 0, 1, 1, {}, {"Variable Wombat not yet defined"}},
      {"HSfoo", add, false, 0, 1, 1},
      {"at(Site,1", add, false, 0, 1, 0, {}, {"\"at(Site,1\" is not a valid/complete model term"}, true},
      {std::string(49, 'V'), add, false, 0, 1, 0, {},
       {"model term name \"" + std::string(49, 'V') + "\" is too long"}},
  };
}

class OxPickds : public ::testing::TestWithParam<pick_case> {};

TEST_P(OxPickds, ReadsTheItemAndAddsItsEntries) {
  const pick_case &c = GetParam();
  scanner_fixture f;
  std::string line = padded(c.line);
  // Values the scanner does not return for these rows, so an output it leaves untouched shows up
  // as a mismatch.
  i8b result = -99, position = 1, failure = -99;
  wp real = -99.0;
  ox_pickds(f.eh, f.ct, line, result, position, c.mode, f.mt, real, f.traits, c.real_mode, &f.known, failure);
  EXPECT_EQ(texts(f.eh), c.said);
  EXPECT_EQ(f.eh.terminate, c.terminates);
  EXPECT_EQ(result, c.result);
  // After a terminating error the position and failure code are not compared, so the numbers in
  // those rows are fillers.
  if (!c.terminates) {
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(failure, c.failure);
  }
  if (c.real_mode && !c.terminates && failure == 0) {
    // The absolute part keeps the comparison usable at zero and is still a thousandth of the
    // smallest nonzero value, 1e-12; for 150 the relative part dominates with 1.5e-10.
    EXPECT_NEAR(real, c.real, 1e-15 + 1e-12 * std::abs(c.real));
  }
  std::vector<entry> added = {};
  // Collects what the scan appended, also after an error, so a row must list entries left behind
  // by a term that was then refused.
  for (i8b e = first_new; e <= f.mt.NFACT; ++e) {
    added.push_back({std::string(rtrim_view(f.mt.FACTOR(e))),
                     {f.mt.INTER(1, e), f.mt.INTER(2, e), f.mt.INTER(3, e), f.mt.INTER(4, e)},
                     f.mt.FLEVEL(e),
                     f.mt.NLEV(e)});
    EXPECT_EQ(f.mt.GMCSTR(e), 1) << added.back();
  }
  EXPECT_EQ(added, c.added);
  // Both sides lose the padding through text_of, while leading blanks count, which is how the
  // blanked plus of "  +Site" is seen.
  EXPECT_EQ(text_of(line), c.line_after.empty() ? text_of(padded(c.line)) : c.line_after);
}

// The rows carry no names, so GoogleTest numbers the tests by position, and a row inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, OxPickds, ::testing::ValuesIn(cases()));

// The constants the scanner stores for the functions that keep one.
TEST(OxPickdsConstants, ThresholdsPowersAndLevels) {
  struct constant_case {
    const char *line;
    wp constant;
  };
  // The thresholds of ge and le are moved by 2e-10 in opposite directions, to just under and just
  // over 3, while agt keeps 3 exactly. pow stores its third argument, or 0 without one. The
  // comparison below is exact, so the expected values are written as the same sums.
  for (const constant_case &c : {constant_case{"ge(x,3)", 3.0 - 2e-10}, constant_case{"agt(x,3)", 3.0},
                                 constant_case{"le(x,3)", 3.0 + 2e-10}, constant_case{"qtl(x,0.5)", 0.5},
                                 constant_case{"pow(x,2)", 0.0}, constant_case{"pow(x,2,1.5)", 1.5},
                                 constant_case{"at(Site,3)", 3.0}, constant_case{"sin(x)", 1.0}}) {
    SCOPED_TRACE(c.line);
    scanner_fixture f;
    std::string line = padded(c.line);
    i8b result = 0, position = 1, failure = 0;
    wp real = 0.0;
    ox_pickds(f.eh, f.ct, line, result, position, add, f.mt, real, f.traits, false, &f.known, failure);
    // Stops here on a failed scan, because a result of 0 is no entry to look up in FACONST.
    ASSERT_EQ(result, first_new) << texts(f.eh).size();
    EXPECT_EQ(f.mt.FACONST(result), c.constant);
  }
}

// The scanner is driven in a loop over a line: each call steps past the item the last one returned.
TEST(OxPickdsLoop, ReadsEveryItemOfALine) {
  scanner_fixture f;
  // Mixes an existing factor, a new term, a negated factor, a number and a call with a blank
  // inside; the "~" ends the scan, so Row must not appear in the results.
  std::string line = padded("Site + pol(x,2) -Variety 7 at(Site, 2) ~ Row");
  std::vector<i8b> results;
  i8b position = 1;
  // The bound keeps a scanner that fails to advance from looping forever; five items and the end
  // need six calls.
  for (int guard = 0; guard < 10; ++guard) {
    i8b result = 0, failure = 0;
    wp real = 0.0;
    ox_pickds(f.eh, f.ct, line, result, position, add, f.mt, real, f.traits, false, &f.known, failure);
    ASSERT_FALSE(f.eh.terminate);
    // Zero with no failure is the end of the items. Zero with a failure code would be recorded and
    // so break the comparison below.
    if (result == 0 && failure == 0)
      break;
    results.push_back(result);
    // The position returned is still inside the item just read: after "Site" it is 4, and the next
    // call must begin at 5.
    ++position;
  }
  // The 7 is the number from the line and not the entry y, which has the same value. The two new
  // terms become entries 10 and 11, because the items between them add nothing.
  EXPECT_EQ(results, (std::vector<i8b>{Site, first_new, -Variety, 7, first_new + 1}));
  EXPECT_EQ(text_of(line), "Site   pol(x,2) -Variety 7 at(Site, 2) ~ Row");
}

// A call read earlier in the line joins a component by "." inside the arguments of a later term.
TEST(OxPickdsLoop, CallReadBeforeFormsAnInteraction) {
  scanner_fixture f;
  std::string line = padded("at(Site,1) diag(at(Site,1).Row)");
  i8b position = 1;
  // The first call makes entry 10. The second makes the interaction as 11 and then the diag term
  // as 12, so it returns two more and not one more. Without the first item the same diag term is
  // an error, as the table above has it.
  for (const i8b expected : {i8b{first_new}, i8b{first_new + 2}}) {
    i8b result = 0, failure = 0;
    wp real = 0.0;
    ox_pickds(f.eh, f.ct, line, result, position, add, f.mt, real, f.traits, false, &f.known, failure);
    ASSERT_FALSE(f.eh.terminate) << texts(f.eh).size();
    EXPECT_EQ(result, expected);
    ++position;
  }
  // The entries are indexed directly below, so the count has to hold first.
  ASSERT_EQ(f.mt.NFACT, first_new + 2);
  const i8b ab = first_new + 1;
  EXPECT_EQ(rtrim_view(f.mt.FACTOR(ab)), "at(Site,1).Row");
  // An interaction stores its two component entries and then their level counts: at(Site,1) has 1
  // level and Row 12, hence the 12 levels checked next.
  EXPECT_EQ((std::array<i8b, 4>{f.mt.INTER(1, ab), f.mt.INTER(2, ab), f.mt.INTER(3, ab), f.mt.INTER(4, ab)}),
            (std::array<i8b, 4>{first_new, Row, 1, 12}));
  EXPECT_EQ(f.mt.FLEVEL(ab), 12);
  EXPECT_EQ(f.mt.INTER(1, ab + 1), -40);
  EXPECT_EQ(f.mt.INTER(2, ab + 1), 24);
  // The diag term refers to the interaction by entry number, which is why the interaction has to
  // be made before it.
  EXPECT_EQ(f.mt.INTER(3, ab + 1), ab);
}

// "!REN name" renames an mbf() entry, blanks the qualifier and the name, and leaves "mbf(" + name in
// the slot after the entry, which the table grows to hold (the checked build tests the bounds).
TEST(OxPickdsRename, MbfEntryTakesTheNameAfterTheQualifier) {
  scanner_fixture f;
  std::string line = "mbf(x) !REN basis";
  i8b result = 0, position = 1, failure = 0;
  wp real = 0.0;
  ox_pickds(f.eh, f.ct, line, result, position, add, f.mt, real, f.traits, false, &f.known, failure);
  ASSERT_EQ(result, first_new) << texts(f.eh).size();
  EXPECT_EQ(f.mt.FACTOR(result), "basis");
  EXPECT_EQ(f.mt.FACTOR(result + 1), "mbf(basis");
  // The extra name sits one past the counted entries: the rename does not add a factor.
  EXPECT_EQ(f.mt.NFACT, first_new);
  EXPECT_EQ(text_of(line), "mbf(x)");
}

// The interaction of two entries (function code 0).
TEST(OxNextfact, InteractionOfTwoEntries) {
  scanner_fixture f;
  std::string line;
  // Starts at -1 so that the 0 checked below must have been written by the call.
  i8b failure = -1;
  wp r = 0.0;
  ox_nextfact(f.eh, f.ct, line, 0, Site, Variety, 0, 0, r, f.mt, 0, nullptr, failure);
  EXPECT_EQ(failure, 0);
  ASSERT_EQ(f.mt.NFACT, first_new);
  // The product of the level counts, 10 for Site and 30 for Variety; the counts themselves go to
  // INTER rows 3 and 4.
  EXPECT_EQ(f.mt.FLEVEL(first_new), 300);
  EXPECT_EQ(f.mt.INTER(1, first_new), Site);
  EXPECT_EQ(f.mt.INTER(2, first_new), Variety);
  EXPECT_EQ(f.mt.INTER(3, first_new), 10);
  EXPECT_EQ(f.mt.INTER(4, first_new), 30);
  EXPECT_EQ(f.mt.NLEV(first_new), 0);
}

} // namespace

} // namespace ox_pickds_test
