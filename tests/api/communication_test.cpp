// The host callback record: the two flavours of formula symbols, registration, the monitor call.
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "job/core_data_type.hpp"

#include "../foundation/captured_unit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace communication_test {
namespace {

TEST(communication, the_two_flavours_differ_only_where_the_front_ends_do) {
  communication sa, api;
  // The argument picks the flavour: true for the stand-alone program, false for the host
  // interface.
  sa.ct_reset(true);
  api.ct_reset(false);
  EXPECT_TRUE(sa.output_to_file);
  EXPECT_TRUE(sa.sa_like);
  EXPECT_FALSE(api.output_to_file);
  EXPECT_FALSE(api.sa_like);
  EXPECT_EQ(sa.variable_name_trait, "Trait");
  EXPECT_EQ(api.variable_name_trait, "trait");
  EXPECT_EQ(sa.variable_name_invalid_symbols, ".*:/!#$|(");
  // The closing bracket is refused in names only in the host flavour.
  EXPECT_EQ(api.variable_name_invalid_symbols, ".*:/!#$|()");
  EXPECT_EQ(sa.add_term_symbol, " ");
  EXPECT_EQ(api.add_term_symbol, "+");
  EXPECT_EQ(sa.interaction_symbol, ".");
  EXPECT_EQ(api.interaction_symbol, ":");
  for (const communication *c : {&sa, &api}) {
    // Fields with the same value in both flavours are joined and compared as one string. When
    // adding a symbol, put it at the same place in the sum and in the expected text.
    EXPECT_EQ(c->variable_name_mu + c->variable_name_mv + c->variable_name_units, "mumvunits");
    EXPECT_EQ(c->drop_term_symbol + c->factorial_symbol + c->nested_symbol + c->level_sep_symbol +
                  c->fun_arg_sep + c->fun_open_brace + c->fun_close_brace + c->vec_val_sep +
                  c->vec_open_brace + c->vec_close_brace + c->link_fun_name + c->var_sep_symbol,
              "-*/_,(),[]str!");
    // A reset record holds no function, so a host has to register one after the reset.
    EXPECT_EQ(c->monfn, nullptr);
  }
}

// Only its address matters here: it makes monfn non-null and is not called by these tests.
void quiet_monitor(int32_t *status, const char *, int32_t) {
  *status = 0;
}

// An empty optional stands for an argument the caller does not give.
struct has_case {
  bool stand_alone;
  bool registered;
  std::optional<i8b> kind, front_end;
  bool has;
};

TEST(communication, has_a_monitor_function_when_one_is_registered_or_for_the_stand_alone_file) {
  // Without a registered function, the answer is yes only for the stand-alone flavour with kind 1
  // and front end 1; changing or omitting either value gives no. With one registered, the other
  // values no longer matter, as the rows with empty optionals and with 3 and 2 show.
  for (const has_case &c : std::vector<has_case>{{false, false, 1, 1, false},
                                                 {false, false, {}, {}, false},
                                                 {true, false, 1, 1, true},
                                                 {true, false, 1, 2, false},
                                                 {true, false, 1, {}, false},
                                                 {true, false, 2, 1, false},
                                                 {false, true, {}, {}, true},
                                                 {false, true, 3, 2, true}}) {
    // A fresh record for each row, so that a function set for one cannot carry over to the next.
    communication ct;
    ct.ct_reset(c.stand_alone);
    if (c.registered)
      ct.monfn = quiet_monitor;
    EXPECT_EQ(ct.ct_has_monitor_function(c.kind, c.front_end), c.has)
        << c.stand_alone << c.registered << c.kind.value_or(-1) << c.front_end.value_or(-1);
  }
}

TEST(communication, the_stand_alone_front_end_writes_its_texts_to_the_unit) {
  communication ct;
  ct.ct_reset(true);
  error_handler eh;
  test_support::captured_unit out(unit_stdout);
  bool sent = false;
  // The text is written with its trailing blanks and a line end, as the captured output shows.
  ct.ct_monitor_function(eh, 1, front_end_stand_alone, "iteration 1   ", {}, &sent);
  EXPECT_TRUE(sent);
  // sent is still true from the call before, so the false that follows was written by this call:
  // an all-blank text is dropped.
  ct.ct_monitor_function(eh, 1, front_end_stand_alone, "    ", {}, &sent);
  EXPECT_FALSE(sent);
  // Front end 2 has no function registered, so nothing goes out. This is not an error either, as
  // the message count stays 0.
  ct.ct_monitor_function(eh, 1, 2, "for a host", {}, &sent);
  EXPECT_FALSE(sent);
  EXPECT_EQ(out.text(), "iteration 1   \n");
  EXPECT_EQ(eh.message_count, 0);
}

} // namespace
} // namespace communication_test
} // namespace ondrel
