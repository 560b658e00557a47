// The predict statement reader on small model tables: the base factors of the model terms, the options
// of a statement, its term-selection and parallel lists, and the order, size and limit checks. The
// classify list is given through a stand-in reader that places the factors a test names.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "job/driver/predict_item.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/predict_requests.hpp"
#include "prediction/predict_term_selection.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include "factor_table_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ondrel {
namespace predict_statement_reader_test {
namespace {

using entry = prediction_testing::table_entry;

using prediction_testing::data_factor;
using prediction_testing::model_fixture;
using prediction_testing::texts;

// Rows 1 to 6 of the base records.
std::vector<std::array<i8b, 6>> base_records(const farray2<i8b> &FREC, i8b NBASE) {
  std::vector<std::array<i8b, 6>> out;
  // Each base factor has one column, numbered from 1. An NBASE of 0 or less gives an empty list.
  for (i8b k = 1; k <= NBASE; ++k)
    out.push_back({FREC(1, k), FREC(2, k), FREC(3, k), FREC(4, k), FREC(5, k), FREC(6, k)});
  return out;
}

// The records come in the order in which the terms first reach a factor, not in factor order: in
// the scaled-term case the first term is B, so factor 2 stands before factor 1. A factor reached
// again keeps its column and gains the new role there.
TEST(BaseFactors, EachDataFactorOnceWithItsRolesMerged) {
  // Here sub_model is that of the job, while the last list of a model_fixture gives the sub-model
  // of each term. Terms of sub-model 0 are walked in a job of sub-model 2 as well. The messages
  // must match in number and order, so an empty list also checks that nothing is reported.
  struct case_t {
    const char *what;
    model_fixture model;
    i8b sub_model;
    std::vector<std::array<i8b, 6>> records;
    std::vector<std::string> messages;
  };
  // The last argument is the data column counted from 0, while row 2 of a record counts from 1: B
  // at 1 is recorded as 2. Rows 4 and 5 hold the factor number for the fixed and the random role,
  // and 0 where the factor has no such role.
  const entry A = data_factor("A", 3, 0), B = data_factor("B", 4, 1);
  case_t cases[] = {
      {"A + B fixed, A.B random: the interaction adds the random role to both",
       model_fixture({A, B, {"A.B", {1, 2, 3, 4}, 12, 0}}, {1, 2, 3}, {0, 0, 1}),
       0,
       {{1, 1, 0, 1, 1, 0}, {2, 2, 0, 2, 2, 0}},
       {}},
      {"a covariate fixed (row 3), a factor fixed and random (rows 4 and 5)",
       model_fixture({data_factor("x", 1, 0), data_factor("A", 3, 1)}, {1, 2, 2}, {0, 0, 1}),
       0,
       {{1, 1, 1, 0, 0, 0}, {2, 2, 0, 2, 2, 0}},
       {}},
      {"an entry on three data columns in a random term",
       model_fixture({{"m", {5, 0, 0, 0}, 5, 3}}, {1}, {1}),
       0,
       {{1, 1, 0, 0, -3, 0}},
       {}},
      {"a term of another sub-model is passed over",
       model_fixture({A, B}, {1, 2}, {}, {0, 2}),
       0,
       {{1, 1, 0, 1, 0, 0}},
       {}},
      {"a term of the job's own sub-model is walked",
       model_fixture({A, B}, {1, 2}, {}, {0, 2}),
       2,
       {{1, 1, 0, 1, 0, 0}, {2, 2, 0, 2, 0, 0}},
       {}},
      // S (-12) takes the random mark of the term before it (B, random); R (-40) refers to A.
      {"a scaled term and a reference lead to the factor they stand for",
       model_fixture({A, B, {"R", {-40, 0, 1, 0}, 3, 0}, {"S", {-12, 1, 0, 0}, 3, 0}}, {2, 4, 3}, {1, 0, 0}),
       0,
       {{2, 2, 0, 0, 2, 0}, {1, 1, 0, 1, 1, 0}},
       {}},
      {"a reference to nothing ends its term",
       model_fixture({A, {"R", {-40, 0, 0, 0}, 0, 0}}, {2, 1}),
       0,
       {{1, 1, 0, 1, 0, 0}},
       {}},
      {"a term of a kind the walk does not handle is warned about once",
       model_fixture({A, {"U", {-50, 0, 0, 0}, 2, 0}}, {2, 1, 2}),
       0,
       {{1, 1, 0, 1, 0, 0}},
       {"U is ignored for prediction"}},
      {"a factor without data column records its first entry of that kind",
       model_fixture({{"Trait", {-8, 0, -1, 0}, 2, 0}, {"T2", {-8, 0, -1, 0}, 2, 0}}, {2}),
       0,
       {{1, 0, 0, 2, 0, 0}},
       {}},
  };
  // An ASSERT that fails in this loop ends the whole test, so the cases after it are not run. The
  // EXPECT checks let the loop go on.
  for (case_t &c : cases) {
    error_handler eh;
    farray2<i8b> FREC;
    farray1<i8b> IVALS;
    // No case expects an empty record list, so a call that left NBASE at -1 would fail the
    // comparison below.
    i8b NBASE = -1;
    // Two statements are enough to check the room. In the first case NBASE is 2 and NFACT is 3, so
    // FREC needs at least 2 * 2 + 3 = 7 columns. The base block and the two statement blocks take
    // 6 of them.
    const i8b NPRED = 2;
    find_base_factors(eh, c.model.view(c.sub_model), NPRED, FREC, IVALS, NBASE);
    EXPECT_EQ(base_records(FREC, NBASE), c.records) << c.what;
    EXPECT_EQ(texts(eh), c.messages) << c.what;
    EXPECT_FALSE(eh.terminate) << c.what;
    // Room for the statement blocks, zero.
    ASSERT_GE(FREC.extent(2), NBASE * NPRED + c.model.mt.NFACT) << c.what;
    for (i8b col = NBASE + 1; col <= FREC.extent(2); ++col)
      for (i8b row = 1; row <= frec_rows; ++row)
        ASSERT_EQ(FREC(row, col), 0) << c.what << " column " << col;
  }
}

// Reads "predict" statements over the model A (4 levels), B (3), C (500), D (5) with the terms
// A, B, C, A.B and D, where D belongs to sub-model 1. The stand-in classify reader takes the member
// "classify" as {"name": number of values, ...}.
class StatementReader : public ::testing::Test {
protected:
  // E is in the factor table but in no term, and D is in a term of another sub-model. The base
  // factors of the job are therefore A, B and C, numbered 1 to 3, since A.B leads back to A and B.
  // Later tests use these numbers directly.
  model_fixture model{{data_factor("A", 4, 0),
                       data_factor("B", 3, 1),
                       data_factor("C", 500, 2),
                       {"A.B", {1, 2, 4, 3}, 12, 0},
                       data_factor("D", 5, 3),
                       data_factor("E", 2, 4)},
                      {1, 2, 3, 4, 5},
                      {},
                      {0, 0, 0, 0, 1}};
  error_handler eh;
  communication comm;
  json_core json;
  // Tests that read several jobs renew root and eh but keep p, so their checks rely on new_k7vprs
  // setting up its arrays again at each read.
  prediction_request_arrays p;
  // The tree of the last job read. The fixture owns it: a test that reads again must destroy it
  // first, because read() overwrites the pointer, and the destructor takes care of the last one.
  json_value *root = nullptr;

