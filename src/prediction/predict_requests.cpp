/*
 * Reads the predict statements of a job into one NPTABL column and one FREC block per statement,
 * with value lists in PVALS and IVALS. new_k7vprs clears the arrays, lets read_statements find the
 * base factors and go through the statements, and closes the arrays at the end. Within a statement
 * the options come first, then the classify list, then the other lists in their given order, and
 * last the factor order and the size checks, since each step uses what earlier ones wrote. The
 * fill pointers, the associate word and the associate row of NPTABL column 1 carry over from
 * statement to statement. An error that sets eh.terminate ends the reading, while a statement that
 * is merely skipped is marked in its column and the next one is read.
 */
#include "prediction/predict_requests.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "model_description/reader/glm_family_link.hpp"
#include "model_description/reader/model_tables.hpp"
#include "prediction/predict_classify.hpp"
#include "prediction/predict_lists.hpp"
#include "prediction/prediction_request_arrays.hpp"

#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>

namespace ondrel {

void close_prediction_request_arrays(error_handler &eh, prediction_request_arrays &p) {
  try {
    // Arrays that are already allocated are left as they are, so this step can follow a complete
    // reading as well as one that broke off early.
    if (!p.NPTABL.allocated())
      p.NPTABL.allocate(1, 0, 1, 0);
    if (!p.FREC.allocated())
      p.FREC.allocate(1, 0, 1, 0);
    // A fill pointer beyond 1 promises values that an unallocated array cannot hold (the array is
    // named as its pointer without the leading L).
    const auto close_list = [&eh](auto &values, i8b &fill, const char *what) {
      if (values.allocated())
        return;
      // A fill pointer of 1 is the starting value set by read_statements and means that nothing
      // was stored, so it passes without a message and becomes 0.
      if (fill > 1)
        eh.eht_add({.message = std::string("expected ") + what + " to be zero as " + (what + 1) +
                               " is not allocated, " + what + " = " + to_string_integer_i8b(fill),
                    .etype = ehs_internal});
      values.allocate(1, 0);
      fill = 0;
    };
    close_list(p.PVALS, p.LPVALS, "LPVALS");
    close_list(p.IVALS, p.LIVALS, "LIVALS");
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 0}); // empty arrays: only the bookkeeping can fail
  }
}

