/*
 * Turns a record that could not be read into a chain of messages and a verdict for the record
 * loop. The reporting function writes the main error line, then adds the first cause that fits: a
 * token with no proper end, a first record, an unknown pedigree identifier, or a factor whose
 * levels ran out. For the last cause in a text file it reads on to the end, so that the remaining
 * lines can scale the advice on declared levels. It closes with the values and the text around the
 * fault.
 */
#include "job/data/read_errors.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/string_utilities.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/data/job_data.hpp"
#include "matrices/data_store_type.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

// Falls back to the field's number when there is no name list or f lies outside it, so callers
// need not test either.
std::string field_name(const read_error_context &ctx, i8b f) {
  if (ctx.field_names != nullptr && f >= 1 && f <= ctx.field_names->size())
    return std::string(rtrim_view((*ctx.field_names)(f)));
  return "field " + to_string_integer_i8b(f);
}

// k counts from 1 and the span from 0. An empty or short span yields `absent`, so the context's
// optional tables may be left unset.
template <class T> T entry(std::span<const T> s, i8b k, T absent) {
  return k >= 1 && k <= static_cast<i8b>(s.size()) ? s[static_cast<std::size_t>(k - 1)] : absent;
}

void continuation(error_handler &eh, std::string_view text) {
  eh.eht_add({.message = text, .etype = ehs_continuation});
}

// The keyed factors as they stand when their levels ran out.
void list_factors(error_handler &eh, const read_error_context &ctx, float growth) {
  const farray2<i8b> &K = *ctx.FLLKEY;
  const auto n = [](i8b v, i4b w) { return to_string_integer_i8b(v, w); };
  for (i8b k = 1; k <= static_cast<i8b>(ctx.kinds.size()); ++k) {
    const i8b v = ctx.kinds[static_cast<std::size_t>(k - 1)];
    // Only positive slots number a keyed factor. The test comes before K is indexed by v, since
    // zero and negative codes have no column there.
    if (v <= 0 || v > K.ubound(2))
      continue;
    const std::string name = field_name(ctx, k);
    const i8b levels = K(2, v), declared = entry<i8b>(ctx.declared_levels, k, 0);
    if (K(5, v) == keyed_integer_factor) {
      const ragged_column *c = ctx.level_columns != nullptr && v <= ctx.level_columns->size()
                                   ? &(*ctx.level_columns)(v)
                                   : nullptr;
      const auto value = [&](i8b at) { return c != nullptr && at >= 1 && at <= c->rct_size() ? c->values(at) : 0; };
      continuation(eh, justify_string(name, 32) + n(levels, 10) + n(declared, 10) + n(value(1), 10) +
                           n(value(levels), 10));
    } else {
      const farray1<std::string> *L = ctx.FCTRLL;
      const auto label = [&](i8b at) -> std::string {
        return L != nullptr && L->allocated() && at >= L->lbound() && at <= L->ubound() ? (*L)(at) : std::string();
      };
      // The labels of factor v follow one another in the shared list after its offset: with offset
      // 20 and 5 levels they are entries 21 to 25. The last position is capped at the end of the
      // list.
      const i8b offset = K(1, v);
      const i8b last = L != nullptr && L->allocated() ? std::min(offset + levels, L->ubound()) : 0;
      continuation(eh, justify_string(name, 20) + n(levels, 8) + n(declared, 8) + " " +
                           justify_string(label(offset + 1), 16) + " " + justify_string(label(last), 16));
    }
    // A factor gets advice only when it has outgrown its declaration by more than 10. With 120
    // levels found, 100 declared and a growth of 1.5, the message suggests about 180.
    if (levels > declared + 10)
      continuation(eh, "the delared number of levels for " + name + " should be increased from " +
                           to_string_integer_i8b(declared) + " to about " +
                           to_string_integer_i8b(std::lround(static_cast<float>(levels) * growth)));
  }
}

} // namespace

