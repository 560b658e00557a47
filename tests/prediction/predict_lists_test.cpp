// The classify, present, average, weight and associate lists of predict statements, read by the
// statement reader over a small model with its data summary, transformation values and stored points.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/driver/predict_item.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/predict_requests.hpp"
#include "prediction/predict_term_selection.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include "factor_table_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ondrel {
namespace predict_lists_test {
namespace {

using prediction_testing::data_factor;
using prediction_testing::model_fixture;
using prediction_testing::table_entry;
using prediction_testing::texts;
using reals = std::vector<wp>;
using strings = std::vector<std::string>;

// Factor-table entries of the fixture.
enum : i8b { A = 1, X, Z, W, B, T, M, AB, C, D, U, POLU, R, E, F };

// A (4 levels), x (covariate, data [2, 8]), z (covariate with three own points in the transformation
// list), w (covariate with two points from a "pval" line, in store entry 1), B (3), T (2 levels, no data
// column), m (3 levels on three data columns, random; level values 0, 1, 3 in the transformation list
// after position 3), A.B, C (a data factor no term uses), D (2 levels on two data columns), u and its
// pol(u) (knots in store entry 2), R (a reference to A), E and F (2 each).
class ListReader : public ::testing::Test {
protected:
  // C, u and R are entries but not terms: u reaches the model through pol(u) and R through A,
  // while C is left out altogether. The list of random flags stops after m, the seventh term;
  // model_fixture fills the rest with 0.
  model_fixture model{{data_factor("A", 4, 0),
                       data_factor("x", 1, 1),
                       {"z", {1, 1, 2, 3}, 1, 1},
                       {"w", {1, 1, 3, 2}, 1, 1},
                       data_factor("B", 3, 4),
                       {"T", {-8, 0, -1, 0}, 2, 0},
                       {"m", {3, 3, 5, 0}, 3, 3},
                       {"A.B", {A, B, 0, 0}, 12, 0},
                       data_factor("C", 5, 8),
                       {"D", {2, 0, 9, 0}, 2, 2},
                       data_factor("u", 1, 11),
                       {"pol(u)", {-7, 1, 11, 2}, 1, 1},
                       {"R", {-40, 0, A, 0}, 4, 0},
                       data_factor("E", 2, 12),
                       data_factor("F", 2, 13)},
                      {A, X, Z, W, B, T, M, AB, D, POLU, E, F},
                      {0, 0, 0, 0, 0, 0, 1}};
  // One column for each data column. Row 2 is read as the mean, row 5 as the lowest and row 6 as
  // the highest value.
  farray2<wp> summary;
  farray1<wp> transformations;
  farray1<i8b> marks;
  farray2<i8b> special;
  ainv_mtxs store;
  error_handler eh;
  communication comm;
  json_core json;
  prediction_request_arrays p;
  json_value *root = nullptr;

  ListReader() {
    summary.allocate(1, 6, 1, 14);
    // Columns without values of their own get mean 1 and the range 0 to 10.
    for (i8b j = 1; j <= 14; ++j) {
      summary(2, j) = 1.0;
      summary(5, j) = 0.0;
      summary(6, j) = 10.0;
    }
    // Data columns count from 0 in the factor table but from 1 in the summary, hence the + 1.
    const auto field = [&](i8b column, wp mean, wp lo, wp hi) {
      summary(2, column + 1) = mean;
      summary(5, column + 1) = lo;
      summary(6, column + 1) = hi;
    };
    field(0, 2.5, 1, 4);
    field(1, 5.0, 2, 8);
    field(4, 2.0, 1, 3);
    field(9, 0.25, 0, 1);
    field(10, 0.75, 0, 1);
    // The filler 99 would show up among the points if a read went past the values in use.
    transformations.allocate(1, 8, 99.0); // two positions beyond the six in use
    // The first three are the points of z, the last three the level values of m.
    const reals values = {1.5, 2.5, 3.5, 0.0, 1.0, 3.0};
    for (std::size_t i = 0; i < values.size(); ++i)
      transformations(static_cast<i8b>(i + 1)) = values[i];
    marks.allocate(1, F, 0);
    // Sends w to store entry 1. Without the mark its record would lead to the first two
    // transformation values, 1.5 and 2.5, instead of 4 and 6.
    marks(W) = 1;
    // The order of these two calls matters: the first is meant to take entry 1, which the mark of
    // w names, and the second entry 2, which special names for pol(u).
    stored_points({4.0, 6.0});
    stored_points({0.5, 0.9});
    special.allocate(1, 4, 1, 1);
    for (i8b r = 1; r <= 4; ++r)
      special(r, 1) = 0;
    // Ties pol(u) to store entry 2. StoredPointsThatAreMissingOrOutOfPlace sets it back to 0 to
    // take the points away.
    special(1, 1) = 2;
  }
  ~ListReader() override { json.destroy(root); }

