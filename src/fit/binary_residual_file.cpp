/*
 * Writes the residuals of a fit to a binary file, one record at a time. l_write_binres_file first
 * settles the number of weight fields and has the counts checked against the arrays, so that
 * nothing is opened for inputs that do not fit. Each record is then put together in one binary64
 * buffer: data fields from the caller's reader, then residuals, then weights. write_values sends
 * that buffer out as it is or converted to binary32. Once the file is open, every way out of the
 * function closes the unit.
 */
#include "fit/binary_residual_file.hpp"

#include "fit/reports/iteration_trace.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// The report shows the file in a field of this width.
constexpr std::size_t report_text_width = 80;

// A length below 1 gives an empty stem, and a length beyond the stem gives the whole stem, since
// substr cuts the count to what is there.
std::string_view stem_part(const binres_inputs &in) {
  if (in.STEMLEN < 1)
    return {};
  return in.stem.substr(0, static_cast<std::size_t>(in.STEMLEN));
}

// The checks build on each other: the counts must be known not to be negative before they are
// multiplied, and the product must fit before it is compared with the array sizes.
bool inputs_fit(error_handler &eh, const binres_inputs &in, i8b nw) {
  auto internal = [&](const std::string &what) {
    eh.eht_add({.message = "binary residual file: " + what, .etype = ehs_internal});
    return false;
  };
  if (in.NDFLD < 0 || in.NRESCOL < 0)
    return internal("negative field counts");
  // A negative record count is taken as 0, which agrees with the writing loop: it then passes no
  // record.
  const i8b nrecs = std::max<i8b>(in.NRECS, 0);
  // Dividing the limit tests the product without forming it, as a signed overflow would be
  // undefined; NRESCOL > 0 also keeps the divisor from being 0.
  if (in.NRESCOL > 0 && nrecs > std::numeric_limits<i8b>::max() / in.NRESCOL)
    return internal("too many residuals");
  const i8b values = nrecs * in.NRESCOL;
  if (in.residuals.size() < values)
    return internal("the residual array holds " + std::to_string(in.residuals.size()) + " values, " +
                    std::to_string(values) + " are needed");
  // Weight fields, when there are any, number NRESCOL per record, so the residuals' count applies
  // to the weights too.
  if (nw > 0 && in.WTS.size() < values)
    return internal("the weight array holds " + std::to_string(in.WTS.size()) + " values, " +
                    std::to_string(values) + " are needed");
  // The response field is looked at only for records with residuals, so without them its number is
  // not checked.
  if (in.NRESCOL > 0 && (in.RESPFLD < 1 || in.RESPFLD > in.NDFLD))
    return internal("the response field " + std::to_string(in.RESPFLD) + " is not one of the " +
                    std::to_string(in.NDFLD) + " data fields");
  return true;
}

// The record's K values as written: binary64 as they are, or each converted to binary32.
int write_values(i4b unit, const std::vector<wp> &buffer, std::vector<float> &single, bool double_precision) {
  if (double_precision)
    return io_write_record(unit, io_bytes(buffer.data(), static_cast<iwb>(buffer.size())));
  // single must already have the length of buffer; the caller gives both k elements.
  for (std::size_t i = 0; i < buffer.size(); ++i)
    single[i] = static_cast<float>(buffer[i]);
  return io_write_record(unit, io_bytes(single.data(), static_cast<iwb>(single.size())));
}

} // namespace

// A model counts as generalised when its family and link codes add up to 5 or more, or when it has
// an HGLM section. The default codes add up to 2 and give no weight fields; FAMILY 2 with LINK 3
// gives 5, and then BRWEIGHTS 1 with NRESCOL 2 gives 2 fields.
i8b binres_weight_fields(const binres_inputs &in) {
  const bool generalised = in.FAMILY + in.FAMILY2 + in.LINK + in.LINK2 >= 5 || in.NHSECT > 0;
  return in.BRWEIGHTS == 1 && generalised ? in.NRESCOL : 0;
}

std::string binres_file_name(const binres_inputs &in) {
  return std::string(stem_part(in)) + (in.BINRES > 0 ? ".srs" : ".drs");
}