  ~StatementReader() override { json.destroy(root); }

  // The stand-in's classify list {"name": number of values, ...} as the classify list of the job:
  // [{"term_name": "name", "values": [1, ..., number]}, ...].
  void classify_as_lists() {
    const json_value *predict = root->member("predict");
    for (json_value *st = predict != nullptr ? predict->first_child() : nullptr; st != nullptr;
         st = st->next()) {
      // A statement without a classify member, or with one that is already a list, is left as it
      // is.
      json_value *classify = st->is_object() ? st->member("classify") : nullptr;
      if (classify == nullptr || !classify->is_object())
        continue;
      // The new list carries the name "classify" so that it is still found under that name once it
      // has replaced the object.
      json_value *list = json.create_array("classify");
      for (const json_value *m = classify->first_child(); m != nullptr; m = m->next()) {
        json_value *term = json.create_object();
        json.add(term, "term_name", m->name());
        json_value *values = json.add_array(term, "values");
        // The values count from 1, so {"A": 4} gives 1, 2, 3, 4, and a count of 0 gives an empty
        // list. The terms keep the order of the job, which the order test depends on.
        for (i8b k = 1; k <= m->integer_value(); ++k)
          json.add(values, json.create_integer(k));
        json.add(list, term);
      }
      // This has to wait until the inner loop is done, as that loop walks the members of the
      // object being replaced. The outer loop is not disturbed, since it moves along the
      // statements.
      json.replace(classify, list);
    }
  }