  void stored_points(const reals &values) {
    const i8b id = store.amtxs_get_free_pos(eh);
    ASSERT_GE(id, 1);
    farray1<wp> &a = store.m(id).AINV;
    // The vector is five longer than its points and filled with -1, so a reader that went by its
    // size instead of the point count would be caught.
    a.allocate(1, static_cast<i8b>(values.size()) + 5, -1.0);
    for (std::size_t i = 0; i < values.size(); ++i)
      a(static_cast<i8b>(i + 1)) = values[i];
  }

  void read(const std::string &job) {
    // The tree of the previous call is released first, since root is about to be overwritten. On
    // the first call root is still null, as it also is in the destructor of a test that read
    // nothing.
    json.destroy(root);
    // Messages and the terminate flag start afresh, so each call is judged by its own messages. p
    // is not cleared here: tests that read repeatedly rely on new_k7vprs starting the arrays anew.
    eh = error_handler();
    root = json.parse(job);
    ASSERT_NE(root, nullptr) << json.error_message();
    // The view holds pointers to the fixture's members, so a change a test makes to them, such as
    // to special or INTER, counts from the next read on.
    predict_model_view v = model.view();
    v.data_summary = &summary;
    v.pval_marks = &marks;
    v.transformation_values = &transformations;
    // Six values are in use although the array has eight; the reader must go by this number.
    v.transformation_count = 6;
    v.special_terms = &special;
    v.known = &store;
    predict_item item;
    read_predict_item(json, comm, root, item);
    new_k7vprs(eh, item, {.model = v}, p);
  }
  void read_statements(const std::string &statements) { read(R"({"predict": [)" + statements + "]}"); }

