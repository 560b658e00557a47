/*
 * Turns the next item of a level list into a level number, working on 1-based positions in a text
 * that it edits as it reads. A digit from 1 to 9 after a blank goes to the number reader at once.
 * Anything else is cut out as a token, and the factor's data column selects the label set in which
 * the token is searched. A match is finally mapped through the sort order if there is one. Failed
 * lookups go through two message helpers, which report and give -1.
 */
#include "model_description/directives/level_lookup.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/directives/inintr.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace ondrel {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  return s;
}

// The error and its continuation: the text up to 4 characters past the item.
void list_error(error_handler &eh, const std::string &message, const std::string &text, i8b item) {
  eh.eht_add({.message = message, .etype = ehs_error});
  const auto shown = static_cast<std::size_t>(std::max<i8b>(0, std::min<i8b>(item + 4, text.size())));
  eh.eht_add({.message = text.substr(0, shown) + " ...", .etype = ehs_continuation});
}

} // namespace

i8b ox_levnum(error_handler &eh, std::string &text, i8b &position, i8b f, const level_lookup_tables *tables,
              i8b text_length) {
  eht_scope scope(eh, "OX_LEVNUM");
  if (tables == nullptr || tables->INTER == nullptr || tables->FLEVEL == nullptr ||
      tables->FACTOR == nullptr || tables->level_list_codes == nullptr || tables->FLLKEY == nullptr) {
    eh.eht_add(
        {.message = "looking up level names in a list is not implemented yet", .ecode = ehc_not_implemented});
    return -1;
  }
  const i8b end = std::min<i8b>(text_length, static_cast<i8b>(text.size()));
  // Outside 1 to end this reads as a blank, so looking one character ahead needs no range test,
  // but a loop over blanks must also test the position to finish.
  const auto at = [&](i8b p) { return p >= 1 && p <= end ? text[static_cast<std::size_t>(p - 1)] : ' '; };
  const auto put = [&](i8b p, char c) {
    if (p >= 1 && p <= end)
      text[static_cast<std::size_t>(p - 1)] = c;
  };
  const auto message_a = [&] {
    list_error(
        eh, "error in list at position " + to_string_integer_i8b(position) + " (only numbers are allowed!)",
        text, position);
    return i8b{-1};
  };

  // Separators, and a number after a blank.
  while (at(position) == ' ' && position <= end) {
    ++position;
    // A comma becomes a blank so that the loop condition holds again and the scan passes over it.
    if (at(position) == ',')
      put(position, ' ');
    if (at(position) > '0' && at(position) <= '9') {
      i8b value = 0;
      wp real = 0;
      ox_inintr(eh, text, position, value, real);
      return value;
    }
  }
  const farray2<i8b> &INTER = *tables->INTER;
  if (f <= 0 || f > INTER.extent(2) || INTER(1, f) == -8 || position > end)
    return message_a();

  // The token, without quotes and a closing ")".
  i8b p = position;
  i8b k = 0;
  while (p + k <= end && at(p + k) != ' ')
    ++k;
  // With 'abc' k starts as 5 and the closing quote is found at k2 = 4; after the step past the
  // opening quote p is at a and k is 3. A blank inside the quotes still ends the token, because k2
  // replaces k only when it is smaller.
  if (at(p) == '\'' || at(p) == '"') {
    i8b k2 = 1;
    while (p + k2 <= end && at(p + k2) != at(p))
      ++k2;
    if (p + k2 <= end && k2 < k)
      k = k2;
    ++p;
    --k;
  }
  put(p + k, ' ');
  // For abc) the token is abc and e is the position of c, so at(e + 1) can later tell that a
  // bracket follows.
  const i8b e = at(p + k - 1) == ')' ? p + k - 2 : p + k - 1;
  const i8b n = e - p + 1;
  const std::string token =
      n > 0 ? text.substr(static_cast<std::size_t>(p - 1), static_cast<std::size_t>(n)) : "";
  const std::string &name = (*tables->FACTOR)(f);
  const auto message_b = [&] {
    position = e;
    list_error(eh,
               "error in list: " + std::string(trimmed(token)) + " is not recognised as a level of " +
                   std::string(trimmed(name)),
               text, p);
    return i8b{-1};
  };

  const i8b column = INTER(3, f) + 1;
  const farray1<i2b> &codes = *tables->level_list_codes;
  const farray2<i8b> &FLLKEY = *tables->FLLKEY;
  const i8b c = column >= codes.lbound() && column <= codes.ubound() ? codes(column) : 0;
  if (c <= 0 || c > FLLKEY.extent(2))
    return message_b();
  const i8b levels = (*tables->FLEVEL)(f);
  i8b j = 0;
  if (FLLKEY(5, c) == 2) {
    i8b value = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token has to be a number: 12x stops the conversion early and is refused.
    if (token.empty() || r.ec != std::errc() || r.ptr != token.data() + token.size()) {
      position = e;
      return message_a();
    }
    const farray1<i8b> *values = tables->integer_labels != nullptr && c <= tables->integer_labels->size()
                                     ? &(*tables->integer_labels)(c).values
                                     : nullptr;
    for (i8b l = 1; values != nullptr && l <= std::min(levels, values->ubound()); ++l)
      if ((*values)(l) == value) {
        j = l;
        break;
      }
    if (j == 0)
      return message_b();
  } else {
    const farray1<std::string> *labels = tables->FCTRLL;
    const i8b first = FLLKEY(1, c);
    // The labels of a set lie in one run after first: with first = 20, level 3 is label 23. The
    // token Con matches Control, and the lowest matching level wins.
    for (i8b l = 1; labels != nullptr && l <= levels && first + l <= labels->ubound(); ++l) {
      const std::string &label = (*labels)(first + l);
      if (token.size() <= label.size() && label.compare(0, token.size(), token) == 0) {
        j = l;
        break;
      }
    }
    if (j == 0 || levels <= 0)
      return message_b();
    if (at(e + 1) != ')')
      for (i8b i = p; i <= e; ++i)
        put(i, ' ');
  }

  // The records of a sorted set hold sorted positions, once LEVORD holds the set.
  const i8b q = FLLKEY(3, c);
  const farray2<i8b> *order = tables->LEVORD;
  // With q = 10 and j = 3 the answer is LEVORD(2, 13); outside the table the unsorted level
  // stands.
  if (q >= 0 && order != nullptr && order->allocated() && q + j <= order->extent(2) && q + j >= 1)
    j = (*order)(2, q + j);
  position = e;
  return j;
}

} // namespace ondrel