  static void classify_stand_in(error_handler &, const predict_statement &statement, i8b s, bool,
                                const predict_model_view &v, prediction_request_arrays &p,
                                classify_result &r) {
    // Columns 1 to NBASE of FREC are the base block, and statement s has the NBASE columns after s
    // * NBASE. With three base factors, statement 2 has columns 7 to 9.
    const i8b off = s * p.NBASE;
    for (const predict_term &m : statement.classify) {
      i8b id = 0;
      // The search stops at the first factor of that name. An unknown name leaves id at 0, which
      // matches no base record, so the term is passed over without a message.
      for (i8b f = 1; f <= v.mt->NFACT && id == 0; ++f)
        if (v.mt->FACTOR(f) == m.name)
          id = f;
      // Rows 1 and 3 are placed by base position k, but row 8 is filled in classify order through
      // r.last. For {"C": 2, "A": 4} in statement 2, C puts its count in FREC(3, 9) and its
      // position 3 in FREC(8, 7), then A puts 4 in FREC(3, 7) and 1 in FREC(8, 8).
      for (i8b k = 1; k <= p.NBASE; ++k)
        if (p.FREC(1, k) == id) {
          p.FREC(1, off + k) = id;
          p.FREC(3, off + k) = static_cast<i8b>(m.values.values.size());
          p.FREC(8, off + ++r.last) = k;
        }
    }
  }

  void read(const std::string &job, i8b default_link = 0, wp power = missing_value, bool classify = true) {
    root = json.parse(job);
    // A failed ASSERT returns from read() and not from the test that called it, so the checks
    // after the call still run, on whatever p held before.
    ASSERT_NE(root, nullptr) << json.error_message();
    predict_request_inputs in{.default_link = default_link, .power_value = power, .model = model.view()};
    if (classify) {
      in.classify = classify_stand_in;
      // The lists must be rewritten before read_predict_item takes the statements from the tree
      // into item.
      classify_as_lists();
    }
    predict_item item;
    read_predict_item(json, comm, root, item);
    new_k7vprs(eh, item, in, p);
  }
  i8b row(i8b r, i8b s = 1) const { return p.NPTABL(r, s); }
  // The term-selection words of statement s.
  std::vector<i8b> selection(i8b s = 1) const {
    std::vector<i8b> out;
    // The NPTABL row holds the offset just before the block, so the word of term t is at offset +
    // t. There is one word for each model term, five here.
    for (i8b t = 1; t <= model.mt.NFACTP; ++t)
      out.push_back(p.IVALS(row(nptabl_term_selection, s) + t));
    return out;
  }
};

TEST_F(StatementReader, OptionsFillTheirRows) {
  // The warnings field counts messages of any type: the one for plot is a notice.
  struct case_t {
    const char *options;
    i8b row;
    i8b value;
    i8b warnings;
  };
  // The print options add up whatever their order, and a repeated one counts once. As sed and vpv
  // together give 3, adding tdiff makes 11, so tdiff is worth 8, and the 12 of the next case
  // leaves 4 for twostageweights. An option given as false adds nothing.
  const case_t cases[] = {
      {R"({"sed": true, "vpv": true})", nptabl_print_selection, 3, 0},
      {R"({"vpv": true, "sed": true})", nptabl_print_selection, 3, 0},
      {R"({"vpv": true, "sed": true, "tdiff": true, "vpv": true})", nptabl_print_selection, 11, 0},
      {R"({"tdiff": true, "twostageweights": true})", nptabl_print_selection, 12, 0},
      {R"({"vpv": false})", nptabl_print_selection, 0, 0},
      {R"({"est": true, "nonest": true})", nptabl_estimability, 1, 1},
      {R"({"est": false, "nonest": true})", nptabl_estimability, -1, 0},
      {R"({"print": true})", nptabl_estimability, -2, 0},
      {R"({"dec": "NoValueSupplied"})", nptabl_dec, 7, 0},
      {R"({"dec": 3})", nptabl_dec, 3, 0},
      {R"({})", nptabl_dec, -1, 0},
      {R"({"turningpoints": "NoValueSupplied"})", nptabl_turning_points, 1, 0},
      {R"({"exrandom": true})", nptabl_random, -1, 0},
      {R"({"fitmargin": true, "debug": true})", nptabl_fit_margin, 1, 0},
      {R"({"link": "logit"})", nptabl_link, 2, 0},
      {R"({"plot": true})", nptabl_dec, -1, 1},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.options);
    json.destroy(root);
    // A fresh handler keeps the message count of one case from running into the next.
    eh = error_handler();
    read(std::string(R"({"predict": [{"options": )") + c.options + R"(, "classify": {"A": 4}}]})");
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(eh.message_count, c.warnings) << (eh.message_count > 0 ? eh.msg(1).message : "");
    EXPECT_EQ(row(c.row), c.value);
    EXPECT_EQ(row(nptabl_outcome), 0);
  }
  // After the loop eh holds the messages of the last case, so the plot case has to stay at the end
  // of the table.
  EXPECT_EQ(texts(eh),
            std::vector<std::string>{"the options.plot key is not implemented and will be ignored"});
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
}

TEST_F(StatementReader, ConflictingEstimabilityIsWarnedAboutOnce) {
  read(R"({"predict": [{"options": {"est": true, "nonest": true}, "classify": {"A": 4}}]})");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).message,
            "value supplied for options.nonest has been ignored, probably due to duplicate or "
            "conflicting values being supplied");
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
}

