// The factor pass of a predict statement over hand-built design records: the title, the associated
// factors, each factor's role with its note and averaging set, the weight lines and their sum checks,
// the user PRESENT weights, and a trait beyond the number of traits.
#include "fit/reports/level_labels.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "prediction/prediction_factor_roles.hpp"
#include "prediction/prediction_level_labels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ondrel {
namespace prediction_factor_roles_test {
namespace {

// Terms: 1 Trait (no data field), 2 Variety (field 0, labels Low and High), 3 Nitrogen (field 1, a
// covariate of mean 12.5), 4 Block, 5 Rep, 6 yield, 7 height (the responses), 8 Density (class 2).
const std::vector<std::string> names = {"Trait", "Variety", "Nitrogen", "Block",
                                        "Rep",   "yield",   "height",   "Density"};
// Term numbers, counted from 1 in names. The responses, terms 6 and 7, appear as plain numbers in
// the trait lists.
constexpr i8b Trait = 1, Variety = 2, Nitrogen = 3, Block = 4, Rep = 5, Density = 8;

// One prediction factor: its term, base record words 2..6 and statement record words 1..5.
struct factor {
  i8b term;
  // In the cases below B2 is the factor's position in the design vector, by which its covariate
  // mean is found. B4 set alone gives simple averaging, B5 set alone leaves the factor's terms
  // out, and both together let word 13 of the statement decide.
  std::array<i8b, 5> base;      // B2..B6
  // S1 is 1 for a classifying factor, with the position and number of its values in S2 and S3. S4
  // and S5 are the position and number of its weights; S4 = 1 with S5 = 0 asks for simple
  // averaging and S4 = -1 for averaging over the present cells.
  std::array<i8b, 5> statement; // S1..S5
};

// The defaults make a plain statement: the one trait yield, "inrandom", and 0 for each list
// position, which means no such list, as positions count from 1.
struct statement {
  std::vector<factor> factors;
  std::vector<wp> values;         // the value list
  std::vector<i8b> integers = {}; // the integer list
  i8b associate = 0;              // its position of the associate list
  i8b random = 1;                 // word 13: 1 "inrandom"
  // Position of the first user PRESENT weight in the value list; the value just before it is their
  // number.
  i8b present = 0;                // word 8
  std::vector<i8b> traits = {6};
  // The code of term t stands at integer selection + t: with selection 1 and integers {0, 0, 1},
  // term 2 has code 1.
  i8b selection = 0;                    // word 14: the term selection block in the integer list
  std::vector<i8b> term_positions = {}; // pairs: a model term, a design-vector position it reads
};

// What a test compares after one pass: the roles, the note texts copied out as strings, and word 6
// of the statement records in factor order. The handler comes along so that a test can look at
// errors.
struct outcome {
  prediction_factor_roles roles;
  std::vector<std::string> notes;
  std::vector<i8b> word6;
  error_handler eh;
};

// The tables are members because the label context refers to them instead of owning them: it
// points to lt and holds spans over names and FLEVEL, so they must stay alive while run is at
// work.
class PredictionFactorPass : public ::testing::Test {
protected:
  void SetUp() override {
    FCTRLL.allocate(1, 2);
    FCTRLL(1) = "Low", FCTRLL(2) = "High";
    FLLKEY.allocate(1, 5, 1, 1);
    FLLKEY.fill(0);
    FLLKEY(2, 1) = 2, FLLKEY(3, 1) = -1, FLLKEY(5, 1) = 1;
    lt.FCTRLL = FCTRLL;
    lt.FLLKEY = FLLKEY;
    FCLASS.allocate(0, 3);
    FCLASS(0) = 1, FCLASS(1) = 0, FCLASS(2) = 0, FCLASS(3) = 0;
    INTER.allocate(1, 4, 1, 8);
    INTER.fill(0);
    // Row 3 is the term's data field, and FCLASS is indexed by that field. Field 0, Variety's, is
    // the one with a nonzero class, and Variety is the one factor whose level is printed as a
    // label below.
    INTER(3, Variety) = 0, INTER(3, Nitrogen) = 1, INTER(3, Block) = 2, INTER(3, Rep) = 3;
    labels.INTER = INTER;
    labels.FCLASS = FCLASS;
    labels.FACTOR = fspan1<const std::string>(names);
    labels.FLEVEL = fspan1<const i8b>(FLEVEL);
    labels.labels = &lt;
    means.allocate(1, 2, 1, 4);
    means.fill(0.0);
    // Column 2 is design-vector position 2, which Nitrogen's records name in B2; the notes print
    // this mean as 12.5000.
    means(2, 2) = 12.5;
  }

