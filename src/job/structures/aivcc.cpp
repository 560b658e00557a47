/*
 * Parses one line of variance parameter constraints and ties the named parameters together, so
 * that each linked value becomes a fixed multiple of one base parameter. The line is first turned
 * into a list of items holding a signed parameter number, a range end and a coefficient. Linking
 * then runs in passes, stepping all the items forward by one parameter between passes, and writes
 * the caller's link, ratio and value arrays. Items may be numbers or model terms, and terms are
 * resolved to numbers through a copy of the factor table. Errors go to the error handler, often
 * followed by a list of the parameters that could have been named.
 */
#include "job/structures/aivcc.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"
#include "job/output_files.hpp"
#include "job/structures/structure_tables.hpp"
#include "model_description/directives/inintr.hpp"
#include "model_description/directives/ox_option.hpp"
#include "model_description/directives/ox_pickds.hpp"
#include "model_description/reader/model_tables.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace ondrel {

namespace {

// Positions are 1-based. Anything outside the line reads as a blank, so scanning loops can look
// past the end without a bounds check but need their own test to stop.
char at(const std::string &line, i8b p) {
  return p >= 1 && p <= static_cast<i8b>(line.size()) ? line[static_cast<std::size_t>(p - 1)] : ' ';
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Zero counts as undefined along with the missing value, so a parameter whose value is exactly 0
// cannot be constrained.
bool undefined(wp v) {
  return v == missing_value || v == 0.0;
}

std::string f_edit(std::string_view descriptor, wp v) {
  return format_text(descriptor, {v});
}

// A name by code, trimmed or not; empty when the code names nothing.
std::string_view name_of(const vcc_model_view &model, i8b code, bool trimmed) {
  if (code < 1 || code > static_cast<i8b>(model.names.size()))
    return {};
  const std::string_view s = model.names[static_cast<std::size_t>(code - 1)];
  return trimmed ? rtrim_view(s) : s;
}

// Lists the defined parameters after an error, so that the user can see which numbers exist.
void l_add_additional_error_information(error_handler &eh, i8b N, const farray2<i8b> &STRUC, i8b NSTRUC,
                                        const vcc_model_view &model, const farray1<wp> &values) {
  eh.eht_add({.message = "defined parameter numbers are:", .etype = ehs_continuation});
  for (i8b p = 1; p <= N; ++p) {
    if (undefined(values(p)))
      continue;
    // An empty list means no filtering. Otherwise a parameter is shown only if it has a nonzero
    // entry.
    if (!model.listed.empty() &&
        (p > static_cast<i8b>(model.listed.size()) || model.listed[static_cast<std::size_t>(p - 1)] == 0))
      continue;
    std::string text = "parameter numbered " + std::to_string(p) + " has value " + f_edit("F12.4", values(p));
    // Numbering runs through the model terms 1 to NT, then the residual at NT+1, then the
    // parameters of the structure table.
    if (p <= model.NT) {
      const i8b code = p <= static_cast<i8b>(model.term_codes.size())
                           ? model.term_codes[static_cast<std::size_t>(p - 1)]
                           : 0;
      text += "   " + std::string(name_of(model, code, false));
    } else if (p == model.NT + 1) {
      text += "   Residual";
    } else {
      const i8b columns = STRUC.allocated() ? std::min(NSTRUC, STRUC.ubound(2)) : 0;
      for (i8b s = 1; s <= columns; ++s) {
        // A structure owns a contiguous run: with first 6 and count 3 it covers 6 to 8. The first
        // matching column supplies the name.
        const i8b first = STRUC(struc_first_param, s), count = STRUC(struc_nparam, s);
        if (count > 0 && STRUC(struc_term, s) > 0 && p >= first && p <= first + count - 1) {
          text += "   " + std::string(name_of(model, STRUC(struc_term, s), true)) + ";" +
                  std::string(name_of(model, STRUC(struc_factor, s), true));
          break;
        }
      }
    }
    eh.eht_add({.message = text, .etype = ehs_continuation});
  }
}

// One item of a line: signed parameter number, last parameter of its range, coefficient.
struct vcc_item {
  // A negative P carries the sign written before the item until the first linking pass moves it
  // into C. E matters only on the first item, where it sets the number of passes.
  i8b P = 0;
  i8b E = 0;
  wp C = 1.0;
};

// Reads the number at p; returns the position after it. Numbers shifted by the offset must stay in
// range: a positive one at least 2, one of 0 or less at most 0.
i8b read_number(error_handler &eh, std::string &line, i8b p, i8b &integer_value, wp &real_value) {
  i8b q = p;
  ox_inintr(eh, line, q, integer_value, real_value);
  // The reader leaves q on a separator after the number, or on the number's last character.
  return at(line, q) == ' ' || at(line, q) == ',' ? q : q + 1;
}

// A model term at p: the last term-direct parameter of its factor, 0 after an error. A "*" later on the
// line is moved one place on so that the term ends before it. Returns the position after the term.
i8b read_term(error_handler &eh, const communication &ct, std::string &line, i8b p, const vcc_model_view &model,
              i8b &parameter) {
  parameter = 0;
  if (model.tables == nullptr) {
    eh.eht_add({.message = "model terms in variance parameter constraint lines need the model's factor table",
                .etype = ehs_internal});
    return p;
  }
  // The caller's line itself is changed, so positions after the star shift by one. The suffix loop
  // skips the added blank and still finds the "*".
  if (const std::size_t star = line.find('*', static_cast<std::size_t>(p - 1)); star != std::string::npos)
    line.insert(star, 1, ' ');
  // A copy: the lookup may add "units" or trait entries, which the model must not gain here.
  model_tables tables = *model.tables;
  i8b code = 0, failure = 0, traits = model.trait_count;
  wp real = 0.0;
  ox_pickds(eh, ct, line, code, p, pickds_lookup, tables, real, traits, false, nullptr, failure);
  if (eh.terminate)
    return p;
  if (failure != 0 || code == 0) {
    eh.eht_add({.message = "a variance parameter constraint line holds an item that is not a model term: " +
                           std::string(rtrim_view(line)),
                .etype = ehs_error,
                .ecode = ehc_invalid_input,
                .terminate = true});
    return p;
  }
  code = std::abs(code);
  // Searching downwards gives the highest-numbered parameter when a code occurs more than once
  // among the terms.
  for (i8b q = std::min<i8b>(model.NT, static_cast<i8b>(model.term_codes.size())); q >= 1; --q)
    if (model.term_codes[static_cast<std::size_t>(q - 1)] == code) {
      parameter = q;
      return p + 1;
    }
  const std::string name = code <= tables.FACTOR.size() ? std::string(rtrim_view(tables.FACTOR(code))) : "";
  eh.eht_add({.message = "constraint term " + name + " is not in the model",
              .etype = ehs_error,
              .ecode = ehc_invalid_input,
              .terminate = true});
  return p;
}

// Moves the magnitude of a number by the offset whatever its sign: with offset 2, 5 becomes 7 and
// -5 becomes -7. Only a negative offset can fail the range tests: with -3, 5 becomes 2 and passes,
// while 4 becomes 1 and is reported.
void apply_offset(error_handler &eh, i8b offset, i8b &number) {
  if (offset == 0)
    return;
  if (number > 0) {
    number += offset;
    if (number < 2)
      eh.eht_add({.message = "VCC OFFSET too large!", .etype = ehs_error, .ecode = ehc_invalid_input});
  } else {
    number -= offset;
    if (number > 0)
      eh.eht_add({.message = "VCC OFFSET too large!", .etype = ehs_error, .ecode = ehc_invalid_input});
  }
}

// Lists the items as they stand before a pass. The first pass therefore shows a minus sign on the
// number, later passes show it on the coefficient. A number outside 1 to N is listed with value 0
// here, since the range check comes afterwards.
void write_pass_listing(const std::vector<vcc_item> &items, i8b N, const farray1<wp> &values) {
  std::vector<fmt_item> record;
  record.reserve(items.size() * 3);
  for (const vcc_item &it : items) {
    const i8b p = std::abs(it.P);
    record.emplace_back(it.P);
    record.emplace_back(it.C);
    record.emplace_back(p >= 1 && p <= N ? values(p) : 0.0);
  }
  const std::string text =
      format_text("(' Parameter Constraint: ', 3(I4, 2F10.4))", std::span<const fmt_item>(record));
  // The format holds three items per record, so longer lists give text with several lines, and
  // each is written separately.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    io_write_line(residual_file_unit, std::string_view(text).substr(start, end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
}

} // namespace

// Sets status to 1 only when the line holds more than N items, and in that case no link is made.
// Other failures are reported through eh with status left at 0. The offset read from the line is
// handed back to the caller. An error during linking leaves the links already made in place.
void aivcc(error_handler &eh, const communication &ct, std::string &line, i8b N, i8b &offset,
           const farray2<i8b> &STRUC, i8b NSTRUC, farray1<i8b> &LINK, farray1<wp> &RATIO,
           const vcc_model_view &model, farray1<wp> &values, i8b &status) {
  eht_scope scope(eh, "AIVCC");
  status = 0;
  offset = 0;
  // The arrays are indexed directly from 1 to N below, so their bounds must cover that whole
  // range.
  const auto holds = [N](const auto &a) {
    return N <= 0 || (a.allocated() && a.lbound() <= 1 && a.ubound() >= N);
  };
  if (!holds(LINK) || !holds(RATIO) || !holds(values)) {
    eh.eht_add({.message = "the link vectors or the variance parameters hold fewer than " +
                           std::to_string(N) + " elements",
                .etype = ehs_internal});
    return;
  }
  std::vector<vcc_item> items;
  std::vector<wp> V;
  if (!alloc_guarded(eh, N, N, sizeof(wp) + sizeof(vcc_item), [&] {
        items.reserve(static_cast<std::size_t>(std::max<i8b>(N, 0)));
        V.assign(static_cast<std::size_t>(std::max<i8b>(N, 0)), 0.0);
      }))
    return;

  // Qualifiers.
  i8b pos = at(line, 1) == '+' ? 2 : 1;
  // The block length is at least 1, so an item without a range still gets one linking pass.
  const i8b D = std::max<i8b>(1, ox_option(eh, line, "!DO!BL", 3, 1));
  if (eh.terminate)
    return;
  if (line.find("!OF", static_cast<std::size_t>(pos - 1)) != std::string::npos) {
    offset = ox_option(eh, line, "!OF!of", 3, 0);
    if (eh.terminate)
      return;
    eh.eht_add({.message = "VCC parameter numbers adjusted " + std::to_string(offset) + " positions",
                .etype = ehs_notice});
  }
  if (eh.terminate)
    return;

  // Items.
  const auto fail = [&] { l_add_additional_error_information(eh, N, STRUC, NSTRUC, model, values); };
  for (;;) {
    while (at(line, pos) == ' ' || at(line, pos) == '+' || at(line, pos) == ',') {
      // Positions past the end read as blanks, so without this test the skipping would not stop at
      // the end of the line.
      if (inintr_detail::rest_is_blank(line, pos))
        break;
      ++pos;
    }
    if (inintr_detail::rest_is_blank(line, pos))
      break;
    const bool negative = at(line, pos) == '-';
    if (negative)
      ++pos;
    if (static_cast<i8b>(items.size()) >= N) {
      status = 1;
      return;
    }
    vcc_item it;
    wp real = 0.0;
    if (!is_ascii_digit(at(line, pos))) {
      pos = read_term(eh, ct, line, pos, model, it.P);
      if (eh.terminate || it.P == 0) {
        fail();
        return;
      }
    } else {
      pos = read_number(eh, line, pos, it.P, real);
      if (eh.terminate)
        return;
      apply_offset(eh, offset, it.P);
    }
    it.P = std::abs(it.P) * (negative ? -1 : 1);
    // A block length of 3 on parameter 5 gives the end 7. A ":" suffix read below replaces this
    // end.
    it.E = std::abs(it.P) + D - 1;
    it.C = 1.0;
    // Suffixes may come in either order, and a repeated one overrides the earlier. "5:7*2" gives
    // the range 5 to 7 with coefficient 2.
    for (;;) { // suffixes
      while (at(line, pos) == ' ' && !inintr_detail::rest_is_blank(line, pos))
        ++pos;
      const char c = at(line, pos);
      if (c != ':' && c != '*')
        break;
      i8b integer = 0;
      pos = read_number(eh, line, pos + 1, integer, real);
      if (eh.terminate)
        return;
      if (c == ':') {
        // A range end is a parameter number and shifts with the offset; a coefficient does not.
        apply_offset(eh, offset, integer);
        it.E = integer;
      } else {
        it.C = real;
      }
    }
    items.push_back(it);
  }
  if (items.empty())
    return;

  // Linking, one pass per block of parameters of the first item's range.
  for (;;) {
    // Coefficients from the previous pass must go, or its parameters would be linked again.
    std::fill(V.begin(), V.end(), 0.0);
    if (ct.output_to_file)
      write_pass_listing(items, N, values);
    // Taken before the items are stepped. With items 5 and 8 and a block length of 3, the passes
    // link 5 with 8, 6 with 9 and 7 with 10.
    const i8b S = std::abs(items.front().P), L = items.front().E;
    for (vcc_item &it : items) {
      if (it.P < 0) {
        it.P = -it.P;
        it.C = -it.C;
      }
      // Checked on each pass, because stepping can carry a later item beyond N even when its
      // starting number was valid.
      if (it.P == 0 || it.P > N) {
        eh.eht_add({.message = std::to_string(it.P) +
                               " is invalid as the number of a variance parameter to be constrained",
                    .etype = ehs_error,
                    .ecode = ehc_invalid_input,
                    .terminate = true});
        fail();
        return;
      }
      // If two items name the same parameter in a pass, the later coefficient replaces the earlier
      // one.
      V[static_cast<std::size_t>(it.P - 1)] = it.C;
      if (S < L)
        ++it.P;
    }
    i8b A = 0;
    for (i8b p = 1; p <= N; ++p) {
      const wp v = V[static_cast<std::size_t>(p - 1)];
      if (v == 0.0)
        continue;
      // Catches links the caller passed in as well as those from earlier passes. Items 5 and 7
      // with a block length of 3 fail on the third pass, since 7 was linked to 5 on the first.
      if (LINK(p) != 0) {
        eh.eht_add({.message = "in Variance Parameter Constraint for parameter " + std::to_string(p) + " [" +
                               f_edit("F10.4", values(p)) + "] and coefficient " + f_edit("F10.4", v) +
                               ", it is already linked to parameter " + std::to_string(LINK(p)) +
                               " with coefficient" + f_edit("F10.4", RATIO(p)),
                    .etype = ehs_error,
                    .ecode = ehc_invalid_input,
                    .terminate = true});
        fail();
        return;
      }
      if (undefined(values(p))) {
        eh.eht_add(
            {.message = "in Variance Parameter Constraint, parameter " + std::to_string(p) + " is undefined",
             .etype = ehs_error,
             .ecode = ehc_invalid_input,
             .terminate = true});
        fail();
        return;
      }
      // The base is the lowest-numbered parameter with a nonzero coefficient, not the first one
      // written. It is linked to itself with ratio 1 and keeps its value.
      if (A == 0) {
        A = p;
        LINK(A) = A;
        RATIO(A) = 1.0;
      } else {
        // For "4*2 -6" the coefficients are 2 and -1, so parameter 6 gets ratio -0.5 and its value
        // becomes -0.5 times that of parameter 4.
        RATIO(p) = v / V[static_cast<std::size_t>(A - 1)];
        values(p) = RATIO(p) * values(A);
        LINK(p) = A;
      }
    }
    // S still holds the number this pass started from, so the pass at the range end is the last. A
    // range end below the start also gives a single pass.
    if (!(S < L))
      break;
  }
}

} // namespace ondrel