TEST_F(StatementReader, BadOptionsStopTheReading) {
  struct case_t {
    const char *options;
    const char *message;
  };
  // Option values are matched by case: "logit" is accepted in the test above, "Logit" is not. In
  // both cases sed follows the bad option, to show that reading stops at that point.
  const case_t cases[] = {
      {R"({"link": "Logit", "sed": true})", "Logit is an invalid value for options.link"},
      {R"({"colour": 3, "sed": true})", "options.colour is an unknown key"},
  };
  for (const case_t &c : cases) {
    json.destroy(root);
    eh = error_handler();
    read(std::string(R"({"predict": [{"options": )") + c.options +
         R"(, "classify": {"A": 4}}, {"classify": {"B": 3}}]})");
    EXPECT_EQ(texts(eh), std::vector<std::string>{c.message});
    EXPECT_TRUE(eh.terminate);
    EXPECT_EQ(row(nptabl_print_selection), 0) << "the options after the bad one are not read";
    EXPECT_EQ(row(nptabl_table_size), 0) << "the statement is not checked";
    // A statement that is read without a dec option has -1 in this row, so 0 shows that the second
    // one was never started.
    EXPECT_EQ(p.NPTABL(nptabl_dec, 2), 0) << "the next statement is not read";
  }
}

TEST_F(StatementReader, LinkRowFromTheDefaultTheOptionOrThePower) {
  struct case_t {
    i8b default_link;
    wp power;
    const char *options;
    i8b link;
  };
  // A power value takes precedence over the link option and gives 11. A power of 0.0 counts as
  // given, since missing_value is what marks its absence. A default of 1 is stored as 0, whereas
  // an explicit "identity" is stored as 1 and overrides the default of 5.
  const case_t cases[] = {
      {2, missing_value, "{}", 2},
      {1, missing_value, "{}", 0},
      {5, missing_value, R"({"link": "identity"})", 1},
      {0, 0.5, R"({"link": "logit"})", 11},
      {0, 0.0, "{}", 11},
  };
  for (const case_t &c : cases) {
    json.destroy(root);
    eh = error_handler();
    read(std::string(R"({"predict": [{"options": )") + c.options + R"(, "classify": {"A": 4}}]})",
         c.default_link, c.power);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(row(nptabl_link), c.link) << c.options << " default " << c.default_link;
  }
}

TEST_F(StatementReader, TermSelectionListsSetTheirBlock) {
  struct case_t {
    const char *lists;
    std::vector<i8b> words;
  };
  // A word is 1 for a term put in, -1 for a term left out and 0 for a term the list says nothing
  // about. The lists ignore and use leave the other terms at 0, while onlyuse gives them -1 and
  // except gives them 1. The position is the term number, so A.B sets the fourth word.
  const case_t cases[] = {
      {R"("ignore": ["A"])", {-1, 0, 0, 0, 0}},
      {R"("onlyuse": ["A", "A.B"])", {1, -1, -1, 1, -1}},
      {R"("except": ["B"])", {1, -1, 1, 1, 1}},
      {R"("use": ["C"])", {0, 0, 1, 0, 0}},
  };
  for (const case_t &c : cases) {
    json.destroy(root);
    eh = error_handler();
    read(std::string(R"({"predict": [{"classify": {"A": 4}, )") + c.lists + "}]}");
    EXPECT_EQ(eh.message_count, 0) << c.lists;
    EXPECT_EQ(selection(), c.words) << c.lists;
    // The block is the last thing stored in IVALS, so the used length ends with its fifth word.
    EXPECT_EQ(p.LIVALS, row(nptabl_term_selection) + model.mt.NFACTP) << c.lists;
  }
  // A second list would replace the first one's block and lose its terms: refused.
  json.destroy(root);
  eh = error_handler();
  read(R"({"predict": [{"classify": {"A": 4}, "use": ["C"], "ignore": ["A"]}]})");
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(
      eh.msg(1).message,
      "predict statement 1 has more than one of ignore, onlyuse, except and use; name its terms in one list");
  EXPECT_TRUE(eh.terminate);
}