  // The base slot of an entry.
  i8b slot(i8b entry) const {
    // The first NBASE columns of FREC are the base slots, one for each entry that takes part, and
    // row 1 names the entry. An entry's slot number is therefore not its number in the factor
    // table.
    for (i8b k = 1; k <= p.NBASE; ++k)
      if (p.FREC(1, k) == entry)
        return k;
    ADD_FAILURE() << "no base slot for " << entry;
    return 0;
  }
  // Statement s has its own block of NBASE columns behind the base slots: slot 3 of statement 2 is
  // column 2 * NBASE + 3.
  i8b frec(i8b row, i8b entry, i8b s = 1) const { return p.FREC(row, s * p.NBASE + slot(entry)); }
  // The points of an entry's slot in statement s.
  reals points(i8b entry, i8b s = 1) const {
    reals out;
    // Row 2 is the position of the first point in PVALS and row 3 the number of points; with 0
    // points nothing is read.
    for (i8b k = 0; k < frec(3, entry, s); ++k)
      out.push_back(p.PVALS(frec(2, entry, s) + k));
    return out;
  }
  std::vector<i8b> order(i8b s, i8b n) const {
    std::vector<i8b> out;
    // Row 8 goes by position and not by slot: column s * NBASE + k names the slot that stands at
    // position k of the classify list.
    for (i8b k = 1; k <= n; ++k)
      out.push_back(p.FREC(8, s * p.NBASE + k));
    return out;
  }
};

TEST_F(ListReader, ClassifyPointsGivenOrByDefault) {
  struct case_t {
    const char *classify;
    i8b entry;
    reals points;
    strings messages;
  };
  // By default a factor gets its levels, a covariate its mean (5 for x), and D the means of its
  // two columns; z, w and u have stored points instead. Naming R yields the record of A, which it
  // refers to. Two values outside the range are reported one by one, whereas four of five are
  // summed up in a single message. The points are kept as given in each of these cases, even out
  // of range or in descending order.
  const case_t cases[] = {
      {R"(["A"])", A, {1, 2, 3, 4}, {}},
      {R"(["x"])", X, {5}, {}},
      {R"(["z"])", Z, {1.5, 2.5, 3.5}, {}},
      {R"(["w"])", W, {4, 6}, {}}, // from the store entry, not from the transformation list
      {R"(["u"])", U, {0.5, 0.9}, {}},
      {R"(["D"])", D, {0.25, 0.75}, {}},
      {R"(["T"])", T, {1, 2}, {}},
      {R"(["R"])", A, {1, 2, 3, 4}, {}},
      {R"([{"term_name": "x", "values": [1, 5, 9]}])",
       X,
       {1, 5, 9},
       {"predict level value of 1 for x is outside the range of the data [2, 8]",
        "predict level value of 9 for x is outside the range of the data [2, 8]"}},
      {R"([{"term_name": "x", "values": [0, 1.5, 5, 9, 10]}])",
       X,
       {0, 1.5, 5, 9, 10},
       {"4 of the 5 prediction levels for x are outside the range of the data [2, 8]"}},
      {R"([{"term_name": "x", "values": [2.5, 8.25]}])",
       X,
       {2.5, 8.25},
       {"predict level value of 8.25 for x is outside the range of the data [2, 8]"}},
      // A factor's range takes in 1..levels besides the data.
      {R"([{"term_name": "B", "values": [0, 2]}])",
       B,
       {0, 2},
       {"predict level value of 0 for B is outside the range of the data [1, 3]"}},
      {R"([{"term_name": "R", "values": [0, 2]}])", A, {0, 2}, {"predict levels for R seem out of range"}},
      {R"([{"term_name": "R", "values": [4, 2]}])", A, {4, 2}, {}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.classify);
    read_statements(std::string(R"({"classify": )") + c.classify + "}");
    EXPECT_EQ(texts(eh), c.messages);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(points(c.entry), c.points);
    EXPECT_EQ(frec(1, c.entry), c.entry);
    EXPECT_EQ(p.FREC(8, p.NBASE + 1), slot(c.entry));
    // LPVALS is the next free position in PVALS and starts at 1, so it also shows that nothing but
    // these points was stored.
    EXPECT_EQ(p.LPVALS, 1 + static_cast<i8b>(c.points.size()));
    for (i8b i = 1; i <= eh.message_count; ++i) {
      EXPECT_EQ(eh.msg(i).etype, ehs_warning);
      EXPECT_EQ(eh.msg(i).location, 1);
    }
  }
}

TEST_F(ListReader, ClassifyPositionsAndTheirErrors) {
  // An interaction gives its factors positions 1 and 2, as the two factors listed would.
  for (const char *classify : {R"([{"interaction": ["A", "B"]}])", R"(["A", "B"])"}) {
    read_statements(std::string(R"({"classify": )") + classify + "}");
    EXPECT_EQ(eh.message_count, 0) << classify;
    EXPECT_EQ(order(1, 2), (std::vector<i8b>{slot(A), slot(B)})) << classify;
    // 4 levels of A times 3 of B.
    EXPECT_EQ(p.NPTABL(nptabl_table_size, 1), 12) << classify;
  }
  // The factor without data column, second of three, moves to the last position.
  read_statements(R"({"classify": ["A", "T", "B"]})");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(order(1, 3), (std::vector<i8b>{slot(A), slot(B), slot(T)}));

  struct case_t {
    // The statement under test. A valid second one is put behind it to show that reading stops at
    // the error.
    const char *statement;
    // Left empty where only the fact of an error is checked and not its wording.
    std::string message;
  };
  const case_t errors[] = {
      {R"({"classify": ["A", "B", "A"]})", "A is repeated in the predict classify statement"},
      {R"({"classify": ["A", {"interaction": ["B", "A"]}]})",
       "A is repeated in the predict classify statement"},
      {R"({"classify": ["A", "C"]})", "C does not appear in the model"},
      {R"({"classify": ["Q"]})", "invalid term supplied in predict classify statement, Q is unknown"},
      {R"({"options": {"sed": true}})", "missing key predict.classify"},
      {R"({"classify": [{"term_name": "x", "values": "big"}]})", ""},
  };
  for (const case_t &c : errors) {
    SCOPED_TRACE(c.statement);
    read_statements(std::string(c.statement) + R"(, {"classify": ["B"]})");
    ASSERT_GE(eh.message_count, 1);
    if (!c.message.empty()) {
      EXPECT_EQ(texts(eh), strings{c.message});
    }
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(eh.msg(1).etype, ehs_error);
    EXPECT_EQ(p.NPTABL(nptabl_dec, 2), 0) << "the next statement is not read";
  }
  read_statements(R"({"classify": ["C"]})");
  EXPECT_EQ(eh.msg(1).id, 1);
}

// The statements are read from the job before the lists are: what the JSON readers say of an element
// (a name that is no text, a value that is no number) still comes where its list is read, after the
// messages of the lists before it, and nothing of the next statement follows.
TEST_F(ListReader, JsonMessagesComeWhereTheirListIsRead) {
  const std::string library = "the following error was thrown by the JSON library";
  const std::string integer_name =
      R"(get_string: the integer node "user_facing_factor_name" holds no string)";
  struct case_t {
    const char *statement;
    strings messages;
  };
  // The expected texts are complete and in order. A name that cannot be read stays empty, which
  // leaves two blanks before "is unknown". Where associate occurs twice, the notice about the
  // first list comes before the failure in the second, so both are read in the order written. In
  // the statement with A and B in present, the key for plot is reported first because the options
  // are handled before the lists.
  const case_t cases[] = {
      {R"({"options": {"est": true, "nonest": true}, "classify": ["A"],
           "present": ["B", {"user_facing_factor_name": 3}]})",
       {"value supplied for options.nonest has been ignored, probably due to duplicate or conflicting values "
        "being supplied",
        library, integer_name, "invalid term supplied in predict present statement,  is unknown"}},
      {R"({"classify": ["A", {"term_name": [{}]}]})",
       {library, "get_text: the object node holds no scalar value",
        "invalid term supplied in predict classify statement,  is unknown"}},
      {R"({"classify": [{"interaction": ["A", {"user_facing_factor_name": 1}]}]})",
       {library, integer_name, "invalid term supplied in predict classify statement,  is unknown"}},
      {R"({"classify": ["A"], "associate": ["A", "B"], "associate": ["E", {"user_facing_factor_name": 3}]})",
       {"this predict associate list applies to all predictions", library, integer_name,
        "invalid term supplied in predict associate statement,  is unknown"}},
      {R"({"classify": [{"term_name": "x", "values": [1, 5]}, {"term_name": "B", "values": [1, "a"]}]})",
       {"predict level value of 1 for x is outside the range of the data [2, 8]",
        "invalid value supplied, was expecting a real scalar, supplied value = a",
        "issue occurred trying to process path: values"}},
      {R"({"options": {"plot": true}, "classify": ["x"], "present": ["A", "B"], "prwts": [1, "a"]})",
       {"the options.plot key is not implemented and will be ignored",
        "invalid value supplied, was expecting a real scalar, supplied value = a",
        "issue occurred trying to process path: prwts"}},
      {R"({"classify": ["A"], "associate": ["E", "F"], "average": {"terms": ["B"], "values": [0.5, {}]}})",
       {"this predict associate list applies to all predictions",
        "invalid value supplied, was expecting a real scalar",
        "issue occurred trying to process path: values"}},
      // The first option that cannot be read stops the statement: "link" is not looked at.
      {R"({"options": {"dec": {}, "link": "Logit"}, "classify": ["A"]})",
       {"invalid value supplied, was expecting an integer scalar",
        "issue occurred trying to process path: options.dec"}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.statement);
    read_statements(std::string(c.statement) + R"(, {"classify": ["B"]})");
    EXPECT_EQ(texts(eh), c.messages);
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(p.NPTABL(nptabl_dec, 2), 0) << "the next statement is not read";
    // The JSON error has been turned into messages by now and must not linger in the parser, where
    // a later read would meet it.
    EXPECT_FALSE(json.failed());
  }

