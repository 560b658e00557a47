// API options of a model-fit object: lifted out of job texts, applied, stored; "CURRENT_OPTIONS".
#include "odr_host.hpp"

#include "../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel::odr_testing {
namespace odr_options_test {
namespace {

struct lifting_case {
  const char *name;
  const char *input;
  const char *stored; // compact form of the stored text; null: stored byte for byte as given
  // This field and the next two are the option values expected after the call, including those the
  // text leaves at their defaults.
  bool clean_up_sa_files;
  i8b debug_level;
  const char *tmp_file_root;
};

void PrintTo(const lifting_case &c, std::ostream *os) {
  *os << c.name;
}

class api_option_lifting : public ::testing::TestWithParam<lifting_case> {};

TEST_P(api_option_lifting, stores_the_text_and_sets_the_options) {
  const lifting_case &c = GetParam();
  odr_host host;
  ASSERT_EQ(host.input(c.input), 0);
  const odr_object &o = host.object();
  ASSERT_EQ(o.n_jstr, 1);
  // The fallback text makes a missing stored text fail the comparison instead of passing for an
  // empty one.
  const std::string stored = o.jstr.elements(1).text.value_or("<unset>");
  if (c.stored == nullptr) {
    // When no key has to move, the text is kept as given, blanks and line end included. It is not
    // written anew from the parsed tree.
    EXPECT_EQ(stored, c.input);
  } else {
    EXPECT_EQ(compact(stored), c.stored);
    // The rewritten text is in the library's default layout.
    json_core json;
    json_tree root(json.parse(stored));
    // Parsing the stored text and writing it again must give the same bytes. This pins the layout,
    // which the compact comparison above does not see.
    EXPECT_EQ(stored, json.serialize(root.get()));
  }
  EXPECT_EQ(o.options.clean_up_sa_files, c.clean_up_sa_files);
  EXPECT_EQ(o.options.debug_level, c.debug_level);
  EXPECT_EQ(o.options.tmp_file_root.value_or("<unset>"), c.tmp_file_root);
}

// A key found in "options" moves behind the members already in "api_options", or into a new block
// at the end. The order is that of the keys, not of the text: clean_up_sa_files comes before
// tmp_file_root although the input has them the other way round. With debug_level 1 in
// "api_options" and 2 in "options", the moved member stands last and its value 2 is the one
// applied. Only top-level blocks count, and names must match in case and blanks.
INSTANTIATE_TEST_SUITE_P(
    odr, api_option_lifting,
    ::testing::Values(
        lifting_case{"api_options_read_in_place", R"({"api_options": {"debug_level": 3}})", nullptr, true, 3,
                     "TEMP_SOMETHING"},
        lifting_case{"options_keys_move_to_a_new_last_api_options",
                     R"({"options": {"debug_level": 3, "maxiterations": 20}})",
                     R"({"options":{"maxiterations":20},"api_options":{"debug_level":3}})", true, 3,
                     "TEMP_SOMETHING"},
        lifting_case{"an_emptied_options_block_goes", R"({"options": {"debug_level": 3}})",
                     R"({"api_options":{"debug_level":3}})", true, 3, "TEMP_SOMETHING"},
        lifting_case{"no_api_key_keeps_every_byte", "{ \"options\" :{\"maxiterations\":20 } ,\"model\":1}\n",
                     nullptr, true, 0, "TEMP_SOMETHING"},
        lifting_case{"keys_move_in_their_fixed_order",
                     R"({"model": 1, "options": {"tmp_file_root": "job1", "clean_up_sa_files": false}})",
                     R"({"model":1,"api_options":{"clean_up_sa_files":false,"tmp_file_root":"job1"}})", false,
                     0, "job1"},
        lifting_case{"options_win_over_api_options_and_both_members_stay",
                     R"({"api_options": {"debug_level": 1}, "options": {"debug_level": 2}})",
                     R"({"api_options":{"debug_level":1,"debug_level":2}})", true, 2, "TEMP_SOMETHING"},
        lifting_case{"empty_blocks_read_nothing", R"({"api_options": {}, "options": {}})", nullptr, true, 0,
                     "TEMP_SOMETHING"},
        lifting_case{"api_options_nested_in_options_are_not_looked_at",
                     R"({"options": {"api_options": {"debug_level": 5}}})", nullptr, true, 0,
                     "TEMP_SOMETHING"},
        lifting_case{"names_match_exactly", R"({"api_options": {"Debug_Level": 5, "debug_level ": 6}})",
                     nullptr, true, 0, "TEMP_SOMETHING"},
        lifting_case{"keys_elsewhere_are_not_api_options",
                     R"({"model": {"debug_level": 5}, "debug_level": 6})", nullptr, true, 0,
                     "TEMP_SOMETHING"}),
    [](const ::testing::TestParamInfo<lifting_case> &i) { return std::string(i.param.name); });

TEST(odr_options, later_texts_change_only_the_keys_they_name) {
  odr_host host;
  ASSERT_EQ(host.input(R"({"api_options": {"debug_level": 3, "clean_up_sa_files": false}})"), 0);
  // This text names one key only. The debug level 3 and the false flag from the first text have to
  // survive it.
  ASSERT_EQ(host.input(R"({"options": {"tmp_file_root": "run7"}})"), 0);
  const odr_options &o = host.object().options;
  EXPECT_EQ(o.debug_level, 3);
  EXPECT_FALSE(o.clean_up_sa_files);
  EXPECT_EQ(o.tmp_file_root.value_or(""), "run7");
  EXPECT_EQ(host.object().n_jstr, 2);
}

// The partial application of a refused text: the options read before the bad key must not stay.
TEST(odr_options, a_refused_text_changes_no_option_and_is_not_stored) {
  odr_host host;
  ASSERT_EQ(host.input(R"({"api_options": {"tmp_file_root": "first"}})"), 0);
  // The four texts fail at different points: at a value of the wrong type after a good one, at an
  // object in place of a number, at an "api_options" that is not an object, and in the parser.
  // They run against the same host, so an option leaked by one would also show in the rounds after
  // it.
  for (const char *bad : {R"({"api_options": {"clean_up_sa_files": false, "debug_level": "abc"}})",
                          R"({"options": {"tmp_file_root": "second", "debug_level": {"a": 1}}, "m": 1})",
                          R"({"options": {"debug_level": 4}, "api_options": 7})", R"({"options": )"}) {
    SCOPED_TRACE(bad);
    EXPECT_GT(host.input(bad), 0);
    const odr_object &o = host.object();
    // The first bad text sets this to false before its debug level fails. It must still be true,
    // the default.
    EXPECT_TRUE(o.options.clean_up_sa_files);
    EXPECT_EQ(o.options.debug_level, 0);
    EXPECT_EQ(o.options.tmp_file_root.value_or(""), "first");
    // The one stored text is the good one from the start of the test.
    EXPECT_EQ(o.n_jstr, 1);
  }
}

TEST(odr_options, text_that_is_not_json_is_refused_with_the_library_message) {
  odr_host host;
  EXPECT_EQ(host.input("{\"model\": "), 4);
  const std::vector<std::string> m = host.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "the following error was thrown by the JSON library");
  EXPECT_EQ(host.object().n_jstr, 0);
}

TEST(odr_options, current_options_of_a_new_object_and_their_round_trip) {
  odr_host host;
  // The identifier is given in lower case here and in upper case further down; both are accepted.
  json_answer a = host.output("current_options");
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(compact(a.text),
            R"({"options":{"clean_up_sa_files":true,"debug_level":0,"tmp_file_root":"TEMP_SOMETHING"}})");
  // Handed back, the keys move from "options" into "api_options".
  ASSERT_EQ(
      host.input(R"({"options": {"clean_up_sa_files": false, "debug_level": 2, "tmp_file_root": "x y "}})"),
      0);
  EXPECT_EQ(compact(host.object().jstr.elements(1).text.value_or("")),
            R"({"api_options":{"clean_up_sa_files":false,"debug_level":2,"tmp_file_root":"x y "}})");
  a = host.output("CURRENT_OPTIONS");
  EXPECT_EQ(compact(a.text),
            R"({"options":{"clean_up_sa_files":false,"debug_level":2,"tmp_file_root":"x y "}})");
}

TEST(odr_options, the_input_json_debug_section_echoes_the_text_as_stored) {
  odr_host host;
  // The capture has to start before the input call, since the echo is written during that call.
  test_support::captured_unit out(unit_stdout);
  // The text that sets the debug level is itself echoed, so the options are applied before the
  // echo is decided. What appears is the rewritten text with the key already moved.
  ASSERT_EQ(host.input(R"({"options": {"debug_level": 16}})"), 0);
  const std::string echoed = out.text();
  EXPECT_NE(echoed.find("\"api_options\""), std::string::npos) << echoed;
  // The search includes the opening quote, so the name "api_options" does not match it.
  EXPECT_EQ(echoed.find("\"options\""), std::string::npos) << echoed;
  EXPECT_EQ(compact(echoed), R"({"api_options":{"debug_level":16}})");
}

TEST(odr_options, stored_texts_make_room_for_five_then_grow_one_by_one) {
  odr_object o;
  error_handler eh;
  // The first text makes room for five. The sixth no longer fits and takes the size to 6, not to
  // 10.
  for (int i = 1; i <= 6; ++i) {
    o.aot_store_jstr(eh, "  text " + std::to_string(i) + "  ");
    EXPECT_EQ(o.jstr.sat_size(), i <= 5 ? 5 : i);
  }
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_EQ(o.n_jstr, 6);
  // The blanks at both ends are kept, and growing the store does not lose the first text.
  EXPECT_EQ(o.jstr.elements(6).text.value_or(""), "  text 6  ");
  EXPECT_EQ(o.jstr.elements(1).text.value_or(""), "  text 1  ");
}

TEST(odr_options, destroy_keeps_everything_with_keep_all_and_reset_output_changes_nothing) {
  odr_host host;
  ASSERT_EQ(host.input(R"({"api_options": {"debug_level": 2}})"), 0);
  odr_object &o = host.object();
  // Gives the object a result, so that the reset has something it could have removed.
  o.otst.otst_save_scalar_real_wp(o.eht, "S", 1.5);
  // The call leaves the stored text, the options, the saved scalar and the front end as they were.
  o.aot_reset_output();
  EXPECT_EQ(o.n_jstr, 1);
  EXPECT_EQ(o.options.debug_level, 2);
  EXPECT_EQ(o.otst.otst_find_scalar("S"), 1);
  EXPECT_EQ(o.cdt.front_end, front_end_api);
  // Called without arguments, this drops the stored texts together with their room and sets the
  // front end back to unknown.
  o.aot_destroy();
  EXPECT_EQ(o.n_jstr, 0);
  EXPECT_FALSE(o.jstr.sat_is_used());
  EXPECT_EQ(o.cdt.front_end, front_end_unknown);
}

} // namespace
} // namespace odr_options_test
} // namespace ondrel::odr_testing
