// Dumps of the model-fit object and of its host callback record.
#include "odr_host.hpp"

#include "../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ondrel::odr_testing {
namespace odr_dump_test {
namespace {

// Dumps one object twice, first through the C call with nothing stored, then through the object's
// own method after three inputs. Both print to standard output, which is captured and compared
// whole, so a change in spacing or line order fails the test.
TEST(odr_dump, shows_the_options_then_the_stored_texts_in_order) {
  odr_host host;
  {
    // The block ends this capture's lifetime before the second one opens on the same unit.
    test_support::captured_unit out(unit_stdout);
    codr_dump(&host.h);
    EXPECT_EQ(out.text(), "ODR object ...\n"
                          "options\n"
                          "   debug_level     : 0\n"
                          "   clean_up_sa_files : T\n"
                          "   tmp_file_root   : TEMP_SOMETHING\n"
                          " no JSON available\n"
                          "... ODR object\n");
  }
  // This text does two things: it changes the options listed at the top and is still kept verbatim
  // as JSON file 1.
  ASSERT_EQ(host.input(R"({"api_options": {"debug_level": 2, "tmp_file_root": "r"}})"), 0);
  ASSERT_EQ(host.input(R"({"b": 2})"), 0);
  ASSERT_EQ(host.input(R"({"c": 3})"), 0);
  test_support::captured_unit out(unit_stdout);
  host.object().aot_dump("Fit");
  EXPECT_EQ(out.text(), "Fit ...\n"
                        "options\n"
                        "   debug_level     : 2\n"
                        "   clean_up_sa_files : T\n"
                        "   tmp_file_root   : r\n"
                        " JSON file 1 ...\n"
                        "{\"api_options\": {\"debug_level\": 2, \"tmp_file_root\": \"r\"}}\n"
                        " ... JSON file 1\n"
                        " JSON file 2 ...\n"
                        "{\"b\": 2}\n"
                        " ... JSON file 2\n"
                        " JSON file 3 ...\n"
                        "{\"c\": 3}\n"
                        " ... JSON file 3\n"
                        "... Fit\n");
}

TEST(odr_dump, the_callback_record_one_level_below_its_indent_and_titled_only_when_asked) {
  communication ct;
  ct.ct_reset(false);
  ct.monfn = [](int32_t *s, const char *, int32_t) { *s = 0; };
  test_support::captured_unit out(unit_stdout);
  // With an empty title the first line is already a field. Its nine blanks are three per level at
  // level 2 + 1.
  ct.ct_dump({}, 2);
  const std::string text = out.text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "         OUTPUT_TO_FILE  : F");
  EXPECT_NE(text.find("         VARIABLE_NAME_INVALID_SYMBOLS : .*:/!#$|()\n"), std::string::npos);
  // The search starts before the closing newline: in "a\nb\n" it starts at 2, finds the break at 1
  // and leaves "b\n".
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "         MONFN associated : T\n");
  // A title or an added field would change this count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
}

} // namespace
} // namespace odr_dump_test
} // namespace ondrel::odr_testing