  // The library's message keeps the routines it was given in, below the list reader's.
  read_statements(R"({"classify": ["A"], "present": ["B", {"user_facing_factor_name": 3}]})");
  ASSERT_EQ(eh.message_count, 3);
  const error_message &m = eh.msg(1);
  EXPECT_EQ(m.message, library);
  EXPECT_EQ(m.ecode, ehc_invalid_json);
  EXPECT_EQ(m.routine, "PARSE_ANY_JSON_ERRORS");
  strings stack;
  // Only the first depth names are in use; they run from the outermost routine inwards.
  for (i8b k = 0; k < m.stack.depth; ++k)
    stack.emplace_back(m.stack.names[static_cast<std::size_t>(k)].name);
  EXPECT_EQ(stack, (strings{"NEW_K7VPRS", "PROCESS_PREDICT_PRESENT", "GET_TERM_IDS_FROM_FORMULA_JPTR",
                            "GET_FACNAME_FROM_JPTR", "PARSE_ANY_JSON_ERRORS"}));
  EXPECT_EQ(eh.msg(2).message, integer_name);
}

TEST_F(ListReader, ClassifyOfALaterStatementSharesEarlierPoints) {
  // The first statement puts A's four points at positions 1 to 4. The second refers to them and
  // adds only B's three at 5 to 7, which leaves LPVALS at 8.
  read_statements(R"({"classify": ["A"]}, {"classify": ["B", "A"]})");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(frec(2, A, 2), frec(2, A, 1));
  EXPECT_EQ(frec(3, A, 2), 4);
  EXPECT_EQ(points(A, 2), (reals{1, 2, 3, 4}));
  EXPECT_EQ(p.LPVALS, 1 + 4 + 3) << "only B's points are new";
  EXPECT_EQ(order(2, 2), (std::vector<i8b>{slot(B), slot(A)}));
  EXPECT_EQ(p.NPTABL(nptabl_table_size, 2), 12);
  // A repeat is still an error when the points are shared.
  read_statements(R"({"classify": ["A"]}, {"classify": ["A", {"interaction": ["A", "B"]}]})");
  EXPECT_EQ(texts(eh), strings{"A is repeated in the predict classify statement"});
}

