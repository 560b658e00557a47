/*
 * Checks how new_getrcov turns the residual part of a JSON model into the term list, the way count
 * and the scale flags. A test passes its model through read and then inspects st, mt, asuv,
 * varscale and the messages in eh, all of which the fixture holds. A second read in the same test
 * therefore needs fresh eh and st objects first.
 */
#include "job/structures/residual_model.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/json_core.hpp"
#include "structures_testing.hpp"

namespace ondrel {
namespace residual_model_test {
namespace {

using structures_testing::data_field;
using structures_testing::range;
using structures_testing::severities;
using structures_testing::tables_with;
using structures_testing::texts;

struct getrcov : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  structure_tables st;
  // plot has one level for each of the 100 records that read passes on, and a with b gives 5 x 20
  // = 100 cells, while block has only 4 levels.
  model_tables mt = tables_with({data_field("plot", 100, 0), data_field("block", 4, 1), data_field("a", 5, 2),
                                 data_field("b", 20, 3), data_field("s", 3, 4)});
  i8b trait_count = 1, varscale = 0, asuv = 0, ntrait = 1;
  json_tree tree;

  void read(const std::string &model) {
    tree = md_testing::parse(json, model);
    new_getrcov(eh, ct, json, tree.get(), st, 100, mt, ntrait, trait_count, 0, varscale, asuv);
  }
  // Returns the whole list, header included: its length, the number of terms, then the factor
  // numbers. {3, 1, 1} is one term, factor 1.
  std::vector<i8b> rterms() const { return range(st.RTERMS, 1, st.RTERMS.ubound()); }
};

TEST_F(getrcov, no_residual_leaves_an_empty_list) {
  read(R"({"fixed": {"terms": ["block"]}})");
  EXPECT_FALSE(st.RGIVEN);
  EXPECT_EQ(st.NRTERM, 0);
  EXPECT_EQ(st.RWAY, 0);
  EXPECT_TRUE(st.RTERMS.allocated());
  EXPECT_EQ(st.RTERMS.size(), 0);
  EXPECT_EQ(asuv, 0);
  EXPECT_EQ(eh.message_count, 0);
}

TEST_F(getrcov, a_data_factor_with_one_level_per_record_is_a_one_way_residual) {
  read(R"({"residual": {"terms": ["plot"]}})");
  EXPECT_TRUE(st.RGIVEN);
  EXPECT_EQ(st.RWAY, 1);
  EXPECT_EQ(rterms(), (std::vector<i8b>{3, 1, 1}));
  EXPECT_EQ(st.NRTERM, 1);
  EXPECT_EQ(asuv, -1);
  EXPECT_EQ(eh.message_count, 0);
}

struct scale_case {
  const char *residual;
  i8b varscale_in;
  bool sa_like;
  i8b varscale_out;
  std::vector<std::string> messages;
};

// ar1v leaves varscale alone and asks for the option; diag turns -1 into 1 with a message but
// keeps 0; us sets 1 silently, even with units after it.
TEST_F(getrcov, the_first_term_decides_the_variance_scale) {
  const scale_case cases[] = {
      {R"([{"name": "ar1v", "arguments": ["plot"]}])",
       0,
       false,
       0,
       {"specify Sigma parameterization via the options, by setting varscale to 1.0"}},
      {R"([{"name": "ar1v", "arguments": ["plot"]}])",
       0,
       true,
       0,
       {"specify Sigma parameterization via the options"}},
      {R"([{"name": "diag", "arguments": ["plot"]}])",
       -1,
       false,
       1,
       {"gamma scale cannot be used when there are multiple error variances"}},
      {R"([{"name": "diag", "arguments": ["plot"]}])", 0, false, 0, {}},
      {R"([{"name": "us", "arguments": ["plot"]}, "units"])", 0, false, 1, {}},
  };
  for (const scale_case &c : cases) {
    SCOPED_TRACE(c.residual);
    // mt is not renewed here, so factors added for earlier cases may still stand in it.
    eh = error_handler{};
    st = structure_tables{};
    ct.sa_like = c.sa_like;
    varscale = c.varscale_in;
    read(std::string(R"({"residual": {"terms": )") + c.residual + "}}");
    EXPECT_EQ(varscale, c.varscale_out);
    EXPECT_EQ(texts(eh), c.messages);
    EXPECT_FALSE(eh.terminate);
  }
}

// In the second model a:b has the right size, and is refused only because plot before it made the
// residual one-way.
TEST_F(getrcov, every_refused_term_is_named_and_the_job_stops) {
  read(R"({"residual": {"terms": ["block"]}})");
  EXPECT_EQ(texts(eh), (std::vector<std::string>{
                           "unacceptable residual term: block",
                           "you may not mix 1-way and 2-way R structures: block is not permitted"}));
  EXPECT_EQ(severities(eh), (std::vector<i8b>{ehs_error, ehs_error}));
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(st.NRTERM, 0);
  EXPECT_EQ(asuv, 0);

  eh = error_handler{};
  st = structure_tables{};
  read(R"({"residual": {"terms": ["plot", {"interaction": ["a", "b"]}]}})");
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{"you may not mix 1-way and 2-way R structures: a:b is not permitted"}));
  EXPECT_TRUE(eh.terminate);
}

TEST_F(getrcov, a_multivariate_residual_is_not_refused_here) {
  ntrait = 2;
  read(R"({"residual": {"terms": ["block", {"interaction": ["a", "b"]}]}})");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(st.RWAY, 2);
  EXPECT_EQ(st.NRTERM, 2);
}

std::string section(const char *factor, int level) {
  return std::string(R"({"interaction": [{"name": "at", "arguments": [")") + factor + R"(", )" +
         std::to_string(level) + R"(]}, "units"]})";
}

TEST_F(getrcov, sections_are_put_into_the_order_of_their_levels) {
  read(R"({"residual": {"terms": [)" + section("s", 3) + ", " + section("s", 1) + ", " + section("s", 2) +
       "]}}");
  EXPECT_EQ(eh.message_count, 0) << testing::PrintToString(texts(eh));
  ASSERT_EQ(st.NRTERM, 3);
  EXPECT_EQ(st.RWAY, 1);
  std::vector<i8b> levels;
  for (i8b k = 1; k <= 3; ++k) {
    // Terms start at RTERMS(3), hence k + 2. INTER(1) of an interaction is the factor number of
    // its first part, here the at term, which holds its level in INTER(4).
    const i8b selector = mt.INTER(1, st.RTERMS(k + 2));
    EXPECT_EQ(mt.INTER(1, selector), -15);
    levels.push_back(mt.INTER(4, selector));
  }
  EXPECT_EQ(levels, (std::vector<i8b>{1, 2, 3}));
}

// The order must stay s at 2, block at 1; a sort on the level alone would swap them.
TEST_F(getrcov, sections_of_different_factors_are_left_in_their_order_with_a_notice) {
  read(R"({"residual": {"terms": [)" + section("s", 2) + ", " + section("block", 1) + "]}}");
  EXPECT_EQ(texts(eh), (std::vector<std::string>{"failed to verify order of sections"}));
  EXPECT_EQ(severities(eh), (std::vector<i8b>{ehs_notice}));
  ASSERT_EQ(st.NRTERM, 2);
  EXPECT_EQ(mt.INTER(4, mt.INTER(1, st.RTERMS(3))), 2);
}

} // namespace
} // namespace residual_model_test
} // namespace ondrel
