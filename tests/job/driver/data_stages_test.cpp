// The driver's stages of the job data, run in their order on one job: variable descriptions, level
// labels, data and data summary.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/text_compare.hpp"
#include "job/core_data_type.hpp"
#include "job/data/job_data.hpp"
#include "job/driver/job_stages.hpp"
#include "job/job_driver_state.hpp"
#include "job/job_state.hpp"
#include "job/stages/data_stages.hpp"
#include "job/summary/qtl_weights.hpp"
#include "model_description/reader/initial_values_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "output/output_table_store_type.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ondrel {
namespace data_stages_test {
namespace {

// One job's state, its data set description given as the "dataset" text.
class data_stages : public ::testing::Test {
protected:
  void SetUp() override {
    ct.ct_reset(false);
    cdt.cdt_initialise(eh);
    cdt.data_settings.allocate(1, data_settings_size, 0);
  }
  void describe(const std::string &dataset) {
    root.reset(json.parse(R"({"dataset": )" + dataset + "}"));
    ASSERT_FALSE(json.failed());
    job.call.root = root.get();
    driver.P_DATA_DESCRIPTION = root->member("dataset");
  }

  error_handler eh;
  communication ct;
  core_data cdt;
  job_driver_state driver;
  model_tables model;
  initial_values ivals;
  prediction_request_arrays requests;
  job_data data;
  output_table_store otst;
  json_core json;
  json_tree root;
  job_state job{.call = {.ct = &ct, .json = &json, .otst = &otst},
                .driver = &driver,
                .cdt = &cdt,
                .model = &model,
                .ivals = &ivals,
                .predictions = &requests,
                .data = &data};
};

TEST_F(data_stages, ReadTheHostDataAndSummariseIt) {
  describe(R"({"variables": [{"name": "y"}, {"name": "site", "factor_labels":
      ["north", "south"]}, {"name": "x", "field_type": "vt_integer_factor"}]})");
  std::vector<wp> values = {1, 2, 4, 1, 2, 1, 30, 40, 30};
  cdt.host_data_sets.udst_add(eh, R"({"name": "d", "number_of_observations": 3, "storage_order":
      "so_column_major", "variables": [{"name": "y"}, {"name": "site"}, {"name": "x"}]})",
                              values.data(), 3, 3);

  stage_variable_descriptions(eh, job);
  ASSERT_FALSE(eh.terminate);
  EXPECT_EQ(cdt.data_settings(2), 3);
  EXPECT_EQ(cdt.data_settings(5), 2);
  EXPECT_EQ(model.INTER(3, 3), 2);
  stage_level_labels(eh, job);
  ASSERT_FALSE(eh.terminate);
  ASSERT_EQ(cdt.number_of_label_slots, 3);
  EXPECT_EQ(rtrim_view(cdt.FCTRLL(2)), "south");
  // The model would name the response.
  cdt.response_count = 1;
  cdt.response_factors.allocate(1, 2, 0);
  cdt.response_factors(1) = 1;
  stage_data(eh, job);
  ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
  EXPECT_EQ(cdt.data_settings(3), 3);
  EXPECT_TRUE(data.level_order.allocated());
  stage_data_summary(eh, job);
  EXPECT_NEAR(data.data_summary(2, 1), 7.0 / 3.0, 1e-15);
  ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
  EXPECT_NEAR(data.variate_mean, 7.0 / 3.0, 1e-15); // the response is the trait's variate
  EXPECT_EQ(model.FLEVEL(2), 2);
  EXPECT_EQ(model.FLEVEL(3), 40); // integer levels not recoded: the largest code counts
  EXPECT_EQ(eh.msg(eh.message_count).message, "more levels found in x than specified");
  EXPECT_TRUE(data.SPREG.allocated());
  EXPECT_TRUE(data.qtl_weights.allocated());
}

// A group of four markers imputed by "MM" with one position per marker, and a qtl() term between the
// second and the third: the data summary takes the marker map from the transformation list and gives
// the term the flanking weights of that map, and the stored records hold the imputed markers.
TEST_F(data_stages, MarkerMapOfTheTransformationsPlacesAQtlTerm) {
  describe(R"({"variables": [{"name": "y"},
      {"name": "markers", "group": 4, "transformations": ["MM 0 0.2 0.5 0.9"]}]})");
  const wp nan = std::numeric_limits<wp>::quiet_NaN();
  // Four records; the third marker of the first is missing between two observed ones.
  std::vector<wp> values = {1, 2, 3, 4, 1, -1, 1, -1, 1, 1, -1, -1, nan, 1, -1, 1, 1, -1, 1, 1};
  cdt.host_data_sets.udst_add(eh, R"({"name": "d", "number_of_observations": 4, "storage_order":
      "so_column_major", "variables": [{"name": "y"}, {"name": "m1"}, {"name": "m2"}, {"name": "m3"},
      {"name": "m4"}]})",
                              values.data(), 4, 5);
  stage_variable_descriptions(eh, job);
  ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
  // The model's terms: the marker group and qtl(markers,0.3) over it.
  const i8b q = model.mt_append_factor(eh, "qtl(markers,0.3)");
  ASSERT_GT(q, 0);
  model.FLEVEL(q) = 1;
  model.INTER(1, q) = -26;
  model.INTER(2, q) = 2;
  model.INTER(3, q) = model.INTER(3, 2);
  model.FACONST(q) = 0.3;
  cdt.response_count = 1;
  cdt.response_factors.allocate(1, 2, 0);
  cdt.response_factors(1) = 1;
  stage_data(eh, job);
  ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
  // Marker 3 (at 0.5) between markers 2 (at 0.2) and 4 (at 0.9), both 1: Haldane's expectation.
  const wp r1 = (1 - std::exp(-2 * 0.3)) / 2, r2 = (1 - std::exp(-2 * 0.4)) / 2;
  const wp plus = (1 - r1) * (1 - r2), minus = r1 * r2;
  EXPECT_NEAR(data.records.data(4, 1), (plus - minus) / (plus + minus), 1e-12);
  stage_data_summary(eh, job);
  ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;

  farray1<wp> map(1, 7);
  const wp stored[] = {0.0, 5.0, 0.0, 0.2, 0.5, 0.9, 1.3};
  for (i8b k = 1; k <= 7; ++k)
    map(k) = stored[k - 1];
  const qtl_flank w = qtl_marker_weights(eh, 0.3, map, 2);
  ASSERT_EQ(w.left_marker, 2);
  ASSERT_TRUE(data.qtl_weights.allocated());
  EXPECT_EQ(data.qtl_weights(2, q), w.left_weight);
  EXPECT_EQ(data.qtl_weights(4, q), w.right_weight);
  EXPECT_GT(w.left_weight, 0.0);
  EXPECT_GT(w.right_weight, 0.0);
  EXPECT_EQ(model.INTER(3, q), 2); // the left marker is the third field
}

} // namespace
} // namespace data_stages_test
} // namespace ondrel