TEST_F(ListReader, RangeWarningsOnlyForTheFirstElevenStatements) {
  std::string statements;
  // Eleven statements without range problems use up the ones that are checked, so the twelfth gets
  // no warning for 1 and 9 although both lie outside [2, 8].
  for (int s = 1; s <= 11; ++s)
    statements += R"({"classify": ["A"]}, )";
  read_statements(statements + R"({"classify": [{"term_name": "x", "values": [1, 5, 9]}]})");
  // The text after << is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_EQ(eh.message_count, 0) << texts(eh).front();
  EXPECT_EQ(points(X, 12), (reals{1, 5, 9}));
}

TEST_F(ListReader, DistanceWeightMatrixOfAnEntryOnSeveralColumns) {
  // The level values of m, as the fixture stores them at positions 4 to 6 of the transformation
  // list.
  const reals x = {0.0, 1.0, 3.0};
  for (const bool scale : {false, true}) {
    SCOPED_TRACE(scale);
    read_statements(std::string(R"({"options": {"scalemmap": )") + (scale ? "true" : "false") +
                    R"(}, "classify": ["m"]})");
    EXPECT_EQ(eh.message_count, 0);
    // Nine values for three levels: the slot holds a 3 by 3 matrix, while the table itself still
    // has 3 cells.
    ASSERT_EQ(frec(3, M), 9);
    // From L on come three zeros, three divisors and then the nine matrix values, so the matrix
    // starts at 7 and the next free position is 16.
    const i8b L = 1;
    EXPECT_EQ(frec(2, M), L + 6);
    EXPECT_EQ(p.LPVALS, L + 6 + 9);
    EXPECT_EQ(p.NPTABL(nptabl_link, 1), -4);
    EXPECT_EQ(p.kernel_origin, 0.0);
    EXPECT_EQ(p.NPTABL(nptabl_table_size, 1), 3);
    for (i8b i = 0; i < 3; ++i) {
      // Sum of row i before scaling; for the first row it is 1 + exp(-2) + exp(-6), about 1.138.
      // With scaling on, each row is divided by its own sum and so adds up to 1.
      wp sum = 0.0;
      for (i8b j = 0; j < 3; ++j)
        sum += std::exp(-2.0 * std::abs(x[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(j)]));
      const wp divisor = scale ? sum : 1.0;
      EXPECT_EQ(p.PVALS(L + i), 0.0);
      EXPECT_NEAR(p.PVALS(L + 3 + i), divisor, 1e-15);
      // The matrix is stored row by row: the weight of level j for row i stands 3 * i + j places
      // after the first.
      for (i8b j = 0; j < 3; ++j)
        EXPECT_NEAR(
            p.PVALS(L + 6 + 3 * i + j),
            std::exp(-2.0 * std::abs(x[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(j)])) /
                divisor,
            1e-15)
            << i << ", " << j;
    }
  }
}

TEST_F(ListReader, StoredPointsThatAreMissingOrOutOfPlace) {
  // Without a store entry pol(u) has no points to offer for u, which is an error and not a reason
  // to fall back on the mean.
  special(1, 1) = 0;
  read_statements(R"({"classify": ["u"]})");
  EXPECT_EQ(texts(eh), strings{"default levels for predict pol(u) not available"});
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(1).id, 2);
  // Own points said to lie beyond the values in use are not read.
  model.mt.INTER(2, Z) = 5;
  read_statements(R"({"classify": ["z"]})");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
  EXPECT_EQ(p.PVALS.size(), 0) << "nothing was placed";
}

