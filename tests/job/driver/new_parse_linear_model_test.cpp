/*
 * Feeds JSON model descriptions, some with job options beside them, to new_parse_linear_model and
 * checks the factor tables, the core_data fields, the messages and the stored INFO_RESPONSE text.
 * The fixture holds all this state, so a test can alter the tables before read() or read twice and
 * see how leftovers are handled. The tables start with seven data columns, so the first factor a
 * model adds gets number 8. Two parameter tables cover the model options and the models that must
 * be refused, and the last test resets the shared state itself for each of its cases.
 */
#include "foundation/json_core.hpp"
#include "job/core_data_type.hpp"
#include "job/driver/new_parse_linear_model.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_store_type.hpp"

#include "../../model_description/md_testing.hpp"
#include "../../model_description/reader/reader_testing.hpp"

#include <optional>

namespace ondrel {
namespace new_parse_linear_model_test {
namespace {

using reader_testing::column;
using reader_testing::first;
using reader_testing::message;
using reader_testing::messages;
using reader_testing::tables_with;
using reader_testing::texts;

// A float 0.1 widened to wp is 0.10000000149011612, not the double 0.1. The tests compare exactly,
// so a plain 0.1 would not match.
const wp tenth = static_cast<wp>(0.1f);

struct reader_fixture : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  output_table_store ots;
  // The position in this list is the factor number the tests expect: y 1, rep 2, gen 3, y2 4, n 5,
  // w 6, g 7. A column inserted before the end would shift the expected numbers throughout.
  model_tables mt = tables_with({{"y", 1}, {"rep", 3}, {"gen", 10}, {"y2", 1}, {"n", 1}, {"w", 1}, {"g", 5}});
  core_data cd;
  // Keeps each parsed document alive for the whole test, since read() hands on raw pointers into
  // it.
  std::vector<json_tree> trees;

