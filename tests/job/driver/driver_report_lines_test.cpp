// The analysis line and the listing of known matrices the driver writes to the main report.
#include "../../foundation/captured_unit.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/driver/driver_report_lines.hpp"
#include "matrices/ainv_mtxs_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace driver_report_lines_test {
namespace {

// The array counts from 1, so element i of the vector lands at i + 1, and an empty vector gives
// the bounds 1 to 0.
farray1<std::string> names(const std::vector<std::string> &v) {
  farray1<std::string> a(1, static_cast<i8b>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i)
    a(static_cast<i8b>(i) + 1) = v[i];
  return a;
}

farray1<i8b> list(const std::vector<i8b> &v) {
  farray1<i8b> a(1, static_cast<i8b>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i)
    a(static_cast<i8b>(i) + 1) = v[i];
  return a;
}

// The expected line is held without its newline, which the test adds, so an empty string still
// stands for one blank line.
struct analysis_case {
  i8b responses;
  i8b NYFAC;
  std::vector<i8b> list;
  std::string line;
};

TEST(analysis_line, names_the_traits) {
  const farray1<std::string> factors = names({"yield", "height   ", "weight"});
  // Entries of the list are factor numbers whose sign is ignored: -2 still names height, with its
  // trailing blanks cut. A zero ends the list, so {3, 0, 2} names weight alone and {0, 1} names
  // nothing. The univariate line is padded: 29 characters of text and 43 blanks make 72.
  const analysis_case cases[] = {
      {1, 1, {1, 0}, " Univariate analysis of yield" + std::string(43, ' ')},
      {2, 1, {1, -2}, " Bivariate analysis of yield and height"},
      {3, 1, {1, 2, 3}, " Multivariate analysis of yield height weight"},
      {3, 1, {3, 0, 2}, " Multivariate analysis of weight"},
      {3, 1, {0, 1}, ""},
  };
  for (const analysis_case &c : cases) {
    SCOPED_TRACE(c.line);
    ondrel::test_support::captured_unit report(7);
    communication ct;
    ct.output_to_file = true;
    l_add_bi_uni_mult_info_line(ct, c.responses, c.NYFAC, factors, list(c.list));
    EXPECT_EQ(report.text(), c.line + "\n");
  }
  // A default communication has no output_to_file set, so not even the newline may reach the unit.
  ondrel::test_support::captured_unit report(7);
  communication api;
  l_add_bi_uni_mult_info_line(api, 1, 1, factors, list({1}));
  EXPECT_EQ(report.text(), "");
}

// The label number is the part's position less one. The third part prints as GIV2 although the
// second is skipped, so skipping does not renumber the parts that follow.
TEST(known_matrix_listing, lists_the_parts_after_the_first_that_have_an_order) {
  error_handler eh;
  ainv_mtxs store;
  store.amtxs_register_to_ainv(eh, 1);
  const i8b second = store.amtxs_register_to_ainv(eh, 2);
  const i8b third = store.amtxs_register_to_ainv(eh, 3);
  store.m(store.nainv_ids(1)).nrow = 5; // the first part is never listed
  store.m(second).nrow = 0;             // nor one without an order
  store.m(third).nrow = 12;
  store.m(third).name = "Dominance";
  store.m(third).AINV.allocate(1, 1, 0.25);
  communication ct;
  ct.output_to_file = true;
  ondrel::test_support::captured_unit report(7);
  l_print_some_things(3, store, ct);
  const std::string text = report.text();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(text.rfind(" GIV2 Dominance", 0), 0u) << text;
  EXPECT_NE(text.find("12"), std::string::npos);
  EXPECT_NE(text.find("0.25"), std::string::npos);
  EXPECT_EQ(text.find('\n'), text.size() - 1); // one line
}

} // namespace
} // namespace driver_report_lines_test
} // namespace ondrel