TEST_F(ListReader, PresentListsCodesAndValues) {
  // Three present lists: two in the first statement, with T opening the second of them, and one in
  // the next statement.
  read_statements(R"({"classify": ["A"], "present": ["B", "x"], "present": ["T"]},
                     {"classify": ["A"], "present": ["B"]})");
  EXPECT_EQ(texts(eh), strings{"x is a covariate. zero is treated as not present"});
  EXPECT_EQ(eh.msg(1).etype, ehs_note);
  EXPECT_FALSE(eh.terminate);
  // Row 4 gives the place in the present lists as a negative number: -1 and -2 within the first
  // list, while the first member of the second list has -101. A factor that is only classified has
  // 0.
  EXPECT_EQ(frec(4, B), -1);
  EXPECT_EQ(frec(4, X), -2);
  EXPECT_EQ(frec(4, T), -101);
  EXPECT_EQ(frec(5, B), 0);
  EXPECT_EQ(points(B), (reals{1, 2, 3}));
  // A covariate in a present list gets the single value 1, which goes with the note that zero
  // counts as not present.
  EXPECT_EQ(points(X), (reals{1}));
  // T's record holds level counts: its own two levels are used.
  EXPECT_EQ(points(T), (reals{1, 2}));
  EXPECT_EQ(frec(4, A), 0);
  // Statement 2 shares statement 1's three values of B.
  EXPECT_EQ(frec(4, B, 2), -1);
  EXPECT_EQ(frec(2, B, 2), frec(2, B, 1));
  // A's four points, B's three, one for x and two for T; statement 2 adds none.
  EXPECT_EQ(p.LPVALS, 1 + 4 + 3 + 1 + 2);
}

TEST_F(ListReader, PresentValuesGivenOrAlreadyHeld) {
  // The values go to B, the first term without points. A keeps the levels it got from classify and
  // still takes place -2 in the list. 7 and 8 lie outside B's range of 1 to 3, yet no range
  // warning is given here.
  read_statements(R"({"classify": ["A"], "present": {"terms": ["B", "A"], "values": [7, 8]}})");
  EXPECT_EQ(texts(eh), strings{"prediction levels for A have already been specified."});
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(points(B), (reals{7, 8}));
  EXPECT_EQ(points(A), (reals{1, 2, 3, 4}));
  EXPECT_EQ(frec(4, A), -2);
}

TEST_F(ListReader, AverageListWeights) {
  read_statements(R"({"classify": ["A"], "average": [{"term_name": "B"}]},
                     {"classify": ["A"], "average": [{"term_name": "B", "values": [0.2, 0.5, 0.3]},
                                                     {"term_name": "x"}]})");
  EXPECT_EQ(eh.message_count, 0);
  // A's points fill positions 1 to 4, so 5 is the next free one. Without weights the length in row
  // 5 is 0 and nothing is taken up, which is why statement 2 finds the same position free.
  EXPECT_EQ(frec(4, B, 1), 5) << "the position the weights would take";
  EXPECT_EQ(frec(5, B, 1), 0);
  EXPECT_EQ(frec(4, B, 2), 5);
  EXPECT_EQ(frec(5, B, 2), 3);
  // x is listed after B without values and gets a copy of B's three weights, directly behind them
  // at 8 to 10.
  EXPECT_EQ(frec(4, X, 2), 8);
  EXPECT_EQ(frec(5, X, 2), 3);
  EXPECT_EQ(frec(3, B, 2), 0) << "no points for an averaged factor";
  const reals weights = {0.2, 0.5, 0.3, 0.2, 0.5, 0.3};
  for (i8b k = 0; k < 6; ++k)
    EXPECT_EQ(p.PVALS(5 + k), weights[static_cast<std::size_t>(k)]);
  EXPECT_EQ(p.LPVALS, 11);
}