  // Lays the statement out in the arrays the pass reads, runs the pass and copies the results. The
  // base record of factor k goes to column k and its statement record to column F + k, so the
  // array has 2 F columns; the statement's words go to the single column of NPTABL.
  outcome run(const statement &st) {
    outcome out;
    const i8b F = static_cast<i8b>(st.factors.size());
    farray2<i8b> FREC(1, 8, 1, 2 * F);
    FREC.fill(0);
    for (i8b k = 1; k <= F; ++k) {
      const factor &f = st.factors[static_cast<std::size_t>(k - 1)];
      FREC(1, k) = f.term;
      for (i8b w = 2; w <= 6; ++w)
        FREC(w, k) = f.base[static_cast<std::size_t>(w - 2)];
      for (i8b w = 1; w <= 5; ++w)
        FREC(w, F + k) = f.statement[static_cast<std::size_t>(w - 1)];
      FREC(6, F + k) = 99; // shows the factors whose word 6 stays
      FREC(8, F + k) = k;
    }
    farray2<i8b> NPTABL(1, 18, 1, 1);
    NPTABL.fill(0);
    NPTABL(9, 1) = st.associate;
    NPTABL(13, 1) = st.random;
    NPTABL(8, 1) = st.present;
    NPTABL(14, 1) = st.selection;
    std::vector<wp> values = st.values;
    std::vector<i8b> integers = st.integers;
    std::vector<i8b> traits = st.traits;
    // The flat term_positions list is viewed as two rows with one column per pair, so an empty
    // list gives no columns and an odd last element would be cut off.
    const prediction_factor_inputs in{.s = 1,
                                      .F = F,
                                      .NPTABL = NPTABL,
                                      .PVALS = fspan1<const wp>(values),
                                      .IVALS = fspan1<const i8b>(integers),
                                      .class_codes = fspan1<const i8b>(classes),
                                      .covariate_means = means,
                                      .traits = fspan1<const i8b>(traits),
                                      .term_positions =
                                          fspan2<const i8b>(st.term_positions.data(), 1, 2, 1,
                                                            static_cast<i8b>(st.term_positions.size() / 2)),
                                      .labels = &labels};
    // FREC is handed over by itself, not within the inputs, because the pass writes word 6 of the
    // statement records into it.
    prediction_factor_pass(out.eh, in, FREC, out.roles);
    for (i8b i = 1; i <= out.roles.nnotes; ++i)
      out.notes.push_back(*out.roles.notes.elements(i).text);
    for (i8b k = 1; k <= F; ++k)
      out.word6.push_back(FREC(6, F + k));
    return out;
  }