  // Reads one model into the shared tables. Nothing is reset first, so a second call in the same
  // test works on what the first one left.
  void read(const std::string &model, const std::optional<std::string> &job_options = {}) {
    trees.push_back(md_testing::parse(json, model));
    // This points at the parsed value and not at the vector's element, so it stays good when the
    // second push_back moves the handles.
    const json_value *m = trees.back().get();
    // Stays null when a test gives no job options, which is how the reader is told there are none.
    const json_value *o = nullptr;
    if (job_options) {
      trees.push_back(md_testing::parse(json, *job_options));
      o = trees.back().get();
    }
    new_parse_linear_model(eh, ct, ots, json, o, m, mt, cd);
  }
  // The stored JSON text, written compactly so that layout does not count.
  std::optional<std::string> info_response() {
    // Position 0 means that no scalar of this name was stored. The caller gets nullopt for that
    // and for an entry without text, and the error tests rely on it to show that nothing was
    // recorded.
    const i8b pos = ots.otst_find_scalar("INFO_RESPONSE");
    if (pos == 0 || !ots.scalar(pos).sval)
      return std::nullopt;
    json_tree t(json.parse(*ots.scalar(pos).sval));
    return md_testing::compact(json, t.get());
  }
  // Cuts NEWORD to the NFACTP terms in use, so the comparison covers both the terms and their
  // count.
  std::vector<i8b> neword() const { return first(mt.NEWORD, mt.NFACTP); }
};

// The baseline for the tests below: one response, no family and no options.
TEST_F(reader_fixture, a_plain_model_fills_the_tables) {
  read(R"({"response": "y", "fixed": {"terms": ["mu", "rep"]}, "random": {"terms": ["gen"]}})");
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  // "mu" is not among the seven data columns, so reading it adds factor 8. The checks on column 8
  // depend on this, hence the ASSERT.
  ASSERT_EQ(mt.NFACT, 8);
  EXPECT_EQ(mt.FACTOR(8), "mu");
  EXPECT_EQ(column(mt.INTER, 8), (std::vector<i8b>{-8, 0, -1, 0}));
  EXPECT_EQ(mt.FLEVEL(8), 1);
  EXPECT_EQ(mt.NLEV(8), 0);
  EXPECT_EQ(first(mt.GMCSTR, 8), (std::vector<i8b>(8, 1)));
  // Fixed terms come first here because the model names them first: mu is 8, rep is 2, and the
  // random gen is 3.
  EXPECT_EQ(neword(), (std::vector<i8b>{8, 2, 3}));
  // The entries run parallel to NEWORD. The random term starts at the widened 0.1 and the two
  // fixed terms at 0.
  EXPECT_EQ(first(mt.TERMINIT, 3), (std::vector<wp>{0.0, 0.0, 0.10000000149011612}));
  EXPECT_EQ(first(mt.TERMLINK, 3), (std::vector<i8b>{0, 0, 0}));
  EXPECT_EQ(cd.response_count, 1);
  // The second slot stays 0 with a single response.
  EXPECT_EQ(first(cd.response_factors, 2), (std::vector<i8b>{1, 0}));
  EXPECT_EQ(cd.NYFAC, 1);
  EXPECT_EQ(cd.trait_count, 1);
  // missing_value marks a response without a transformation. Zero could not serve, as it is a
  // power that a transformed response can have.
  EXPECT_EQ(cd.transform_power, missing_value);
  EXPECT_EQ(cd.dispersion, 1.0);
  EXPECT_TRUE(cd.dispersion_estimated);
  EXPECT_EQ(cd.glm_flag, 0);
  EXPECT_EQ(cd.family_code, (std::array<i8b, 2>{1, 1}));
  EXPECT_EQ(cd.link_code, (std::array<i8b, 2>{1, 1}));
  EXPECT_EQ(cd.model_count_c, 50);
  EXPECT_EQ(info_response(), R"({"response":"y"})");
}

// The same parts as the plain model with random moved to the front: gen (3) now leads, and its
// starting value of 0.1 moves to the first place with it.
TEST_F(reader_fixture, parts_are_read_in_the_order_of_the_model_members) {
  read(R"({"random": {"terms": ["gen"]}, "response": "y", "fixed": {"terms": ["mu", "rep"]}})");
  EXPECT_EQ(neword(), (std::vector<i8b>{3, 8, 2}));
  EXPECT_EQ(first(mt.TERMINIT, 3), (std::vector<wp>{tenth, 0.0, 0.0}));
}

TEST_F(reader_fixture, factors_appended_by_an_earlier_read_are_cleared) {
  read(R"({"response": "y", "fixed": {"terms": ["mu"]}})");
  // Winds the count back to the data columns but leaves the name "mu" in slot 8. The second model
  // adds no factor, so an empty name there shows that the reader cleared the slot. NEWORD holding
  // just 2 shows that the term list starts afresh as well.
  mt.NFACT = 7;
  read(R"({"response": "y", "fixed": {"terms": ["rep"]}})");
  EXPECT_EQ(mt.FACTOR(8), "");
  EXPECT_EQ(neword(), (std::vector<i8b>{2}));
}

TEST_F(reader_fixture, two_responses_without_a_family_make_a_trait_factor) {
  // Gives y2 two levels, so that the sum of levels (1 + 2 = 3) differs from the number of
  // responses (2). The trait factor must take its 3 levels from the sum.
  mt.FLEVEL(4) = 2;
  read(R"({"response": ["y", "y2"], "fixed": {"terms": ["trait"]}})");
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(cd.response_count, 2);
  EXPECT_EQ(first(cd.response_factors, 2), (std::vector<i8b>{1, 4}));
  EXPECT_EQ(cd.trait_count, 3);
  EXPECT_EQ(cd.response_level_sum, 3);
  ASSERT_EQ(mt.NFACT, 8);
  EXPECT_EQ(mt.FACTOR(8), "trait");
  EXPECT_EQ(mt.FLEVEL(8), 3);
  EXPECT_EQ(column(mt.INTER, 8), (std::vector<i8b>{-8, 0, -1, 0}));
  EXPECT_EQ(cd.variance_scaling, 1);
  EXPECT_EQ(neword(), (std::vector<i8b>{8}));
  EXPECT_EQ(info_response(), R"({"response":["y","y2"]})");
}

// The reader raises y from the fixture's 1 level to 3. That is one more than the 2 thresholds, and
// the trait factor gets one level for each threshold.
TEST_F(reader_fixture, a_cumulative_family_on_one_column_gets_its_thresholds) {
  read(R"({"response": "y", "family": {"name": "multinomial"}, "fixed": {"terms": ["mu"]}})");
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  EXPECT_EQ(cd.threshold_count, 2);
  EXPECT_EQ(mt.FLEVEL(1), 3);
  EXPECT_EQ(cd.trait_count, 2);
  EXPECT_EQ(cd.response_level_sum, 3);
  EXPECT_EQ(mt.FACTOR(8), "trait");
  EXPECT_EQ(mt.FLEVEL(8), 2);
  EXPECT_EQ(cd.glm_flag, 0);
}

TEST_F(reader_fixture, a_poisson_model_is_generalised_with_a_fixed_dispersion) {
  // The family stands in an array of one here, while other tests give a bare object. Both forms
  // are accepted.
  read(R"({"response": "y", "family": [{"name": "poisson"}], "fixed": {"terms": ["mu"]}})");
  EXPECT_EQ(cd.family_code, (std::array<i8b, 2>{3, 1}));
  EXPECT_EQ(cd.link_code, (std::array<i8b, 2>{5, 1}));
  EXPECT_EQ(cd.dispersion, 1.0);
  // The dispersion is 1.0 for the plain model too, so this flag is what tells a fixed value from
  // one to be estimated.
  EXPECT_FALSE(cd.dispersion_estimated);
  EXPECT_EQ(cd.glm_flag, 1);
}

// The column named as total, n, lands in the same two fields that the weights key fills in the
// next test. The second total column stays 0 with one response.
TEST_F(reader_fixture, binomial_totals_give_the_weight_column) {
  read(R"({"response": "y", "family": {"name": "binomial", "total": "n"}, "fixed": {"terms": ["mu"]}})");
  EXPECT_EQ(cd.weight_factor, 5);
  EXPECT_EQ(cd.weight_column, 5);
  EXPECT_EQ(cd.total_column_2, 0);
}

TEST_F(reader_fixture, weights_of_a_normal_model) {
  read(R"({"response": "y", "weights": "w", "fixed": {"terms": ["mu"]}})");
  EXPECT_EQ(cd.weight_factor, 6);
  EXPECT_EQ(cd.weight_column, 6);
}

TEST_F(reader_fixture, a_transformed_response_records_its_power_and_constant) {
  // Set before the read because the transformation is taken from the response column's table
  // entries, not from the JSON. This code gives a power of 0, and the constant is copied from
  // FACONST.
  mt.INTER(1, 1) = -21;
  mt.FACONST(1) = 2.5;
  read(R"({"response": "y", "fixed": {"terms": ["mu"]}})");
  EXPECT_EQ(cd.transform_power, 0.0);
  EXPECT_EQ(cd.transform_constant, 2.5);
}

TEST_F(reader_fixture, varscale_fixes_the_dispersion) {
  // varscale travels in the separate job options document, not in the model's own "options"
  // member. Without it the same kind of model leaves the dispersion to be estimated.
  read(R"({"response": "y", "fixed": {"terms": ["mu"]}})", R"({"varscale": 2.7})");
  EXPECT_EQ(cd.variance_scaling, 2);
  EXPECT_FALSE(cd.dispersion_estimated);
}

struct options_case {
  const char *label;
  const char *options;
  // The rows below fill these by position, and the test builds its vector in the same order. A new
  // field has to be added in all three places.
  i8b residual_kind, fitted_scale, points, dimensions, total, aod, family1;
};

class reader_options : public reader_fixture, public testing::WithParamInterface<options_case> {};

TEST_P(reader_options, model_options) {
  const options_case &c = GetParam();
  // Each row's text must be a complete JSON object, because it is pasted in as the value of
  // "options" and the final brace closes the model.
  read(std::string(
           R"({"response": "y", "family": {"name": "poisson"}, "fixed": {"terms": ["mu"]}, "options": )") +
       c.options + "}");
  EXPECT_EQ(eh.message_count, 0) << c.label << testing::PrintToString(texts(eh));
  // Comparing one vector shows all seven values together when a row fails.
  EXPECT_EQ(
      (std::vector<i8b>{cd.residual_kind, cd.fitted_scale, cd.quadrature_points, cd.quadrature_dimensions,
                        cd.quadrature_total, cd.aod_code, cd.family_code[0]}),
      (std::vector<i8b>{c.residual_kind, c.fitted_scale, c.points, c.dimensions, c.total, c.aod, c.family1}))
      << c.label;
}

// The total is the number of points raised to the number of dimensions: 10 with 1 gives 10, and 10
// with 2 gives 100. Naming quadgf alone brings in 10 points and 1 dimension. Without it nqp is
// still stored (4), but dimensions and total stay 0 and a zcol of 3 passes without a message.
INSTANTIATE_TEST_SUITE_P(
    table, reader_options,
    testing::Values(options_case{"none", "{}", 0, 0, 0, 0, 0, 0, 3},
                    options_case{"pearson on the linear predictor",
                                 R"({"yht_residuals": "pearson", "fitted_values_scale": "linear_predictor"})",
                                 2, 4, 0, 0, 0, 0, 3},
                    options_case{"deviance", R"({"yht_residuals": "deviance"})", 1, 1, 0, 0, 0, 0, 3},
                    // The family named (Poisson here) stays.
                    options_case{"quadrature defaults", R"({"quadgf": "g"})", 0, 0, 10, 1, 10, 0, 3},
                    options_case{"quadrature in two dimensions", R"({"quadgf": "g", "nqp": 10, "zcol": 2})",
                                 0, 0, 10, 2, 100, 0, 3},
                    options_case{"zcol without quadrature", R"({"zcol": 3, "nqp": 4})", 0, 0, 4, 0, 0, 0, 3},
                    options_case{"aod", R"({"aod": true})", 0, 0, 0, 0, 0, 2, 3}));

// Quadrature keeps the family named; without one the response is binomial with the logit link, a
// generalised model whose residual scale is held at 1 (a gaussian job's would be estimated).
TEST_F(reader_fixture, quadrature_keeps_the_family_named_or_takes_the_binomial_logit) {
  // The factor is given by number here, while the table above names it "g"; both forms are
  // accepted.
  read(
      R"({"response": "y", "family": {"name": "poisson"}, "fixed": {"terms": ["mu"]}, "options": {"quadgf": 7}})");
  EXPECT_EQ(cd.quadrature_factor, 7);
  EXPECT_EQ(cd.family_code[0], 3);
  EXPECT_EQ(cd.link_code[0], 5);
  // Runs on the state left by the Poisson model, so family 3 and link 5 must really be replaced by
  // 2 and 2, not just left at a starting value.
  read(R"({"response": "y", "fixed": {"terms": ["mu"]}, "options": {"quadgf": 7}})");
  EXPECT_EQ(cd.family_code[0], 2);
  EXPECT_EQ(cd.link_code[0], 2);
  EXPECT_EQ(cd.glm_flag, 1);
  EXPECT_EQ(cd.dispersion, 1.0);
  EXPECT_FALSE(cd.dispersion_estimated);
}

struct error_case {
  const char *label;
  const char *model;
  // The complete list in order. A message too many fails the case just as a missing one does.
  std::vector<std::string> messages;
};

class reader_errors : public reader_fixture, public testing::WithParamInterface<error_case> {};

TEST_P(reader_errors, stop_with_their_message) {
  const error_case &c = GetParam();
  // Prepares two unusable responses for the table: g gets too many levels and w gets no data
  // column. The setting is made for each row but matters to those that use g or w as response.
  mt.NLEV(7) = 92;
  mt.NLEV(6) = 0;
  read(c.model);
  EXPECT_EQ(texts(eh), c.messages) << c.label;
  EXPECT_TRUE(eh.terminate) << c.label;
  // A refused model must not leave response information behind in the output store.
  EXPECT_FALSE(info_response().has_value()) << c.label;
}

// Some rows differ from an accepted model in one detail. Three families fail against two responses
// even though the third is an empty object. With matching counts, a third family is refused when
// it differs from the second one. A zcol of 3 is an error here because quadgf is present. The
// unknown family reports its list of valid names as separate messages.
INSTANTIATE_TEST_SUITE_P(
    table, reader_errors,
    testing::Values(
        error_case{"no response", R"({"fixed": {"terms": ["mu"]}})", {"missing key model.response"}},
        error_case{"no part",
                   R"({"response": "y", "family": {"name": "poisson"}})",
                   {"at least one fixed, random or sparse is required",
                    "issue occurred trying to process path: model"}},
        error_case{"no responses",
                   R"({"response": [], "fixed": {"terms": ["mu"]}})",
                   {"a value was not specified for model.response"}},
        error_case{"unknown response",
                   R"({"response": "q", "fixed": {"terms": ["mu"]}})",
                   {"the response variable, q, is unknown"}},
        error_case{"too many levels",
                   R"({"response": "g", "fixed": {"terms": ["mu"]}})",
                   {"the response variable is typically a variate. g has too many levels."}},
        error_case{"no data column",
                   R"({"response": "w", "fixed": {"terms": ["mu"]}})",
                   {"error setting the dependent variable"}},
        error_case{"families and responses",
                   R"({"response": ["y", "y2"], "family": [{"name": "poisson"}, {"name": "poisson"}, {}],
                       "fixed": {"terms": ["mu"]}})",
                   {"2 response variables were supplied, but 3 distributions",
                    "issue occurred trying to process path: model"}},
        error_case{"a third family of its own",
                   R"({"response": ["y", "y2", "n"],
                       "family": [{"name": "poisson"}, {"name": "poisson"}, {"name": "gamma"}],
                       "fixed": {"terms": ["mu"]}})",
                   {"a family of a third or later response other than the second response's is not "
                    "implemented yet"}},
        error_case{"unknown family",
                   R"({"response": "y", "family": {"name": "normal"}, "fixed": {"terms": ["mu"]}})",
                   {"normal is not a recogised family name",
                    "valid values are: gaussian, poisson, gamma, negative_binomial",
                    "                  binomial, multinomial, threshold and cumulative"}},
        error_case{"unknown weights",
                   R"({"response": "y", "weights": "q", "fixed": {"terms": ["mu"]}})",
                   {"the weight variable, q, is unknown"}},
        error_case{"zcol",
                   R"({"response": "y", "fixed": {"terms": ["mu"]}, "options": {"quadgf": "g", "zcol": 3}})",
                   {"3 is an invalid value for zcol, zcol should be either 1 or 2"}},
        error_case{"residual kind",
                   R"({"response": "y", "fixed": {"terms": ["mu"]}, "options": {"yht_residuals": "odd"}})",
                   {"odd is an invalid value for yht_residuals"}},
        error_case{"offset",
                   R"({"response": "y", "fixed": {"terms": ["mu"]}, "options": {"offset": "q"}})",
                   {"unable to find a factor called q", "issue occurred trying to process path: offset"}},
        error_case{"unknown term",
                   R"({"response": "y", "fixed": {"terms": ["mu", "2x"]}})",
                   {"unknown term (2x) in the model", "2x is not a valid variable name"}},
        error_case{"response call",
                   R"({"response": {"name": "foo", "arguments": ["y"]}, "fixed": {"terms": ["mu"]}})",
                   {"when processing foo(y), unknown term (foo(y)) in the model"}}));