i8b report_data_reading_errors_and_warnings(error_handler &eh, const read_error_context &ctx, i8b f, i8b c,
                                            read_error_counts &counts) {
  eht_scope scope(eh, "REPORT_DATA_READING_ERRORS_AND_WARNINGS");
  // A negative record limit makes a fault the quiet end of the data, so this return precedes the
  // first message.
  if (ctx.record_limit < 0)
    return read_error_end;
  const std::string_view line = ctx.line.substr(0, std::min<std::size_t>(ctx.line.size(), 4096));
  const std::size_t at = static_cast<std::size_t>(std::max<i8b>(c, 1) - 1);
  const std::string_view rest = at < line.size() ? rtrim_view(line.substr(at)) : std::string_view();
  const bool pedigree = entry<i2b>(ctx.kinds, f, 0) == slot_pedigree;
  const i8b R = ctx.records_read;
  // The failing record is not yet counted, hence R + 1. Only a pedigree fault with fewer than nine
  // accepted before it leaves the job running; the tenth terminates.
  eh.eht_add({.message = "error at field " + to_string_integer_i8b(f) + " [" + std::string(rest) + "] of record " +
                         to_string_integer_i8b(R + 1) + " [line " +
                         to_string_integer_i8b(ctx.lines_read - ctx.lines_at_start),
              .etype = ehs_error,
              .ecode = ehc_io_error,
              .terminate = !(pedigree && counts.accepted < read_errors_accepted_max)});
  const std::size_t blank = at < line.size() ? line.find(' ', at) : std::string_view::npos;
  const std::string name = field_name(ctx, f);
  if (blank == std::string_view::npos || blank - at <= 1) {
    continuation(eh, "maximum record length [4096 exceeded when reading " + name);
  } else if (R == 0) {
    continuation(eh, "since this is the first data record you may need to skip some header lines");
  } else if (pedigree) {
    continuation(eh, "this identifier label for " + name + " does not appear to be in the Pedigree file");
    // `before` is the count without this fault, so faults 1 to 9 return skip and a later one does
    // not.
    const i8b before = counts.accepted++;
    counts.pedigree_failures = 0;
    if (before < read_errors_accepted_max)
      return read_error_skip;
  } else {
    continuation(eh, "increase the number of levels declared for factor " + name + " and any other large factors");
    // This default stays when the rest of the data cannot be counted, as with host or binary data.
    float growth = 1.1f;
    if (ctx.from_file && ctx.file_kind == 0) {
      i8b remaining = 0;
      std::string next;
      // Counting the lines left uses up the file, so no further record can be read from this unit
      // afterwards.
      if (io_read_line(ctx.unit, next) == io_ok) {
        continuation(eh, "next data line beings: " + std::string(rtrim_view(std::string_view(next).substr(0, 60))));
        remaining = 1;
        while (io_read_line(ctx.unit, next) == io_ok)
          ++remaining;
      }
      continuation(eh, "data input was aborted after reading " + to_string_integer_i8b(R) + " records, " +
                           to_string_integer_i8b(remaining) + " lines remain in the data file");
      // R is at least 1 here because a first record took an earlier branch. With 400 records read
      // and 199 lines left, growth is 600 / 400 = 1.5.
      if (remaining != 0)
        growth = static_cast<float>(remaining + R + 1) / static_cast<float>(R);
    }
    if (ctx.FLLKEY != nullptr)
      list_factors(eh, ctx, growth);
  }
  // Shows the ten fields before the fault, for example 5 to 14 when f is 15. From f = 11 on, the
  // window starts at field 1 or later.
  if (ctx.NS <= 499 && f >= 11) {
    std::string values = "values read before read error:" + to_string_integer_i8b(f - 10) + " " +
                         to_string_integer_i8b(f - 1);
    for (i8b k = f - 10; k <= f - 1; ++k)
      values += " " + (k < static_cast<i8b>(ctx.row.size())
                           ? to_string_real_wp(ctx.row[static_cast<std::size_t>(k)], std::nullopt, true)
                           : std::string());
    continuation(eh, values);
  }
  if (c >= 2) {
    // The window runs from 40 columns before the fault to 30 after it, cut to the line: c = 50
    // gives offsets 9 to 79.
    const std::size_t from = static_cast<std::size_t>(std::max<i8b>(1, c - 40) - 1);
    const std::size_t to = static_cast<std::size_t>(c + 30);
    continuation(eh, "context of read error: " +
                         std::string(from < line.size() ? line.substr(from, std::min(to, line.size()) - from) : ""));
  }
  return read_error_keep;
}

} // namespace ondrel