TEST_F(ListReader, AFactorPresentAndAveragedStopsTheReading) {
  struct case_t {
    const char *lists;
    const char *message;
  };
  // The wording depends on which list comes second, because the clash is noticed there. The prwts
  // cases show that weights need a present list before them: with none, or with one that only
  // follows, they are refused.
  const case_t cases[] = {
      {R"("present": ["B"], "average": [{"term_name": "B"}])",
       "B is already in a predict average, present or via lists"},
      {R"("average": [{"term_name": "B"}], "present": ["B"])",
       "B is already in a predict average or present list"},
      {R"("present": ["B"], "present": ["B"])", "B is already in a predict average or present list"},
      {R"("present": ["C"])", "C in predict present statement, is not a term in the model"},
      {R"("present": ["D"])", "D in predict present statement, is not a term in the model"},
      {R"("average": [{"term_name": "C"}])",
       "C in the predict average statement, is not a classifying factor in the model"},
      {R"("prwts": [1, 2])", "there is a problem with the predict present statement"},
      {R"("prwts": [1, 2], "present": ["B"])", "there is a problem with the predict present statement"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.lists);
    read_statements(std::string(R"({"classify": ["A"], )") + c.lists + R"(}, {"classify": ["B"]})");
    EXPECT_EQ(texts(eh), strings{c.message});
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(p.NPTABL(nptabl_dec, 2), 0) << "the next statement is not read";
    EXPECT_EQ(p.NPTABL(nptabl_prwts, 1), 0);
  }
}

TEST_F(ListReader, WeightsOfThePresentTable) {
  struct case_t {
    int given;
    strings messages;
    // What is stored for the last two of the twelve weights, where the three cases differ.
    reals tail; // positions w + 11 and w + 12
  };
  // The present table of A and B has 4 * 3 = 12 cells. With too few weights the missing places are
  // filled with minus the number given, here -10; with too many the first twelve are kept. Both
  // are reported, but reading goes on.
  const case_t cases[] = {
      {12, {}, {11, 12}},
      {10,
       {"expected 12 values supplied with the predict prwts statement, but only 10 were supplied"},
       {-10, -10}},
      {14,
       {"expected 12 values supplied with the predict prwts statement, but only 14 were supplied"},
       {11, 12}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.given);
    std::string weights;
    // Each weight equals its own position, so a shifted copy would be noticed.
    for (int k = 1; k <= c.given; ++k)
      weights += (k > 1 ? ", " : "") + std::to_string(k);
    read_statements(R"({"classify": ["x"], "present": ["A", "B"], "prwts": [)" + weights + "]}");
    EXPECT_EQ(texts(eh), c.messages);
    EXPECT_FALSE(eh.terminate);
    // Comes to 9, the position of the word that holds the table size; the weights themselves start
    // at 10, and NPTABL points there.
    const i8b w = 1 + 1 + 4 + 3; // after x's mean and the values of A and B
    EXPECT_EQ(p.NPTABL(nptabl_prwts, 1), w + 1);
    EXPECT_EQ(p.PVALS(w), 12.0);
    for (i8b k = 1; k <= 10; ++k)
      EXPECT_EQ(p.PVALS(w + k), static_cast<wp>(k));
    EXPECT_EQ(p.PVALS(w + 11), c.tail[0]);
    EXPECT_EQ(p.PVALS(w + 12), c.tail[1]);
    EXPECT_EQ(p.LPVALS, w + 13);
  }
}

class AssociateList : public ListReader {
protected:
  // Start of the associate record in IVALS, 0 if there is none. The first word is the count and
  // the members follow it.
  i8b area() const { return p.NPTABL(nptabl_associate, 1); }
  std::vector<i8b> members(i8b from, i8b n) const {
    std::vector<i8b> out;
    // from counts members and not words: from = 4 starts at the fourth word after the count, where
    // a second list begins if the first has three members.
    for (i8b k = 1; k <= n; ++k)
      out.push_back(p.IVALS(area() + from + k - 1));
    return out;
  }
};

TEST_F(AssociateList, MembersOrderedByTheirLevels) {
  // A has 4 levels and B has 3, so B moves to the front although A is named first.
  read_statements(R"({"classify": ["A"], "associate": ["A", "B"]})");
  EXPECT_EQ(texts(eh), strings{"this predict associate list applies to all predictions"});
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  ASSERT_GE(area(), 1);
  EXPECT_EQ(p.IVALS(area()), 2);
  EXPECT_EQ(members(1, 2), (std::vector<i8b>{slot(B), slot(A)}));
  EXPECT_EQ(p.LIVALS, area() + 8);

  // Ascending numbers of levels; equal numbers keep their order.
  read_statements(R"({"classify": ["A"], "associate": ["A", "F", "B", "E"]})");
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(p.IVALS(area()), 4);
  EXPECT_EQ(members(1, 4), (std::vector<i8b>{slot(F), slot(E), slot(B), slot(A)}));

  read_statements(R"({"classify": ["A"], "associate": ["A", "E", "B", "T"]})");
  EXPECT_TRUE(eh.terminate) << "T has no data column";
  EXPECT_EQ(texts(eh).back(), "invalid term T in associate statement");
}