  farray1<std::string> FCTRLL;
  farray2<i8b> FLLKEY;
  level_label_tables lt;
  farray1<i2b> FCLASS;
  farray2<i8b> INTER;
  std::vector<i8b> FLEVEL = {2, 2, 1, 3, 3, 1, 1, 1};
  // Class by term: 1 for Variety, Block and Rep, 2 for Density, 0 for the rest. The C3 and C7
  // cases come out differently for class 2: a note is printed and the factor joins no averaging
  // set.
  std::vector<i8b> classes = {0, 1, 0, 1, 1, 0, 0, 2};
  prediction_label_context labels;
  farray2<wp> means;
};

// Factors in the shapes the request reader gives them.
factor table_factor(i8b term, i8b position, i8b values) {
  // Here `values` is the number of values and `position` the place of the first, not the values
  // themselves. The design-vector position is term - 1: 1 for Variety, 3 for Block.
  return {term, {term - 1, 0, 0, 0, 0}, {1, position, values, 0, 0}};
}
factor weighted(i8b term, i8b first, i8b n) {
  // B4 is set, which alone would mean simple averaging, but given weights go first: the weighted
  // cases below end in no averaging set.
  return {term, {term - 1, 0, 1, 0, 0}, {0, 0, 0, first, n}};
}

TEST_F(PredictionFactorPass, TitlesTraitsAndTheLoopFactor) {
  // With one trait and no trait factor the title names that trait's response. Variety classifies,
  // so it is the one table factor and its word 6 becomes 0.
  const outcome one = run({.factors = {table_factor(Variety, 1, 2)}, .values = {1, 2}});
  EXPECT_EQ(one.roles.title, "Predicted values of yield");
  EXPECT_EQ(one.roles.L, 1);
  EXPECT_EQ(one.roles.table_factors, (std::vector<i8b>{Variety}));
  EXPECT_EQ(one.word6, (std::vector<i8b>{0}));
  EXPECT_TRUE(one.notes.empty());

  // A2: the trait factor of two traits, neither classifying nor averaged, becomes a table column.
  const factor trait_free = {Trait, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  const outcome two =
      run({.factors = {table_factor(Variety, 1, 2), trait_free}, .values = {1, 2}, .traits = {6, 7}});
  // Two responses share the table, so no single one can be named and the title stays empty. The
  // trait becomes the second table column although its S1 is 0, and its word 6 is -1, unlike
  // Variety's 0.
  EXPECT_EQ(two.roles.title, "");
  EXPECT_EQ(two.roles.L, 2);
  EXPECT_EQ(two.roles.table_factors, (std::vector<i8b>{Variety, Trait}));
  EXPECT_EQ(two.word6, (std::vector<i8b>{0, -1}));

  // B1b: held at trait 2 of two.
  const factor at_trait = {Trait, {0, 0, 0, 0, 0}, {1, 3, 1, 0, 0}};
  // S2 = 3 points to the third value, 2, behind Variety's two. That is the second trait, term 7,
  // whose name goes into the title. Being held, the trait adds no table column and L stays 1.
  const outcome held =
      run({.factors = {table_factor(Variety, 1, 2), at_trait}, .values = {1, 2, 2}, .traits = {6, 7}});
  EXPECT_EQ(held.roles.title, "Predicted values of height");
  EXPECT_EQ(held.roles.response_trait, 2);
  EXPECT_EQ(held.roles.response_term, 7);
  EXPECT_EQ(held.roles.L, 1);
  EXPECT_EQ(held.word6, (std::vector<i8b>{0, 0}));

  // B2: the trait factor classifying with two values is the loop factor.
  const factor looped = {Trait, {0, 0, 0, 0, 0}, {1, 3, 2, 0, 0}};
  const outcome loop =
      run({.factors = {table_factor(Variety, 1, 2), looped}, .values = {1, 2, 2, 1}, .traits = {6, 7}});
  // The trait's values 2 and 1 start at position 3, and that position, not a trait number, is what
  // loop_first keeps.
  EXPECT_EQ(loop.roles.loop_first, 3);
  EXPECT_EQ(loop.roles.L, 2);
  EXPECT_EQ(loop.roles.table_factors, (std::vector<i8b>{Variety, Trait}));
  EXPECT_EQ(loop.word6, (std::vector<i8b>{0, -1}));

  // at_trait reads the third value again, now 3, with two traits to choose from. The pass stops
  // with an internal error, so nothing else in the outcome is looked at.
  const outcome beyond = run({.factors = {at_trait}, .values = {1, 2, 3}, .traits = {6, 7}});
  ASSERT_TRUE(beyond.eh.terminate);
  EXPECT_EQ(beyond.eh.messages[0].message, "pvals value out of range, value = 3 expected a value <= 2");
  EXPECT_EQ(beyond.eh.messages[0].etype, ehs_internal);
}

TEST_F(PredictionFactorPass, NotesAndAveragingSets) {
  struct row {
    const char *what;
    statement st;
    std::vector<std::string> notes;
    // Holds 0 for a factor held at a value, -1 for one averaged, weighted, left out or taken at
    // its mean, and 99 where the pass did not touch the word.
    std::vector<i8b> word6;
    // The four sets default to empty and are compared in every row, so a factor that lands in a
    // wrong or second set fails the case.
    std::vector<i8b> simple = {}, ignored = {}, present = {}, associated = {};
  };
  // Classifying with one value, so held: the value at position 1 is a level number, and 2.5 falls
  // between two levels and is printed with four decimals instead of a label.
  const factor held_at_2 = {Variety, {1, 0, 0, 0, 0}, {1, 1, 1, 0, 0}};
  // In the selection cases Block has position 3, and the pairs {1, 2, 2, 3} say that term 1 reads
  // position 2 and term 2 reads position 3, so the code of term 2 decides. Integers {0, 0, 1} name
  // term 2, and Block is averaged. Integers {0, 1, -1} name term 1, which does not read Block, and
  // leave out term 2, so Block stays ignored. Under "exrandom" a named term likewise moves Block
  // from ignored to simple averaging.
  const std::vector<row> cases = {
      {"held at a whole level: its label",
       {.factors = {held_at_2}, .values = {2.0}},
       {"Variety is evaluated at High"},
       {0}},
      {"held between levels",
       {.factors = {held_at_2}, .values = {2.5}},
       {"Variety is evaluated at 2.5000"},
       {0}},
      {"a covariate held at a value",
       {.factors = {{Nitrogen, {2, 0, 0, 0, 0}, {1, 1, 1, 0, 0}}}, .values = {2.0}},
       {"Nitrogen is evaluated at 2.0000"},
       {0}},
      {"not classifying, no values",
       {.factors = {{Variety, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}}}, .values = {}},
       {},
       {99}},
      {"C1 at the mean",
       {.factors = {{Nitrogen, {2, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}}, .values = {}},
       {"Model terms involving Nitrogen are predicted at the average: 12.5000"},
       {-1}},
      {"C2 simple",
       {.factors = {{Block, {3, 0, 1, 0, 0}, {0, 0, 0, 0, 0}}}, .values = {}},
       {},
       {-1},
       {Block}},
      {"C3 ignored",
       {.factors = {{Block, {3, 0, 0, 1, 0}, {0, 0, 0, 0, 0}}}, .values = {}},
       {},
       {-1},
       {},
       {Block}},
      // A factor of a term the statement names ("use") is averaged in, not ignored: term 2 reads Block's
      // position 3 and has code 1 in the selection at integer 1.
      {"C3 of a term named",
       {.factors = {{Block, {3, 0, 0, 1, 0}, {0, 0, 0, 0, 0}}},
        .values = {},
        .integers = {0, 0, 1},
        .selection = 1,
        .term_positions = {1, 2, 2, 3}},
       {},
       {-1},
       {Block}},
      {"C3 of a term left out",
       {.factors = {{Block, {3, 0, 0, 1, 0}, {0, 0, 0, 0, 0}}},
        .values = {},
        .integers = {0, 1, -1},
        .selection = 1,
        .term_positions = {1, 2, 2, 3}},
       {},
       {-1},
       {},
       {Block}},
      {"C5 exrandom, a term named",
       {.factors = {{Block, {3, 0, 1, 1, 0}, {0, 0, 0, 0, 0}}},
        .values = {},
        .integers = {0, 0, 1},
        .random = -1,
        .selection = 1,
        .term_positions = {2, 3}},
       {},
       {-1},
       {Block}},
      {"C3 of class 2",
       {.factors = {{Density, {3, 0, 0, 1, 0}, {0, 0, 0, 0, 0}}}, .values = {}},
       {"Model terms involving Density are ignored unless explicitly included."},
       {-1}},
      {"C4",
       {.factors = {{Nitrogen, {2, 1, 0, 1, 0}, {0, 0, 0, 0, 0}}}, .values = {}},
       {"Model terms involving Nitrogen are ignored if random", "and otherwise evaluated at 12.5000"},
       {-1}},
      {"C5 inrandom",
       {.factors = {{Block, {3, 0, 1, 1, 0}, {0, 0, 0, 0, 0}}}, .values = {}},
       {},
       {-1},
       {Block}},
      {"C5 exrandom",
       {.factors = {{Block, {3, 0, 1, 1, 0}, {0, 0, 0, 0, 0}}}, .values = {}, .random = -1},
       {},
       {-1},
       {},
       {Block}},
      {"C6 present",
       {.factors = {{Block, {3, 0, 1, 1, 0}, {0, 0, 0, -1, 0}}}, .values = {}},
       {},
       {-1},
       {},
       {},
       {Block}},
      {"C7 simple",
       {.factors = {{Block, {3, 0, 1, 1, 0}, {0, 0, 0, 1, 0}}}, .values = {}},
       {},
       {-1},
       {Block}},
      {"C7 of class 2",
       {.factors = {{Density, {3, 0, 1, 1, 0}, {0, 0, 0, 1, 0}}}, .values = {}},
       {"Density is in averaging set, evaluated at covariate means"},
       {-1}},
      {"C8 zero weights",
       {.factors = {weighted(Block, 1, 2)}, .values = {0.0, 0.0}},
       {"Block terms have weights of ZERO"},
       {-1}},
      {"C8 a negative count",
       {.factors = {weighted(Block, 1, -1)}, .values = {0.5}},
       {"Block terms have weights of ZERO"},
       {-1}},
      {"C9 short of 1",
       {.factors = {weighted(Block, 1, 3)}, .values = {0.25, 0.25, 0.25}},
       {"Block levels are weighted with weights", " 0.250 0.250 0.250",
        "Notice: The weights do not sum to 1 but to 0.7500"},
       {-1}},
      {"C9 within 0.01 of 1",
       {.factors = {weighted(Block, 1, 2)}, .values = {0.5, 0.505}},
       {"Block levels are weighted with weights", " 0.500 0.505"},
       {-1}},
      {"C9 ten weights",
       {.factors = {weighted(Block, 1, 10)}, .values = std::vector<wp>(10, 0.1)},
       {"Block levels are weighted with weights", " 0.100 0.100 0.100 0.100 0.100 0.100 0.100 0.100",
        " 0.100 0.100"},
       {-1}},
      {"A1 a weighted trait factor",
       {.factors = {{Trait, {0, 0, 0, 0, 0}, {0, 0, 0, 1, 2}}}, .values = {0.5, 0.25}, .traits = {6, 7}},
       {"Trait levels are weighted with weights", " 0.500 0.250",
        "Notice: The weights do not sum to 1 but to 0.7500"},
       {-1}},
      {"A3 simple",
       {.factors = {{Trait, {0, 0, 0, 0, 0}, {0, 0, 0, 1, 0}}}, .values = {}, .traits = {6, 7}},
       {},
       {-1},
       {Trait}},
      {"A3 exrandom",
       {.factors = {{Trait, {0, 0, 0, 0, 0}, {0, 0, 0, 1, 0}}}, .values = {}, .random = -1, .traits = {6, 7}},
       {},
       {-1},
       {},
       {Trait}},
      {"user PRESENT weights",
       {.factors = {{Block, {3, 0, 1, 1, 0}, {0, 0, 0, -1, 0}}},
        .values = {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0.125},
        .present = 2},
       {"User supplied PRESENT weights are:",
        " 1.0000 2.0000 3.0000 4.0000 5.0000 6.0000 7.0000 8.0000 9.0000 10.0000", " 11.0000 0.1250"},
       {-1},
       {},
       {},
       {Block}},
  };
  // In the weight cases 0.5 + 0.505 = 1.005 lies within 0.01 of 1 and draws no notice, while three
  // times 0.25 draws one with 0.7500. Weights are printed with three decimals, eight to a line, so
  // ten fill a line and leave two. A negative count is reported like weights of zero.
  for (const row &r : cases) {
    const outcome o = run(r.st);
    EXPECT_FALSE(o.eh.terminate) << r.what;
    // The user PRESENT case has word 8 = 2: value 1 is the count, 12, and values 2 to 13 are the
    // weights. They are printed with four decimals, ten to a line, and the note comes on top of
    // Block's place in the present set.
    EXPECT_EQ(o.notes, r.notes) << r.what;
    EXPECT_EQ(o.word6, r.word6) << r.what;
    EXPECT_EQ(o.roles.simple_average, r.simple) << r.what;
    EXPECT_EQ(o.roles.ignored, r.ignored) << r.what;
    EXPECT_EQ(o.roles.present_average, r.present) << r.what;
    EXPECT_EQ(o.roles.associated, r.associated) << r.what;
  }
}

TEST_F(PredictionFactorPass, AssociatedFactors) {
  // Associate list at integer 1: 10 h + r = 11, Block then Rep (factors 1 and 2), after the first Rep's
  // weights, and a third factor averaged simply that is associated too (a = 21 in the second case).
  const auto with = [](std::vector<wp> weights) {
    // Block's three values fill positions 1 to 3, so Rep's weights, appended next, start at 4;
    // weighted(Rep, 4, 3) needs exactly three of them.
    statement st{.factors = {table_factor(Block, 1, 3), weighted(Rep, 4, 3)}, .values = {1, 2, 3}};
    st.values.insert(st.values.end(), weights.begin(), weights.end());
    st.integers = {11, 1, 2};
    st.associate = 1;
    return st;
  };
  // The weights sum to 3, one for each of Block's three levels, so the note on how they should sum
  // appears without a complaint after it.
  const outcome sum3 = run(with({1, 1, 1}));
  EXPECT_EQ(sum3.notes, (std::vector<std::string>{
                            "Associated factors:", " Block; Rep", "Rep levels are weighted with weights",
                            " 1.000 1.000 1.000", "These weights should sum to 1 for each level of Block"}));
  EXPECT_EQ(sum3.roles.associated_classify, Block);
  EXPECT_EQ(sum3.roles.associated_count, 3.0);

  const outcome sum2 = run(with({1, 0.5, 0.5}));
  // The sum 2 is neither 1 nor 3, so the same five notes come first and a sixth gives the sum
  // found and the one expected.
  ASSERT_EQ(sum2.notes.size(), 6u);
  EXPECT_EQ(sum2.notes[5], "but they sum to 2.000, not 3.000");

  statement three = with({0.5, 0.25, 0.25});
  three.factors.push_back({Nitrogen, {2, 0, 1, 1, 0}, {0, 0, 0, 0, 0}});
  // 21 is 10 * 2 + 1: two factors, 1 and 3, stand before the divide and one, 2, after it. The note
  // follows this list and not the order of the factors, which is why Nitrogen comes before Rep.
  three.integers = {21, 1, 3, 2};
  const outcome o = run(three);
  // These weights sum to 1, so neither the note on sums for each level of Block nor a notice
  // follows the weight line.
  EXPECT_EQ(o.notes,
            (std::vector<std::string>{"Associated factors:", " Block Nitrogen; Rep",
                                      "Rep levels are weighted with weights", " 0.500 0.250 0.250"}));
  EXPECT_EQ(o.roles.associated, (std::vector<i8b>{Nitrogen}));
  // Nitrogen has B4 and B5 set under "inrandom", which puts Block into simple averaging in the C5
  // case; its place in the associate list takes it to the associated set instead.
  EXPECT_TRUE(o.roles.simple_average.empty());
}

} // namespace
} // namespace prediction_factor_roles_test
} // namespace ondrel
