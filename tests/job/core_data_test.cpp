// The core job record as far as the model-fit object uses it, and the names of the front ends.
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(core_data, front_ends_are_named_with_their_code) {
  EXPECT_EQ(fend_to_str(0), "<UNKNOWN> (0)");
  EXPECT_EQ(fend_to_str(1), "stand alone (1)");
  EXPECT_EQ(fend_to_str(2), "API (2)");
  EXPECT_EQ(fend_to_str(3), "python (3)");
  EXPECT_EQ(fend_to_str(7), "<INVALID> (7)");
  EXPECT_EQ(fend_to_str(-1), "<INVALID> (-1)");
}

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
  cdt.host_data_sets.udst_add(eh, R"({"number_of_observations": 2, "number_of_variables": 1})", data, 2, 1);
  ASSERT_EQ(cdt.host_data_sets.udst_size(), 1);
  cdt.cdt_destroy();
  EXPECT_EQ(cdt.front_end, front_end_unknown);
  EXPECT_EQ(cdt.host_data_sets.udst_size(), 0);
  EXPECT_EQ(data[1], 2.0); // the host's array is not the record's
}

} // namespace
} // namespace ondrel
