/*
 * Checks how a family description in JSON becomes the numeric codes and settings of one trait. A
 * test parses the text, passes the fields of a family_result as outputs and compares the whole
 * record. Since the fields start at values that differ from the defaults the reader sets, the
 * record also shows which outputs a failed read never reached.
 */
#include "foundation/json_core.hpp"
#include "model_description/reader/family_reader.hpp"

#include "../md_testing.hpp"
#include "reader_testing.hpp"

namespace ondrel {
namespace family_reader_test {
namespace {

using reader_testing::message;
using reader_testing::messages;
using reader_testing::tables_with;

// The table rows fill these fields in order: dist, link, total, k, phi, dispersion, estimated. The
// reader takes phi before total, so its argument order differs. Dispersion starts at -5.0 because
// -1.0 is a value the reader itself stores.
struct family_result {
  i8b dist = -1, link = -1, total = -1, k = -1;
  wp phi = -1.0, dispersion = -5.0;
  bool estimated = false;
  bool operator==(const family_result &) const = default;
};

// Found by gtest through the namespace of the type, so a failed comparison prints named fields.
void PrintTo(const family_result &r, std::ostream *os) {
  *os << "dist " << r.dist << " link " << r.link << " total " << r.total << " k " << r.k << " phi " << r.phi
      << " dispersion " << r.dispersion << " estimated " << r.estimated;
}

struct family_case {
  const char *label;
  const char *family; // null: no family node
  family_result expected;
  std::vector<message> messages{};
};

class families : public testing::TestWithParam<family_case> {};

TEST_P(families, read_into_codes) {
  const family_case &c = GetParam();
  // Two variables, y as number 1 and n as number 2, so "total": "n" must give 2.
  model_tables mt = tables_with({{"y"}, {"n"}});
  json_core json;
  json_tree t(c.family != nullptr ? md_testing::parse(json, c.family) : json_tree());
  error_handler eh;
  family_result r;
  parse_family_from_jptr(eh, mt, json, t.get(), r.dist, r.link, r.phi, r.total, r.k, &r.dispersion,
                         &r.estimated);
  EXPECT_EQ(r, c.expected) << c.label;
  // Compares text, severity and code of each message.
  EXPECT_EQ(messages(eh), c.messages) << c.label;
}

// As long as "valid values are: ", which has 18 characters, so the second line of names is aligned
// under the first.
const std::string eighteen(18, ' ');

// Without a link the family decides: gaussian 1, binomial 2, gamma 7. The value k is -1 outside
// the multinomial kinds, 1 for threshold and 2 for a multinomial without its own k. A phi of
// 0.00005 is replaced by 1.0 with a warning, while the limit 0.0001 is accepted. A number for the
// dispersion fixes it, so estimated becomes false. The failures show the order of reading: a bad
// link leaves dist 9 and k 3 set, and a bad total leaves just dispersion and estimated untouched.
INSTANTIATE_TEST_SUITE_P(
    table, families,
    testing::Values(
        family_case{"none", nullptr, {1, 1, 0, -1, 1.0, -1.0, true}},
        family_case{
            "binomial with totals", R"({"name": "binomial", "total": "n"})", {2, 2, 2, -1, 1.0, -1.0, true}},
        family_case{"any link for any family",
                    R"({"name": "poisson", "link": "identity"})",
                    {3, 1, 0, -1, 1.0, -1.0, true}},
        family_case{"threshold", R"({"name": "threshold"})", {9, 2, 0, 1, 1.0, -1.0, true}},
        family_case{"multinomial default k", R"({"name": "multinomial"})", {9, 2, 0, 2, 1.0, -1.0, true}},
        family_case{"multinomial k 4", R"({"name": "multinomial", "k": 4})", {9, 2, 0, 4, 1.0, -1.0, true}},
        family_case{"gamma with a tiny phi",
                    R"({"name": "gamma", "phi": 0.00005})",
                    {4, 7, 0, -1, 1.0, -1.0, true},
                    {{"the supplied value of phi (0.00005 is too small, the default value of 1. will be used "
                      "instead",
                      ehs_warning, not_given}}},
        family_case{
            "phi at the limit", R"({"name": "gamma", "phi": 0.0001})", {4, 7, 0, -1, 0.0001, -1.0, true}},
        family_case{
            "fixed dispersion", R"({"name": "gaussian", "dispersion": 2.5})", {1, 1, 0, -1, 1.0, 2.5, false}},
        family_case{"dispersion not supplied",
                    R"({"name": "gaussian", "dispersion": "NoValueSupplied"})",
                    {1, 1, 0, -1, 1.0, 1.0, true}},
        family_case{"no name", R"({"link": "log"})", {1, 5, 0, -1, 1.0, -1.0, true}},
        family_case{"unknown name",
                    R"({"name": "normal", "link": "log"})",
                    {-1, -1, -1, -1, -1.0, -5.0, false},
                    {{"normal is not a recogised family name", ehs_error, ehc_invalid_syntax},
                     {"valid values are: gaussian, poisson, gamma, negative_binomial", ehs_continuation,
                      ehc_invalid_syntax},
                     {eighteen + "binomial, multinomial, threshold and cumulative", ehs_continuation,
                      ehc_invalid_syntax}}},
        family_case{"unknown link",
                    R"({"name": "multinomial", "k": 3, "link": "logt"})",
                    {9, -1, -1, 3, -1.0, -5.0, false},
                    {{"logt is an invalid value for family.link", ehs_error, ehc_invalid_syntax}}},
        family_case{"unknown total",
                    R"({"name": "binomial", "total": "m"})",
                    {2, 2, 0, -1, 1.0, -5.0, false},
                    {{"the total variable, m, is unknown", ehs_error, ehc_invalid_syntax}}}));

// The call omits the last output, estimated. The supplied 2.5 is then ignored and the starting
// value -5.0 survives.
TEST(families, dispersion_is_left_alone_unless_both_outputs_are_given) {
  model_tables mt = tables_with({{"y"}});
  json_core json;
  json_tree t = md_testing::parse(json, R"({"name": "gaussian", "dispersion": 2.5})");
  error_handler eh;
  family_result r;
  parse_family_from_jptr(eh, mt, json, t.get(), r.dist, r.link, r.phi, r.total, r.k, &r.dispersion);
  EXPECT_EQ(r.dispersion, -5.0);
}

} // namespace
} // namespace family_reader_test
} // namespace ondrel
