/*
 * Takes JSON jobs through handle_vcc_constraints and checks the ties, coefficients and values left
 * in the structure tables. The members named vcc_constraint are read in document order, the key
 * may occur more than once, and the first line that fails ends the reading with the ties of
 * earlier lines kept. The last test reaches the same code through the variance model stage.
 */
#include "job/structures/handle_vcc_constraints.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/json_core.hpp"
#include "job/driver/job_stages.hpp"
#include "job/job_state.hpp"
#include "job/stages/structure_stages.hpp"
#include "job/structures/aivcc.hpp"
#include "structures_testing.hpp"

namespace ondrel {
namespace handle_vcc_constraints_test {
namespace {

using structures_testing::texts;

struct vcc_members : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  structure_tables st;
  // Not 0, so that the first test can see the offset being cleared even when the job has no lines.
  i8b VCCOFFSET = 7;

  void SetUp() override {
    st.NGAMMA = 6;
    st.GAMMAS.allocate(1, 6);
    for (i8b p = 1; p <= 6; ++p)
      st.GAMMAS(p) = static_cast<wp>(p);
    st.GAMLINK.allocate(1, 6, 0); // the constraint vector comes in shorter: it is lengthened
    st.GMCON.allocate(1, 2, 0.0);
  }
  void run(const std::string &job) {
    json_tree root = md_testing::parse(json, job);
    handle_vcc_constraints(eh, ct, json, root.get(), VCCOFFSET, st, vcc_model_view{});
  }
};

TEST_F(vcc_members, a_job_without_lines_changes_nothing_but_the_offset) {
  // The member name is matched with its case, so this one is no constraint line; GMCON keeps its
  // two entries because it is lengthened just when there is a line to read.
  run(R"({"VCC_constraint": "1 2", "other": 1})");
  EXPECT_EQ(VCCOFFSET, 0);
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(st.GAMLINK(2), 0);
  EXPECT_EQ(st.GMCON.size(), 2);
}

TEST_F(vcc_members, lines_are_read_in_document_order_after_one_note) {
  // VCCOFFSET ends as the offset of the last line read. The first line gives parameter 2 the value
  // 2 * 1 = 2.
  run(R"({"vcc_constraint": "1 2*2", "x": 0, "vcc_constraint": "4 3 !OF 1"})");
  EXPECT_EQ(texts(eh),
            (std::vector<std::string>{
                "for setting !VCC constraints, use the variance parameter numbers given in .tsv file",
                "VCC parameter numbers adjusted 1 positions"}));
  EXPECT_EQ(eh.msg(1).etype, ehs_note);
  EXPECT_EQ(VCCOFFSET, 1);
  EXPECT_EQ(st.GAMLINK(2), 1);
  EXPECT_DOUBLE_EQ(st.GMCON(2), 2.0);
  EXPECT_DOUBLE_EQ(st.GAMMAS(2), 2.0);
  EXPECT_EQ(st.GAMLINK(5), 4); // 4 and 3 shifted by one: 5 and 4
  EXPECT_DOUBLE_EQ(st.GAMMAS(5), 4.0);
}

TEST_F(vcc_members, a_line_with_too_many_items_stops_the_lines_with_its_path) {
  // Seven items for six parameters. The line reader has no message of its own for this, so the
  // handler adds one that carries the member's path.
  run(R"({"vcc_constraint": "1 2", "vcc_constraint": "3 4 5 6 3 4 5", "vcc_constraint": "5 6"})");
  EXPECT_TRUE(eh.terminate);
  const std::vector<std::string> got = texts(eh);
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got[1].find("issue reading vcc constraints"), std::string::npos);
  EXPECT_EQ(eh.msg(2).etype, ehs_error);
  std::string all;
  for (const std::string &t : got)
    all += t;
  EXPECT_NE(all.find("vcc_constraint"), std::string::npos); // the member's path
  EXPECT_EQ(st.GAMLINK(2), 1);                              // the first line stays
  EXPECT_EQ(st.GAMLINK(6), 0);                              // the third is not read
}

TEST_F(vcc_members, a_failing_line_stops_without_the_extra_report) {
  // Here the line reader has already said what is wrong with 9, so the handler stops without
  // adding its general message.
  run(R"({"vcc_constraint": "1 9", "vcc_constraint": "5 6"})");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.msg(2).message, "9 is invalid as the number of a variance parameter to be constrained");
  for (const std::string &t : texts(eh))
    EXPECT_EQ(t.find("issue reading"), std::string::npos);
  EXPECT_EQ(st.GAMLINK(6), 0);
}

TEST_F(vcc_members, a_line_that_is_no_string_is_reported_at_the_end) {
  run(R"({"vcc_constraint": 12})");
  ASSERT_GE(eh.message_count, 2);
  EXPECT_EQ(eh.msg(1).etype, ehs_note);
  EXPECT_GE(eh.msg(2).etype, ehs_error); // the pending exception, reported at the end
  EXPECT_EQ(st.GAMLINK(1), 0);
}

TEST_F(vcc_members, the_variance_model_stage_reads_the_lines) {
  json_tree root = md_testing::parse(json, R"({"vcc_constraint": "1 3*0.5"})");
  job_state job;
  job.call = {.ct = &ct, .json = &json, .root = root.get()};
  job.structures = &st;
  stage_variance_models(eh, job);
  EXPECT_EQ(st.GAMLINK(3), 1);
  EXPECT_DOUBLE_EQ(st.GAMMAS(3), 0.5);
  // A job that asks for no parameter files goes on.
  for (i8b k = 1; k <= eh.message_count; ++k)
    EXPECT_NE(eh.msg(k).ecode, ehc_not_implemented);
}

} // namespace
} // namespace handle_vcc_constraints_test
} // namespace ondrel
