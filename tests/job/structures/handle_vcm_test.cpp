#include "job/structures/handle_vcm.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/json_core.hpp"
#include "job/driver/job_stages.hpp"
#include "job/driver/job_state.hpp"
#include "job/structures/structure_stages.hpp"
#include "structures_testing.hpp"

namespace ondrel {
namespace {

using structures_testing::range;

struct vcm : testing::Test {
  communication ct = md_testing::api_syntax();
  json_core json;
  error_handler eh;
  farray1<wp> GMCON;
  farray1<i8b> GAMLINK;

  void run(const std::string &job, i8b ngamma) {
    json_tree root = md_testing::parse(json, job);
    GAMLINK.allocate(1, 4);
    GAMLINK(1) = 1;
    GAMLINK(2) = 0;
    GAMLINK(3) = 1;
    GAMLINK(4) = -3;
    GMCON.allocate(1, 2, 7.0); // released first
    handle_vcm(eh, ct, json, root.get(), GMCON, GAMLINK, ngamma);
  }
};

TEST_F(vcm, without_entries_the_constraint_vector_marks_the_tied_parameters) {
  for (const char *job : {R"({})", R"({"initial_values": [{"term": "a", "value": 0.5}]})",
                          R"({"vcm_values": [], "initial_values": [{"vcm": [1.0]}]})"}) {
    SCOPED_TRACE(job);
    eh = error_handler{};
    run(job, 5);
    EXPECT_EQ(eh.message_count, 0);
    EXPECT_EQ(GMCON.lbound(), 1);
    EXPECT_EQ(range(GMCON, 1, GMCON.ubound()), (std::vector<wp>{1.0, 0.0, 1.0, 0.0, 0.0}));
  }
}

TEST_F(vcm, an_entry_with_vcm_values_is_not_implemented_yet) {
  run(R"({"vcm_values": [{"term_id": 3, "vcm": [1.0, 0.5]}]})", 4);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).ecode, ehc_not_implemented);
  EXPECT_EQ(GMCON.size(), 4); // the vector exists after every call
}

TEST_F(vcm, the_variance_model_stage_makes_the_constraint_vector) {
  json_tree root = md_testing::parse(json, "{}");
  structure_tables st;
  st.NGAMMA = 3;
  st.GAMLINK.allocate(1, 3);
  st.GAMLINK(2) = 2;
  job_state job;
  job.call = {.ct = &ct, .json = &json, .root = root.get()};
  job.structures = &st;
  stage_variance_models(eh, job);
  EXPECT_EQ(range(st.GMCON, 1, st.GMCON.ubound()), (std::vector<wp>{0.0, 1.0, 0.0}));
  EXPECT_EQ(eh.message_count, 0); // no parameter files asked for
  // A job state without the structure record is refused, not dereferenced.
  eh = error_handler{};
  job.structures = nullptr;
  stage_variance_models(eh, job);
  ASSERT_EQ(eh.message_count, 1);
  EXPECT_EQ(eh.msg(1).etype, ehs_internal);
}

} // namespace
} // namespace ondrel