TEST_F(StatementReader, OnlyuseBesideExceptIsNotUsed) {
  // This pair is not refused like the one above: except stands and onlyuse is dropped with a
  // warning, whichever comes first. The words are those of except alone.
  for (const char *lists : {R"("onlyuse": ["A"], "except": ["B"])", R"("except": ["B"], "onlyuse": ["A"])"}) {
    json.destroy(root);
    eh = error_handler();
    read(std::string(R"({"predict": [{"classify": {"A": 4}, )") + lists + "}]}");
    EXPECT_EQ(texts(eh),
              std::vector<std::string>{"value supplied for predict.onlyuse has been ignored, probably due "
                                       "to duplicate or conflicting values being supplied"})
        << lists;
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(selection(), (std::vector<i8b>{1, -1, 1, 1, 1})) << lists;
  }
}

TEST_F(StatementReader, AListNamingNoTermOfTheModelSkipsOnlyItsStatement) {
  struct case_t {
    const char *list;
    const char *message;
  };
  // One bad name is enough to skip the statement, even beside a valid one such as A. D gets a
  // message of its own because a term of another sub-model uses it.
  const case_t cases[] = {
      {R"("ignore": ["E"])", "in predict ignore statement, E is not a term in the model"},
      {R"("ignore": ["A", "E"])", "in predict ignore statement, E is not a term in the model"},
      {R"("use": ["D"])",
       "in predict use statement, D is not a term in the model, although it is part of one"},
  };
  for (const case_t &c : cases) {
    json.destroy(root);
    eh = error_handler();
    read(std::string(R"({"predict": [{"classify": {"A": 4}}, {"classify": {"B": 3}, )") + c.list +
         R"(}, {"classify": {"B": 3}}]})");
    EXPECT_EQ(texts(eh), std::vector<std::string>{c.message});
    EXPECT_EQ(eh.msg(1).etype, ehs_warning);
    EXPECT_FALSE(eh.terminate);
    EXPECT_EQ(row(nptabl_outcome, 1), 0);
    // An outcome of -1 marks a skipped statement. Its table size stays 0, while the same classify
    // list in statement 3 gives 3.
    EXPECT_EQ(row(nptabl_outcome, 2), -1);
    EXPECT_EQ(row(nptabl_table_size, 2), 0);
    EXPECT_EQ(row(nptabl_outcome, 3), 0);
    EXPECT_EQ(row(nptabl_table_size, 3), 3);
  }
}

TEST_F(StatementReader, ParallelListsMarkTheirFactors) {
  read(R"({"predict": [{"classify": {"A": 4, "B": 3}, "parallel": ["B", "E", "A"]},
                       {"classify": {"A": 4}, "parallel": []},
                       {"classify": {"A": 4}, "parallel": ["A.B", "B"]}]})");
  // The notice names the factor later in base order (B, 3 values) against the length of A (4).
  EXPECT_EQ(texts(eh),
            std::vector<std::string>{"predict levels for B with 3 values differs in length from other "
                                     "terms in parallel statements (4)"});
  EXPECT_EQ(eh.msg(1).etype, ehs_notice);
  const i8b NBASE = p.NBASE;
  // The row holds the number of the first factor in the list, here B. That factor is marked 1 in
  // row 7 and the others -1. E is no base factor and is passed over without a message.
  EXPECT_EQ(row(nptabl_parallel, 1), 2);
  EXPECT_EQ(p.FREC(7, NBASE + 1), -1); // A
  EXPECT_EQ(p.FREC(7, NBASE + 2), 1);  // B
  EXPECT_EQ(p.FREC(7, NBASE + 3), 0);  // C
  // The two factors move together, so the table has 4 cells and not 4 * 3 = 12.
  EXPECT_EQ(row(nptabl_table_size, 1), 4) << "parallel factors count once";
  // An empty list is told apart by -1, and no factor is marked for it.
  EXPECT_EQ(row(nptabl_parallel, 2), -1);
  for (i8b k = 1; k <= NBASE; ++k)
    EXPECT_EQ(p.FREC(7, 2 * NBASE + k), 0);
  EXPECT_EQ(row(nptabl_parallel, 3), 0) << "the first term is no base factor";
  // Column 11 is B in the block of statement 3. B gets -1 because the first place in the list was
  // taken by A.B.
  EXPECT_EQ(p.FREC(7, 3 * NBASE + 2), -1);
}

