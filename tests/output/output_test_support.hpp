// What the output tests look at: the handler's messages as plain values, and tables built the way
// producers build them.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "output/output_table_type.hpp"

#include <string>
#include <vector>

namespace ondrel::output_testing {

struct msg_view {
  std::string text;
  i8b etype;
  i8b ecode;
  i8b id;
  i8b iv;
  bool operator==(const msg_view &) const = default;
};

inline std::vector<msg_view> messages_of(const error_handler &eh) {
  std::vector<msg_view> out;
  for (i8b i = 1; i <= eh.message_count; ++i)
    out.push_back({eh.msg(i).message, eh.msg(i).etype, eh.msg(i).ecode, eh.msg(i).id, eh.msg(i).iv});
  return out;
}

inline std::string last_text(const error_handler &eh) {
  return eh.message_count > 0 ? eh.msg(eh.message_count).message : std::string();
}

// Two real columns A and B, one integer column N and two string columns C and D, declared in the order
// A, C, N, B, D and filled row by row, each row's types interleaved:
// A = 1, 2, 3; B = 10, 20, 30; N = 7, 8, 9; C = "x", "yz", "w"; D = "p", "", never set.
inline void fill_mixed_table(output_table &t, error_handler &eh) {
  t.ott_setup(eh, "T");
  t.ott_add_column(eh, 2, "A");
  t.ott_add_column(eh, 3, "C");
  t.ott_add_column(eh, 1, "N");
  t.ott_add_column(eh, 2, "B");
  t.ott_add_column(eh, 3, "D");
  const double a[] = {1, 2, 3}, b[] = {10, 20, 30};
  const i8b n[] = {7, 8, 9};
  const char *c[] = {"x", "yz", "w"}, *d[] = {"p", "", nullptr};
  for (int r = 0; r < 3; ++r) {
    t.ott_next_row(eh);
    t.ott_set_string_values(eh, c[r]);
    t.ott_set_integer_values(eh, n[r]);
    t.ott_set_real_values(eh, a[r]);
    if (d[r] != nullptr)
      t.ott_set_string_values(eh, d[r]);
    t.ott_set_real_values(eh, b[r]);
  }
}

} // namespace ondrel::output_testing