TEST_F(AssociateList, CrossAssociationValue) {
  // With a crossass value the same pair that is accepted above becomes an error.
  read_statements(R"({"options": {"crossass": 9}, "classify": ["A"], "associate": ["A", "B"]})");
  EXPECT_EQ(
      texts(eh).back(),
      "unable to process cross association, maybe the associate factors are not in order of increasing size");
  EXPECT_TRUE(eh.terminate);

  read_statements(
      R"({"options": {"crossass": "NoValueSupplied"}, "classify": ["A"], "associate": ["A", "E", "B"]})");
  EXPECT_EQ(texts(eh), (strings{"this predict associate list applies to all predictions",
                                "levels of B are assumed nested within combinations of A and E"}));
  EXPECT_FALSE(eh.terminate);
  // Without a usable value the members keep the order they were given in; sorted by levels they
  // would be E, B, A.
  EXPECT_EQ(members(1, 3), (std::vector<i8b>{slot(A), slot(E), slot(B)}));
}

TEST_F(AssociateList, SecondListOfStatementOneAndLaterLists) {
  // The associate list of the second statement names other factors in an unsorted order, so it
  // would show if it were taken up. Neither the members nor LIVALS reflect it, and there is only
  // one notice.
  read_statements(R"({"classify": ["A"], "associate": ["E", "B", "A"], "associate": ["E", "B"]},
                     {"classify": ["B"], "associate": ["A", "B"]})");
  EXPECT_EQ(texts(eh), strings{"this predict associate list applies to all predictions"});
  EXPECT_FALSE(eh.terminate);
  // The count word of one list is 3; with a second list of two members it reads 32, the two sizes
  // side by side as digits.
  EXPECT_EQ(p.IVALS(area()), 32);
  EXPECT_EQ(members(1, 3), (std::vector<i8b>{slot(E), slot(B), slot(A)}));
  EXPECT_EQ(members(4, 2), (std::vector<i8b>{slot(E), slot(B)}));
  EXPECT_EQ(p.LIVALS, area() + 17) << "nine words for each list read";
}

TEST_F(AssociateList, MoreThanEightMembersAreRefused) {
  // Nine names in a single list. Nothing may be left reserved, so the start stays 0 and LIVALS
  // stays at 1.
  read_statements(R"({"classify": ["A"], "associate": ["E", "B", "A", "E", "B", "A", "E", "B", "A"]})");
  EXPECT_EQ(texts(eh).back(), "the predict associate lists name more than 8 factors");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(area(), 0);
  EXPECT_EQ(p.LIVALS, 1);

  // The limit holds for both lists together: 3 + 6 = 9 is refused although neither list alone
  // exceeds 8.
  read_statements(
      R"({"classify": ["A"], "associate": ["E", "B", "A"], "associate": ["E", "B", "A", "E", "B", "A"]})");
  EXPECT_EQ(texts(eh).back(), "the predict associate lists name more than 8 factors");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(p.IVALS(area()), 3) << "the first list stays as it was";
  EXPECT_EQ(p.LIVALS, area() + 8);
}

TEST_F(AssociateList, OuterFactorMayNotBePresentInALaterStatement) {
  // B has fewer levels than A and is the outer factor. Statement 2 puts B in present and clashes;
  // statement 3 uses A, the inner one, which is allowed.
  read_statements(R"({"classify": ["A"], "associate": ["B", "A"]},
                     {"classify": ["A"], "present": ["B"]},
                     {"classify": ["B"], "present": ["A"]})");
  EXPECT_EQ(texts(eh),
            (strings{"this predict associate list applies to all predictions",
                     "the associate qualifier outer factor B may not also be specified in present"}));
  // The clash spoils only its own statement: the outcome of statement 2 becomes -1 and statement 3
  // is still read.
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(p.NPTABL(nptabl_outcome, 1), 0);
  EXPECT_EQ(p.NPTABL(nptabl_outcome, 2), -1);
  EXPECT_EQ(p.NPTABL(nptabl_outcome, 3), 0);
  EXPECT_EQ(frec(4, A, 3), -1);
}

} // namespace
} // namespace predict_lists_test
} // namespace ondrel
