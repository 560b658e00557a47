/*
 * Reads the argument of a qualifier by walking the line one character at a time from the end of
 * the qualifier. The counter skipped separates two phases: while it is 0, letters belong to the
 * qualifier's own word, and after that they start a word argument. A number, a quote, a word, the
 * marker of another qualifier or too long a gap ends the walk. The exits for a number, a marker
 * and a gap share the blanking step at the end, which stops just before stop.
 */
#include "model_description/directives/ox_option.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"

#include <algorithm>
#include <limits>

namespace ondrel {

namespace {

constexpr i8b max_skipped = 13; // characters skipped between a qualifier and its number before giving up

char char_at(const std::string &line, i8b pos) {
  return pos >= 1 && pos <= static_cast<i8b>(line.size()) ? line[static_cast<std::size_t>(pos - 1)] : ' ';
}

// Both ends are clamped to the line, so callers may pass one past its end, and a last before first
// blanks nothing.
void blank_range(std::string &line, i8b first, i8b last) {
  first = std::max<i8b>(first, 1);
  last = std::min<i8b>(last, static_cast<i8b>(line.size()));
  for (i8b k = first; k <= last; ++k)
    line[static_cast<std::size_t>(k - 1)] = ' ';
}

// 1-based position of the next blank at or after `from`, or one past the end.
i8b next_blank(const std::string &line, i8b from) {
  const std::size_t p = line.find(' ', static_cast<std::size_t>(std::max<i8b>(from, 1) - 1));
  return p == std::string::npos ? static_cast<i8b>(line.size()) + 1 : static_cast<i8b>(p) + 1;
}

bool takes_word_argument(std::string_view alt, bool text_wanted) {
  // For !NAM the three characters after the first are NAM; a spelling shorter than 4 matches
  // nothing.
  const std::string_view c24 = alt.size() >= 4 ? alt.substr(1, 3) : std::string_view();
  const std::string_view c34 = alt.size() >= 4 ? alt.substr(2, 2) : std::string_view();
  return ((c24 == "NAM" || c24 == "USE") && text_wanted) || c24 == "CON" || c34 == "SV";
}

} // namespace

qualifier_found find_qualifier(const std::string &line, std::string_view alternatives, i8b L) {
  if (L <= 0)
    return {};
  const std::string_view alt1 = alternatives.substr(0, std::min<std::size_t>(alternatives.size(), L));
  const std::string_view alt2 = alternatives.size() > static_cast<std::size_t>(L)
                                    ? alternatives.substr(static_cast<std::size_t>(L), L)
                                    : std::string_view();
  // The first spelling wins wherever it stands; the second is tried only when the first is absent.
  // The result is a view into alternatives, whose characters must outlive it.
  std::size_t at = alt1.empty() ? std::string::npos : line.find(alt1);
  std::string_view matched = alt1;
  if (at == std::string::npos && !alt2.empty()) {
    at = line.find(alt2);
    matched = alt2;
  }
  if (at == std::string::npos)
    return {};
  return {static_cast<i8b>(at) + 1, matched};
}

i8b ox_option(error_handler &eh, std::string &line, std::string_view alternatives, i8b L, i8b default_value,
              const level_lookup_tables *levels, std::string *text_out, i8b *text_length_out) {
  eht_scope scope(eh, "OX_OPTION");
  if (text_length_out)
    *text_length_out = 0;
  const i8b n = static_cast<i8b>(line.size());

  i8b first; // first character of the qualifier
  i8b k;     // first character after it
  i8b skipped = 0;
  if (L > 0) {
    const qualifier_found found = find_qualifier(line, alternatives, L);
    if (found.first == 0)
      return 0;
    const std::string_view matched = found.spelling;
    first = found.first;
    k = first + static_cast<i8b>(matched.size());
    // A spelling that ends in a blank has closed the word, so letters right after it are an
    // argument.
    if (!matched.empty() && matched.back() == ' ')
      skipped = 1;
    blank_range(line, first, k - 1);
  } else {
    first = -L + 1;
    k = first;
  }

  i8b sign = 1;
  i8b value = default_value;
  i8b stop = n + 1;
  for (; k <= n; ++k) {
    const char c = char_at(line, k);
    const auto u = static_cast<unsigned char>(c);
    // stop is left on the marker so that the qualifier it opens survives the blanking.
    if (c == '!' || c == '~') {
      stop = k;
      break;
    }
    if (c == '"' || c == '\'') {
      if (levels != nullptr) {
        eh.eht_add(
            {.message = "not expecting to have to call ox_levnum in ox_option", .etype = ehs_internal});
        return sign * default_value;
      }
      if (text_length_out == nullptr) {
        // Quote the line as the user wrote it, qualifier included.
        std::string shown = line.substr(static_cast<std::size_t>(first - 1),
                                        static_cast<std::size_t>(std::min(n, k + 10) - first + 1));
        // The qualifier was blanked above, so its first spelling is put back for the message.
        if (L > 0)
          shown.replace(0, static_cast<std::size_t>(L), alternatives.substr(0, static_cast<std::size_t>(L)));
        eh.eht_add(
            {.message = "unexpected quote parsing: " + std::string(rtrim_view(shown)), .etype = ehs_error});
        blank_range(line, first, k - 1);
        return sign * default_value;
      }
      // With 'ab' and a blank after it, starting at k = 6, end is 10; last drops from 9 to 8, the
      // argument is 2 long, and close = 9 blanks the quote too.
      const i8b end = next_blank(line, k + 1); // the argument runs to the next blank
      i8b last = end - 1;
      i8b close = last;
      if (last > k && char_at(line, last) == c)
        --last; // without its closing quote
      const std::string arg = line.substr(static_cast<std::size_t>(k), static_cast<std::size_t>(last - k));
      if (text_out)
        *text_out = arg;
      *text_length_out = static_cast<i8b>(arg.size());
      blank_range(line, first, close);
      return 0;
    }
    if (c == '-') {
      // The sign holds for the default too: a lone minus after the qualifier returns the negated
      // default.
      sign = -1;
      continue;
    }
    if (u >= 65) {
      if (skipped == 0)
        continue; // still the qualifier's own word
      const std::string_view alt =
          L > 0 ? alternatives.substr(0, static_cast<std::size_t>(L)) : std::string_view();
      if (!takes_word_argument(alt, text_length_out != nullptr)) {
        eh.eht_add({.message = "not expecting to have to pick a column in ox_option", .etype = ehs_internal});
        return sign * default_value;
      }
      const i8b end = next_blank(line, k);
      const std::string word =
          line.substr(static_cast<std::size_t>(k - 1), static_cast<std::size_t>(end - k));
      if (text_out)
        *text_out = word;
      if (text_length_out)
        *text_length_out = static_cast<i8b>(word.size());
      // The return is the signed default here too, so a caller tells a word from a missing
      // argument by the length.
      blank_range(line, first, end);
      return sign * default_value;
    }
    // The characters from : to @ count as a gap, so in !SKI=3 the = ends the word and 3 is read.
    if (u >= 58 && u <= 64) {
      ++skipped;
      continue;
    }
    if (c >= '0' && c <= '9') {
      i8b v = 0;
      for (; k <= n && char_at(line, k) >= '0' && char_at(line, k) <= '9'; ++k) {
        const i8b d = char_at(line, k) - '0';
        // A number too large for i8b stays at the maximum, since v is compared before it is
        // multiplied.
        v = v > (std::numeric_limits<i8b>::max() - d) / 10 ? std::numeric_limits<i8b>::max() : v * 10 + d;
      }
      value = v;
      // Reading ends at the first non-digit, so 3.5 gives 3 and .5 stays in the line.
      stop = k;
      break;
    }
    // With 13 characters skipped, one more such character ends the search and the default stands;
    // a digit in its place is still read.
    if (skipped >= max_skipped) {
      stop = k;
      break;
    }
    ++skipped;
  }
  blank_range(line, first, stop - 1);
  return sign * value;
}

} // namespace ondrel