namespace {

inline constexpr i8b table_size_warned = 5000;
// This limit and the next are also written out as digits in the messages of within_limits, so a
// changed value needs its text changed too.
inline constexpr i8b table_size_refused = 100000;
inline constexpr i8b predictions_in_all = 50000;
inline constexpr i8b link_power_back_transformation = 11;

// The options of one statement into its NPTABL column; the cross-association value and the scale flag
// go to the list readers.
void process_predict_options(error_handler &eh, const predict_statement &statement, i8b *col,
                             i8b &cross_association, bool &scale) {
  eht_scope scope(eh, "PROCESS_PREDICT_OPTIONS");
  const auto report = [&](const predict_option &m, i8b kind, i8b etype, bool terminate,
                          std::optional<i4b> id = {}, std::optional<std::string_view> value = {}) {
    report_json_error(eh, {.value = value,
                           .key = m.key,
                           .path = "options",
                           .kind = kind,
                           .etype = etype,
                           .terminate = terminate,
                           .id = id});
  };
  // The value read ("NoValueSupplied" gave the key's default when the statement was read).
  const auto integer = [&](const predict_option &m, i8b &into) {
    // What was noted when the option was read is reported first. If no integer is present, the
    // target keeps its earlier value.
    say(eh, m.said);
    if (m.integer)
      into = *m.integer;
  };
  for (const predict_option &m : statement.options) {
    const std::string_view key = m.key;
    if (key == "crossass") {
      integer(m, cross_association);
    } else if (key == "dec") {
      // Row numbers count from 1 while col is a plain pointer to the first row, hence the - 1 at
      // each use.
      integer(m, col[nptabl_dec - 1]);
    } else if (key == "turningpoints") {
      integer(m, col[nptabl_turning_points - 1]);
    } else if (key == "est" || key == "nonest" || key == "aliased" || key == "print") {
      // These four keys share one row: est gives 1, nonest -1, and aliased or print -2. A key set
      // to false is passed over and does not take the row. With est and then print both true, the
      // row stays 1 and print is reported as ignored.
      if (!m.is_true)
        continue;
      i8b &row = col[nptabl_estimability - 1];
      if (row != 0)
        report(m, json_error_value_ignored, ehs_warning, false, 1); // the first true one wins
      else
        row = key == "est" ? 1 : key == "nonest" ? -1 : -2;
    } else if (key == "fitmargin" || key == "debug") {
      if (m.is_true)
        col[(key == "fitmargin" ? nptabl_fit_margin : nptabl_debug) - 1] = 1;
    } else if (key == "inrandom" || key == "exrandom") {
      // Both keys write the same row, so if both are true the later one stands.
      if (m.is_true)
        col[nptabl_random - 1] = key == "inrandom" ? 1 : -1;
    } else if (key == "vpv" || key == "sed" || key == "twostageweights" || key == "tdiff") {
      // Each key sets its own bit, so they combine in any order: vpv and sed give 3, vpv and tdiff
      // give 9.
      if (m.is_true)
        col[nptabl_print_selection - 1] |= key == "vpv"               ? 1
                                           : key == "sed"             ? 2
                                           : key == "twostageweights" ? 4
                                                                      : 8;
    } else if (key == "link") {
      say(eh, m.said);
      if (eh.terminate)
        return;
      const std::string &name = m.text;
      const i8b code = link_function_name_to_id(name);
      if (code == glm_link_unknown) {
        report(m, json_error_invalid_value, ehs_error, true, {}, name);
        return;
      }
      // This replaces the link that initialise_nptabl set from the default, and read_statement may
      // replace it once more for a power-transformed response.
      col[nptabl_link - 1] = code;
    } else if (key == "scalemmap") {
      scale = m.is_true;
    } else if (key == "plot") {
      // A plot request gives a notice and reading goes on, whereas an unknown key ends it.
      report(m, ehc_not_implemented, ehs_notice, false);
    } else {
      report(m, json_error_unknown_key, ehs_error, true, 4);
      return;
    }
  }
}

// The classify factor without data column moves to the last classify position.
void classify_order(farray2<i8b> &FREC, i8b off, const classify_result &c) {
  // Nothing moves when there is no such factor (first = 0) or when it already stands last.
  if (c.first < 1 || c.first >= c.last)
    return;
  // The entries behind it shift down by one place. With first = 1, last = 3 and entries 4, 2, 5,
  // the result is 2, 5, 4.
  const i8b moved = FREC(8, off + c.first);
  for (i8b k = c.first; k < c.last; ++k)
    FREC(8, off + k) = FREC(8, off + k + 1);
  FREC(8, off + c.last) = moved;
}

// The base factors the classify list left unplaced take the order positions no factor holds yet.
void order_remaining_factors(farray2<i8b> &FREC, i8b off, i8b NBASE) {
  // Searches the whole block, including positions given out earlier in the loop below, so no
  // position is handed out twice.
  const auto held = [&](i8b value) {
    for (i8b j = 1; j <= NBASE; ++j)
      if (FREC(8, off + j) == value)
        return true;
    return false;
  };
  for (i8b k = 1; k <= NBASE; ++k) {
    if (FREC(8, off + k) != 0)
      continue;
    // A factor takes its own slot number if that is free, else the lowest free one. Row 8 holding
    // 2, 0, 0 becomes 2, 1, 3. The inner search ends at NBASE or before, because the entry being
    // filled is itself still 0 and so leaves one number free.
    i8b value = k;
    if (held(k))
      for (value = 1; held(value); ++value) {
      }
    FREC(8, off + k) = value;
  }
}

// The number of cells of the statement's table; parallel factors count once. Saturates rather than
// overflows, so that a huge request is refused by the size limits instead of wrapping.
i8b table_size(error_handler &eh, const prediction_request_arrays &p, const model_tables &mt, i8b off) {
  constexpr i8b cap = std::numeric_limits<i8b>::max() / 2;
  i8b size = 1, parallel = 0;
  for (i8b k = 1; k <= p.NBASE; ++k) {
    const i8b c = off + k;
    i8b n = p.FREC(3, c);
    // Row 1 is cleared at the start of a statement and the present reader does not set it, so a
    // factor that only a present list gave values to does not enlarge the table.
    if (p.FREC(1, c) == 0 || n == 0)
      continue;
    const i8b entry = p.FREC(1, k);
    const i8b columns = entry >= 1 && entry <= mt.NFACT ? mt.NLEV(entry) : 0;
    // For an entry several data columns wide the values are counted over all columns. Six values
    // on three columns make two rows of the table.
    if (p.FREC(2, k) > 0 && columns >= 2)
      n /= columns;
    const i8b before = size;
    // The division tests the product before it is formed. Once size has reached the cap, a further
    // factor of two or more leaves it there.
    size = n != 0 && std::abs(size) > cap / std::abs(n) ? cap : size * n;
    if (p.FREC(7, c) == 0)
      continue;
    // The first parallel factor counts and sets the length, and later ones put size back to what
    // it was before them. A factor of 3 with two parallel factors of 4 gives 12 cells, not 48. A
    // different length brings a notice and does not change the size.
    if (parallel != 0)
      size = before;
    else
      parallel = n;
    if (n != parallel)
      eh.eht_add({.message = "predict levels for " + std::string(rtrim_view(mt.FACTOR(entry))) + " with " +
                             to_string_integer_i8b(n) +
                             " values differs in length from other terms in parallel statements (" +
                             to_string_integer_i8b(parallel) + ")",
                  .etype = ehs_notice,
                  .ecode = ehc_invalid_syntax,
                  .terminate = false,
                  .location = 1});
  }
  return size;
}

// The size limits of statement s; false when the statement is skipped.
bool within_limits(error_handler &eh, prediction_request_arrays &p, i8b s) {
  const i8b size = p.NPTABL(nptabl_table_size, s);
  if (size < 1 || size > table_size_warned) {
    eh.eht_add({.message = "The predict table is of size " + to_string_integer_i8b(size) +
                           " which appears excessively large.",
                .etype = ehs_warning,
                .terminate = false,
                .location = 1});
    eh.eht_add({.message =
                    "If correct, it may take a long time, you could try to predict sections of the table in "
                    "separate runs",
                .etype = ehs_continuation});
    // A table of 20000 cells is warned about and kept without the check of the total below, while
    // one of 100001 is refused.
    if (size <= table_size_refused)
      return true;
    eh.eht_add({.message = "This predict is being ignored since it requests more than 100000 values",
                .etype = ehs_continuation});
    return false;
  }
  // The total covers this statement and those before it, so whether a statement fits depends on
  // its place in the job.
  i8b sum = 0;
  for (i8b j = 1; j <= s; ++j)
    sum += p.NPTABL(nptabl_table_size, j);
  if (sum <= predictions_in_all)
    return true;
  eh.eht_add({.message = "Number of predictions is > 50000 so skipping one or more prediction statements",
              .etype = ehs_warning,
              .terminate = false,
              .unique = true,
              .location = 1});
  return false;
}

// The value next also covers a skipped statement, while stop ends the reading of all statements.
enum class statement_end { next, stop };

// `associate_word` is the job-wide associate word, kept between statements.
statement_end read_statement(error_handler &eh, const predict_statement &statement, i8b s,
                             const predict_request_inputs &in, const predict_model_view &v,
                             prediction_request_arrays &p, i8b &associate_word) {
  i8b *col = p.NPTABL.column(s);
  initialise_nptabl(col, in.default_link);
  const i8b off = s * p.NBASE;
  // Later steps read zero as not set: row 4 in the checks for a repeated factor, row 2 in the
  // search for values already held, row 1 in table_size.
  for (i8b k = 1; k <= p.NBASE; ++k)
    for (i8b row = 1; row <= 7; ++row)
      p.FREC(row, off + k) = 0;
  // These start afresh with each statement, unlike associate_word, which the caller keeps.
  i8b cross_association = 0, present_count = 0;
  bool scale = false;
  classify_result classified;

  // The options go first because the classify reader needs the scale flag and the associate reader
  // the cross-association value.
  process_predict_options(eh, statement, col, cross_association, scale);
  if (eh.terminate)
    return statement_end::stop;
  if (in.classify)
    in.classify(eh, statement, s, scale, v, p, classified);
  else
    process_predict_classify(eh, statement, s, scale, v, p, classified);
  if (eh.terminate)
    return statement_end::stop;

  // The order matters here: prwts reads the codes a present list wrote, and the present and
  // average readers refuse a factor that is already placed. A list with a key not named below is
  // passed over without a message.
  for (const predict_list &m : statement.lists) {
    const std::string_view name = m.key;
    if (name == "associate") {
      process_predict_associate(eh, m, s, associate_word, cross_association, v, p);
    } else if (name == "average") {
      process_predict_average(eh, m, s, v, p);
    } else if (name == "present") {
      process_predict_present(eh, m, present_count, s, v, p);
    } else if (name == "prwts") {
      process_predict_prwts(eh, m, s, p);
    } else if (name == "parallel") {
      process_predict_parallel(eh, m, v, col, p.FREC, off, p.NBASE);
    } else if (name == "ignore" || name == "onlyuse" || name == "except" || name == "use") {
      // A later list would replace the earlier one's block: the earlier terms would be lost unsaid.
      if (col[nptabl_term_selection - 1] != 0 && !(name == "onlyuse" && statement.has_except)) {
        // The one combination let through is an onlyuse list in a statement that has except.
        eh.eht_add({.message = "predict statement " + to_string_integer_i8b(s) +
                               " has more than one of ignore, onlyuse, except and use; name its terms in one "
                               "list",
                    .ecode = ehc_invalid_syntax,
                    .terminate = true});
        return statement_end::stop;
      }
      bool skip = false;
      process_predict_iueo(eh, statement, m, name, col[nptabl_term_selection - 1], v, p.LIVALS, p.IVALS,
                           skip);
      if (!eh.terminate && skip) {
        skip_this_predict(col);
        return statement_end::next;
      }
    }
    if (eh.terminate)
      return statement_end::stop;
  }

  // The outer factor of the job-wide associate list is the first member of its area; a statement may
  // not average it over the data present as well.
  if (const i8b area = p.NPTABL(nptabl_associate, 1);
      area > 0 && present_count > 0 && area + 1 <= p.IVALS.ubound()) {
    // The member is a base slot, so it indexes block s directly. A negative row 4 is a present
    // code, while a positive one is a weight position from an average list and is allowed. The
    // check also applies to statements without an associate list of their own.
    const i8b outer = p.IVALS(area + 1);
    if (outer >= 1 && outer <= p.NBASE && p.FREC(4, off + outer) < 0) {
      eh.eht_add({.message = "the associate qualifier outer factor " +
                             std::string(rtrim_view(v.mt->FACTOR(p.FREC(1, outer)))) +
                             " may not also be specified in present",
                  .etype = ehs_warning,
                  .ecode = ehc_invalid_syntax,
                  .terminate = false,
                  .location = 1});
      skip_this_predict(col);
      return statement_end::next;
    }
  }

  // The classify order is settled before the unplaced factors take the free positions. The size
  // comes after all lists have been read, since it rests on the counts they left in row 3.
  classify_order(p.FREC, off, classified);
  order_remaining_factors(p.FREC, off, p.NBASE);
  col[nptabl_table_size - 1] = table_size(eh, p, *v.mt, off);
  // The limits are left out when the job has an associate list or this statement has a present
  // list. The size is stored in either case and enters the total of later statements.
  if (p.NPTABL(nptabl_associate, 1) == 0 && present_count == 0 && !within_limits(eh, p, s)) {
    skip_this_predict(col);
    return statement_end::next;
  }
  // A power-transformed response overrides both the default link and one chosen by the link
  // option.
  if (in.power_value != missing_value)
    col[nptabl_link - 1] = link_power_back_transformation;
  return statement_end::next;
}

void read_statements(error_handler &eh, const predict_item &item, const predict_request_inputs &in,
                     prediction_request_arrays &p) {
  if (item.kind == predict_item::form::none)
    return;
  if (item.kind == predict_item::form::not_an_array) {
    report_json_error(eh, {.message = "expected predict node to be an array of objects",
                           .key = "predict",
                           .kind = json_error_general,
                           .etype = ehs_error,
                           .terminate = true});
    return;
  }
  p.NPRED = static_cast<i8b>(item.statements.size());
  try {
    p.NPTABL.allocate(1, nptabl_rows, 1, p.NPRED);
  } catch (const std::bad_alloc &) {
    // Dropping the array here lets close_prediction_request_arrays put an empty one in its place.
    p.NPTABL.deallocate();
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = p.NPRED});
    return;
  }
  // Without model tables (no model read) there are no base factors.
  static const model_tables no_model{};
  predict_model_view v = in.model;
  if (v.mt == nullptr)
    v.mt = &no_model;
  find_base_factors(eh, v, p.NPRED, p.FREC, p.IVALS, p.NBASE);
  if (eh.terminate)
    return;
  // PVALS counts from 1, so LPVALS = 1 points at its first free slot.
  p.LIVALS = 1;
  p.LPVALS = 1;
  // The number is raised before each call, so the first statement is s = 1 and writes FREC block
  // 1, leaving block 0 to the base records.
  i8b s = 0, associate_word = 0;
  for (const predict_statement &statement : item.statements)
    if (read_statement(eh, statement, ++s, in, v, p, associate_word) == statement_end::stop)
      return;
}

} // namespace

void new_k7vprs(error_handler &eh, const predict_item &item, const predict_request_inputs &inputs,
                prediction_request_arrays &out) {
  out.reset();
  eht_scope scope(eh, "NEW_K7VPRS");
  // Errors come back through eh and a plain return, so the two steps below run whether or not the
  // reading was completed.
  read_statements(eh, item, inputs, out);
  if (!item.unread.empty())
    report_json_library_error(eh, item.unread);
  close_prediction_request_arrays(eh, out);
}

} // namespace ondrel
