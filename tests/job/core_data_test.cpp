// The core job record as far as the model-fit object uses it, and the names of the front ends.
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace core_data_test {
namespace {

// Code 0 has a text of its own, apart from codes outside the known range, which read as invalid
// whether too large or negative. The number is appended in each case.
TEST(core_data, front_ends_are_named_with_their_code) {
  EXPECT_EQ(fend_to_str(0), "<UNKNOWN> (0)");
  EXPECT_EQ(fend_to_str(1), "stand alone (1)");
  EXPECT_EQ(fend_to_str(2), "API (2)");
  EXPECT_EQ(fend_to_str(3), "python (3)");
  EXPECT_EQ(fend_to_str(7), "<INVALID> (7)");
  EXPECT_EQ(fend_to_str(-1), "<INVALID> (-1)");
}

// The second argument of `cdt_initialise` chooses between a job reset (false), which keeps the
// front end, and the full reset that is the default.
TEST(core_data, a_full_reset_clears_the_front_end_and_destroy_empties_the_record) {
  core_data cdt;
  error_handler eh;
  cdt.front_end = front_end_api;
  cdt.cdt_initialise(eh, false);
  EXPECT_EQ(cdt.front_end, front_end_api);
  cdt.cdt_initialise(eh);
  EXPECT_EQ(cdt.front_end, front_end_unknown);
  EXPECT_EQ(eh.message_count, 0);

  const double data[2] = {1.0, 2.0};
  cdt.front_end = front_end_api;
  // The text describes the shape, 2 observations of 1 variable, and has to agree with the array
  // and the counts passed beside it.
  cdt.host_data_sets.udst_add(eh, R"({"number_of_observations": 2, "number_of_variables": 1})", data, 2, 1);
  ASSERT_EQ(cdt.host_data_sets.udst_size(), 1);
  cdt.cdt_destroy();
  EXPECT_EQ(cdt.front_end, front_end_unknown);
  EXPECT_EQ(cdt.host_data_sets.udst_size(), 0);
  EXPECT_EQ(data[1], 2.0); // the host's array is not the record's
}

// The first half checks the values a full reset sets; the second changes some of them and runs a
// job reset.
TEST(core_data, a_full_reset_sets_the_per_object_values_and_a_job_reset_keeps_them) {
  core_data cdt;
  error_handler eh;
  cdt.cdt_initialise(eh);
  EXPECT_EQ(cdt.label_width, 24);
  EXPECT_EQ(cdt.number_of_label_slots, -1);
  EXPECT_EQ(cdt.version_text, "1.0");
  // Names are padded with blanks to 12 characters, and an index without a model holds 12 blanks
  // rather than an empty string. Indices may be negative, down to -111.
  EXPECT_EQ(cdt.variance_model_names(-1), "NRM         ");
  EXPECT_EQ(cdt.variance_model_names(7), "            ");
  EXPECT_EQ(cdt.variance_model_names(16), "XFA         ");
  EXPECT_EQ(cdt.variance_model_names(-2), "            ");
  EXPECT_EQ(cdt.variance_model_names.lbound(), -111);
  EXPECT_EQ(cdt.fit_switches.drop_small_variance, 1);
  EXPECT_EQ(cdt.fit_switches.k7vxxail_tol_42, 0);
  EXPECT_EQ(cdt.timers.timers.size(), 30);
  for (i4b set : cdt.streams.is_set)
    EXPECT_EQ(set, 1);

  cdt.front_end = front_end_api;
  cdt.label_width = 40;
  cdt.fit_switches.drop_small_variance = 0;
  cdt.maxiterations = 3;
  cdt.restart_name = "old";
  cdt.streams.current = 4;
  cdt.cdt_initialise(eh, false);
  EXPECT_EQ(cdt.front_end, front_end_api);
  EXPECT_EQ(cdt.label_width, 40);
  // The fit switches belong to the job, so they return to their defaults here, unlike the label
  // width above.
  EXPECT_EQ(cdt.fit_switches.drop_small_variance, 1);
  EXPECT_EQ(cdt.maxiterations, -999);
  EXPECT_EQ(cdt.restart_name, "");
  EXPECT_EQ(cdt.streams.current, 0);
  EXPECT_EQ(eh.message_count, 0);
}

// Both switches are first set to the opposite of their defaults, so the output proves that
// `fopt_initialise` restored them. The integers are printed as T and F.
TEST(core_data, the_fit_switches_dump_shows_both_switches) {
  fit_options f;
  f.drop_small_variance = 0;
  f.k7vxxail_tol_42 = 1;
  f.fopt_initialise();
  testing::internal::CaptureStdout();
  f.fopt_dump("FIT OPTIONS");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "FIT OPTIONS ...\ndrop_small_variance : T\nk7vxxail_tol_42 : F\n... FIT OPTIONS\n");
  EXPECT_EQ(f.drop_small_variance, 1);
  EXPECT_EQ(f.k7vxxail_tol_42, 0);
}

} // namespace
} // namespace core_data_test
} // namespace ondrel