void l_write_binres_file(error_handler &eh, const communication &ct, const binres_inputs &in,
                         const binres_record_reader &read_row) {
  eht_scope scope(eh, "L_WRITE_BINRES_FILE");
  if (in.BINRES == 0)
    return;
  const i8b nw = binres_weight_fields(in);
  if (!inputs_fit(eh, in, nw))
    return;
  const bool double_precision = in.BINRES < 0;
  // The name is made from the whole stem; only the report text keeps its field width.
  const std::string name = binres_file_name(in);
  std::string text = std::string(stem_part(in)) + (double_precision ? ".drs in double precision binary"
                                                                    : ".srs in single precision binary");
  if (text.size() > report_text_width)
    text.resize(report_text_width);
  // The cut may fall just after a blank, so trailing blanks are removed after it.
  text.resize(rtrim_view(text).size());

  i4b unit = -1;
  io_settings how;
  how.form = io_form::unformatted;
  if (io_open_new_unit(unit, name, how) != io_ok) {
    eh.eht_add({.message = "unable to open file " + name,
                .etype = ehs_error,
                .ecode = ehc_io_error,
                .terminate = true});
    return;
  }
  // With 5 data fields, 2 residuals and 2 weights, k is 9: the residuals are buffer elements 5 and
  // 6, the weights 7 and 8.
  const i8b k = in.NDFLD + in.NRESCOL + nw;
  std::vector<wp> buffer;
  std::vector<float> single;
  try {
    buffer.assign(static_cast<std::size_t>(k), 0.0);
    if (!double_precision)
      single.assign(static_cast<std::size_t>(k), 0.0f);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = k});
    io_close(unit);
    return;
  }

  const wp *residuals = in.residuals.data();
  const wp *weights = in.WTS.data();
  // The reader fills the front of the buffer through this view, so the data fields need no copy.
  fspan1<wp> fields(buffer.data(), 1, in.NDFLD);
  i8b q = 0; // residuals and weights taken so far
  for (i8b i = 1; i <= in.NRECS; ++i) {
    read_row(eh, i, fields);
    if (eh.terminate) {
      io_close(unit);
      return;
    }
    // The position moves on before a record can be left out, which keeps later records in step
    // with their residuals. With NRESCOL 2, record 3 has first 4 and takes elements 4 and 5,
    // whether or not record 2 was written.
    const i8b first = q;
    q += in.NRESCOL;
    if (in.NRESCOL >= 1) {
      const bool missing = is_missing_value(fields(in.RESPFLD));
      if (missing && !in.BRKEEPMISS)
        continue;
      for (i8b j = 0; j < in.NRESCOL; ++j)
        buffer[static_cast<std::size_t>(in.NDFLD + j)] = residuals[first + j];
      // Only the first residual is replaced; further residuals of the record keep their values.
      if (missing)
        buffer[static_cast<std::size_t>(in.NDFLD)] = missing_value;
    }
    for (i8b j = 0; j < nw; ++j)
      buffer[static_cast<std::size_t>(in.NDFLD + in.NRESCOL + j)] = weights[first + j];
    if (write_values(unit, buffer, single, double_precision) != io_ok) {
      // A full disk must not leave a file that looks complete.
      eh.eht_add({.message = "unable to write file " + name,
                  .etype = ehs_error,
                  .ecode = ehc_io_error,
                  .terminate = true});
      io_close(unit);
      return;
    }
  }
  // A failed close counts as a failed write, and it is tested before the summary line reports the
  // file as written.
  if (io_close(unit) != io_ok) {
    eh.eht_add({.message = "unable to write file " + name,
                .etype = ehs_error,
                .ecode = ehc_io_error,
                .terminate = true});
    return;
  }
  if (ct.output_to_file)
    io_write_line(unit_main_report,
                  format_text("(2X,I4,' data, ',I0,' residual and ',I0,' weight field(s) written to ',A)",
                              {in.NDFLD, in.NRESCOL, nw, text}));
}

} // namespace ondrel
