/*
 * Reads a qualifier's argument from a directive line when it may be a factor, a chain of factors
 * or a quoted level label. locate finds where the argument starts and what kind it is, without
 * changing the line. Arguments that are neither quote nor word, quotes wanted as text, and words
 * after text qualifiers go to ox_option; a remaining quote goes to ox_levnum and a remaining word
 * to ox_pickds, component by component. Positions are 1-based. Blanking here comes after the
 * argument has been read, so the terminating returns skip it.
 */
#include "model_description/directives/ox_option_full.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/directives/level_lookup.hpp"
#include "model_description/directives/ox_option.hpp"
#include "model_description/directives/ox_pickds.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>

namespace ondrel {

namespace {

constexpr i8b max_skipped = 13; // as ox_option: characters skipped before its argument is given up

enum class argument_kind { other, quote, word };

struct located {
  argument_kind kind = argument_kind::other;
  i8b first = 0;  // the qualifier's first character
  i8b length = 0; // its spelling's length
  i8b at = 0;     // the argument's first character
};

// Finds the qualifier and the start of its argument the way ox_option reads them.
located locate(const std::string &line, std::string_view alternatives, i8b L) {
  located r;
  const i8b n = static_cast<i8b>(line.size());
  i8b skipped = 0;
  if (L > 0) {
    const qualifier_found found = find_qualifier(line, alternatives, L);
    if (found.first == 0)
      return r;
    r.first = found.first;
    r.length = static_cast<i8b>(found.spelling.size());
    // A blank at the end of the matched spelling already separates it from the argument, so a word
    // may start at once.
    if (!found.spelling.empty() && found.spelling.back() == ' ')
      skipped = 1;
  } else {
    // With L = -4 the search starts at character 5. The length stays 0, so blanking the qualifier
    // after a quoted label covers nothing.
    r.first = -L + 1;
  }
  for (i8b k = r.first + r.length; k <= n; ++k) {
    const char c = line[static_cast<std::size_t>(k - 1)];
    const auto u = static_cast<unsigned char>(c);
    if (c == '!' || c == '~' || (c >= '0' && c <= '9'))
      return r;
    if (c == '"' || c == '\'') {
      r.kind = argument_kind::quote;
      r.at = k;
      return r;
    }
    if (c == '-')
      continue;
    // Letters directly after the matched spelling belong to the qualifier: with !FAC matched in
    // "!FACTOR Site", TOR is passed over and the word starts at S. The unsigned value makes bytes
    // above 127 count as letters.
    if (u >= 65) {
      if (skipped == 0)
        continue;
      r.kind = argument_kind::word;
      r.at = k;
      return r;
    }
    if (skipped >= max_skipped)
      return r;
    ++skipped;
  }
  return r;
}

bool text_qualifier(std::string_view alt) {
  return alt.size() >= 4 && (alt.substr(1, 3) == "NAM" || alt.substr(1, 3) == "USE" || alt.substr(1, 3) == "CON" ||
                             alt.substr(2, 2) == "SV");
}

// Blanks characters first to last, 1-based and inclusive, clamped to the line; a last below first
// changes nothing.
void blank_range(std::string &line, i8b first, i8b last) {
  for (i8b k = std::max<i8b>(first, 1); k <= std::min<i8b>(last, static_cast<i8b>(line.size())); ++k)
    line[static_cast<std::size_t>(k - 1)] = ' ';
}

} // namespace

i8b ox_option_full(error_handler &eh, std::string &line, std::string_view alternatives, i8b L, i8b default_value,
                   const qualifier_factor_tables &tables, const qualifier_full_options &options) {
  eht_scope scope(eh, "OX_OPTION_FULL");
  if (options.factor_flag)
    *options.factor_flag = 0;
  const located q = locate(line, alternatives, L);
  const std::string_view alt = L > 0 ? alternatives.substr(0, static_cast<std::size_t>(L)) : std::string_view();
  const auto as_ox_option = [&] {
    return ox_option(eh, line, alternatives, L, default_value, nullptr, options.text_out, options.text_length_out);
  };
  if (q.kind == argument_kind::other || (q.kind == argument_kind::quote && options.text_length_out != nullptr) ||
      (q.kind == argument_kind::word && text_qualifier(alt)))
    return as_ox_option();
  const i8b n = static_cast<i8b>(line.size());

  if (q.kind == argument_kind::quote) {
    if (options.levels == nullptr) {
      const i8b last = std::min(n, q.at + 10);
      eh.eht_add({.message = "unexpected quote in: " +
                             std::string(rtrim_view(line.substr(static_cast<std::size_t>(q.first - 1),
                                                                static_cast<std::size_t>(last - q.first + 1)))),
                  .etype = ehs_error,
                  .terminate = true});
      return default_value;
    }
    i8b position = q.at;
    const i8b level = ox_levnum(eh, line, position, options.level_factor, options.levels, n);
    if (eh.terminate)
      return default_value;
    blank_range(line, q.first, q.first + q.length - 1);
    return level;
  }

  // A word: a factor, or a chain of factors joined by ".".
  model_tables &mt = tables.mt;
  i8b position = q.at, value = 0, failure = 0;
  wp real = 0.0;
  ox_pickds(eh, tables.ct, line, value, position, pickds_add, mt, real, tables.trait_count, false, tables.known,
            failure);
  if (eh.terminate)
    return default_value;
  // word_end is the 0-based index of the blank after the word, which equals the 1-based position
  // of the word's last character. It is found after ox_pickds has run, because that call may
  // change blanks in the line.
  const std::size_t word_end = std::min(line.find(' ', static_cast<std::size_t>(q.at - 1)), line.size());
  const std::string word = line.substr(static_cast<std::size_t>(q.at - 1), word_end - static_cast<std::size_t>(q.at - 1));
  if (failure != 0) {
    // Not a factor: the word is a text argument.
    if (options.text_out)
      *options.text_out = word;
    if (options.text_length_out)
      *options.text_length_out = static_cast<i8b>(word.size());
    blank_range(line, q.first, static_cast<i8b>(word_end));
    return default_value;
  }
  if (options.factor_flag)
    *options.factor_flag = -1;
  // This path returns 0 whatever the default is; the default decides only whether the warning is
  // added.
  if (value == 0) {
    if (default_value == 0)
      eh.eht_add({.message = "failed to recognise factor " + word, .etype = ehs_warning});
    blank_range(line, q.first, static_cast<i8b>(word_end));
    return 0;
  }
  value = std::abs(value);
  // ox_pickds leaves position on the last character it read, so line[position] is the one after
  // it. In "!FAC Site.Variety", with no such interaction in the table yet, position is 9 after
  // Site, the dot is character 10 and the next component starts at 11.
  while (position + 1 <= n && line[static_cast<std::size_t>(position)] == '.') {
    i8b next_position = position + 2, next = 0;
    ox_pickds(eh, tables.ct, line, next, next_position, pickds_add, mt, real, tables.trait_count, false,
              tables.known, failure);
    if (eh.terminate)
      return default_value;
    // A component that cannot be read ends the chain, and value keeps naming the part joined so
    // far.
    if (failure != 0 || next <= 0 || next > mt.NFACT)
      break;
    // The tables grow before the new entry is counted and written.
    const std::string chain =
        line.substr(static_cast<std::size_t>(q.at - 1), static_cast<std::size_t>(next_position - q.at + 1));
    const i8b e = mt.NFACT + 1;
    reallocate_factor_information(eh, e, mt);
    if (eh.terminate)
      return default_value;
    mt.NFACT = e;
    mt.FACTOR(e) = chain;
    mt.mt_names_changed();
    mt.NLEV(e) = 0;
    // Rows 1 and 2 hold the two joined entries, rows 3 and 4 their level counts; 3 and 4 levels
    // give 12. For A.B.C the second pass joins the new A.B entry with C.
    mt.INTER(1, e) = value;
    mt.INTER(2, e) = next;
    mt.INTER(3, e) = mt.FLEVEL(value);
    mt.INTER(4, e) = mt.FLEVEL(next);
    mt.FLEVEL(e) = mt.FLEVEL(value) * mt.FLEVEL(next);
    mt.FACONST(e) = 0.0;
    mt.GMCSTR(e) = 1;
    value = e;
    position = next_position;
  }
  blank_range(line, q.first, std::max(position, static_cast<i8b>(word_end)));
  return value;
}

} // namespace ondrel