TEST_F(StatementReader, OrderOfTheBaseFactorsClassifyFirst) {
  read(R"({"predict": [{"classify": {"B": 3}}, {"classify": {"C": 2, "A": 4}}]})");
  EXPECT_EQ(eh.message_count, 0);
  // The lambda below uses 3 as the block width, so the test must stop here if NBASE differs.
  ASSERT_EQ(p.NBASE, 3);
  const auto order = [&](i8b s) {
    return std::vector<i8b>{p.FREC(8, s * 3 + 1), p.FREC(8, s * 3 + 2), p.FREC(8, s * 3 + 3)};
  };
  EXPECT_EQ(order(1), (std::vector<i8b>{2, 1, 3}));
  // C and A come in the order of the classify list, then B, which is not classified, follows. The
  // size is 2 * 4 = 8: it counts the values asked for, not the 500 levels of C.
  EXPECT_EQ(order(2), (std::vector<i8b>{3, 1, 2}));
  EXPECT_EQ(row(nptabl_table_size, 2), 8);
}

TEST_F(StatementReader, SizeLimits) {
  // 4 x 3 x 500 = 6000 cells: warned about and kept.
  read(R"({"predict": [{"classify": {"A": 4, "B": 3, "C": 500}}]})");
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "The predict table is of size 6000 which appears excessively large.",
                "If correct, it may take a long time, you could try to predict sections of the table in "
                "separate runs"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_warning);
  EXPECT_EQ(eh.msg(2).etype, ehs_continuation);
  EXPECT_EQ(row(nptabl_table_size), 6000);
  EXPECT_EQ(row(nptabl_outcome), 0);

  // 120000 cells: skipped.
  json.destroy(root);
  eh = error_handler();
  read(R"({"predict": [{"classify": {"A": 240, "C": 500}}]})");
  ASSERT_EQ(eh.message_count, 3);
  EXPECT_EQ(eh.msg(1).message, "The predict table is of size 120000 which appears excessively large.");
  EXPECT_EQ(eh.msg(3).message, "This predict is being ignored since it requests more than 100000 values");
  EXPECT_FALSE(eh.terminate);
  EXPECT_EQ(row(nptabl_outcome), -1);
  // A skipped table has its size left at 0, unlike the 6000 cells above, which are kept.
  EXPECT_EQ(row(nptabl_table_size), 0);

  // Twelve statements of 5000 cells: the eleventh and the twelfth would pass 50000 and are skipped,
  // with one warning.
  std::string job = R"({"predict": [)";
  for (int s = 1; s <= 12; ++s)
    job += std::string(s > 1 ? ", " : "") + R"({"classify": {"A": 10, "C": 500}})";
  job += "]}";
  json.destroy(root);
  eh = error_handler();
  read(job);
  EXPECT_EQ(texts(eh), std::vector<std::string>{
                           "Number of predictions is > 50000 so skipping one or more prediction statements"});
  // Ten statements reach exactly 50000, which is still allowed. The eleventh would make 55000 and
  // is skipped without being added, so the twelfth meets the same total. Tables of 5000 cells draw
  // no size warning of their own.
  for (i8b s = 1; s <= 12; ++s)
    EXPECT_EQ(row(nptabl_outcome, s), s == 11 || s == 12 ? -1 : 0) << "statement " << s;
}

// The base factors come from the model terms and not from the statements, so A, B and C are found
// even when there is nothing to predict.
TEST_F(StatementReader, EmptyArrayKeepsTheBaseFactors) {
  read(R"({"predict": []})");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(p.NPRED, 0);
  EXPECT_EQ(p.NBASE, 3);
  EXPECT_EQ(p.LIVALS, 1);
  EXPECT_EQ(p.LPVALS, 0);
}

} // namespace
} // namespace predict_statement_reader_test
} // namespace ondrel