// The unknown fixed term stops the terms: the valid random term gen is not counted and NFACTP is
// 0. The options member is still read, so "work" sets residual kind 4.
TEST_F(reader_fixture, a_failed_part_leaves_the_options_to_be_read) {
  read(R"({"response": "y", "fixed": {"terms": ["nope"]}, "random": {"terms": ["gen"]},
           "options": {"yht_residuals": "work"}})");
  EXPECT_EQ(texts(eh), std::vector<std::string>{"unknown term (nope) in the model"});
  EXPECT_EQ(cd.residual_kind, 4);
  EXPECT_FALSE(info_response().has_value());
  EXPECT_EQ(mt.NFACTP, 0);
}

} // namespace
} // namespace new_parse_linear_model_test
} // namespace ondrel

namespace ondrel {
namespace new_parse_linear_model_test {
namespace {

// A giv() term is checked against the job's known matrices while the model is read: the second
// argument k names the entry k + 2 of the store (the first two are the pedigree's).
TEST_F(reader_fixture, giv_terms_are_checked_against_the_known_matrices) {
  struct known_case {
    const char *label;
    i8b order; // of entry 3; 0: an empty store
    std::vector<std::string> texts;
    bool fails;
  };
  for (const known_case &c :
       {known_case{"same_order", 10, {}, false},
        known_case{
            "smaller",
            8,
            {"when processing giv(gen,1), there is a discrepancy between the number of levels for gen and "
             "the structure order",
             "number of levels = 10, structure order = 8"},
            false},
        known_case{
            "empty_store",
            0,
            {"when processing giv(gen,1), unable to find any information on the structure, check that the "
             "associated matrices have been supplied"},
            true}}) {
    // The cases share one fixture, so messages, core data and tables are renewed. Otherwise the
    // texts and the stored matrix of one case would show up in the next.
    eh = error_handler{};
    cd = core_data{};
    mt = tables_with({{"y", 1}, {"rep", 3}, {"gen", 10}, {"y2", 1}, {"n", 1}, {"w", 1}, {"g", 5}});
    if (c.order > 0) {
      // Four entries make sure that entry 3 exists, which is where the argument 1 of giv(gen,1)
      // leads (1 + 2).
      cd.known_matrices.amtxs_reserve_space(eh, 4);
      cd.known_matrices.m(3).nrow = c.order;
    }
    read(R"({"response": "y", "fixed": {"terms": ["mu"]},
             "random": {"terms": [{"name": "giv", "arguments": ["gen", 1]}]}})");
    EXPECT_EQ(texts(eh), c.texts) << c.label;
    // A wrong order (8 against the 10 levels of gen) is reported but the run may go on. A matrix
    // that cannot be found ends it.
    EXPECT_EQ(eh.terminate, c.fails) << c.label;
  }
}

} // namespace
} // namespace new_parse_linear_model_test
} // namespace ondrel
