// The binary residual file of a fit: one unformatted record per data record with its data fields, its
// residuals and, for generalised models, its weights, for other programs to read. The job stem +
// ".srs" holds binary32 values, + ".drs" binary64; every record is framed by 4-byte little-endian
// byte counts; no header, no trailer.
#pragma once

#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct communication;

// Copies data record `record` (from 1) into fields(1..NDFLD); a failed read adds its message and
// terminates the handler. The record store's own row read, with its layout values bound in.
using binres_record_reader = std::function<void(error_handler &, i8b record, fspan1<wp> fields)>;

struct binres_inputs {
  i8b BINRES = 0;             // > 0 single precision (.srs), < 0 double precision (.drs); 0 writes nothing
  i8b NRECS = 0;              // data records to pass
  i8b NDFLD = 0;              // data fields per record
  i8b NRESCOL = 0;            // residuals per record
  fspan1<const wp> residuals; // first column of the residual array: NRESCOL per record, in record order
  fspan1<const wp> WTS;       // weights, NRESCOL per record, in record order (read only with weight fields)
  i8b RESPFLD = 0;            // data field of the response
  bool BRKEEPMISS = false;    // keep records whose response is missing
  i8b BRWEIGHTS = 0;          // 1 asks for the weight fields
  i8b FAMILY = 1, LINK = 1, FAMILY2 = 0, LINK2 = 0;
  i8b NHSECT = 0; // HGLM sections
  std::string_view stem;
  i8b STEMLEN = 0; // characters of the stem used
};

// Weight fields per record: NRESCOL for a weighted generalised model, else 0.
i8b binres_weight_fields(const binres_inputs &in);

// The file name: the stem's first STEMLEN characters (however many) and ".srs" or ".drs".
std::string binres_file_name(const binres_inputs &in);

// l_write_binres_file: writes the file; with ct.output_to_file, one summary line on the main report.
//   in:  ct, in, read_row
// A record whose response is missing is left out unless BRKEEPMISS, when its first residual is
// written as the missing value; the residual and weight positions advance either way.
// Errors: "unable to open file " / "unable to write file " + name (code 4, terminating); code -999
// with K for the record buffer; internal error for residual or weight arrays shorter than the counts
// or a response field outside the record; a read error of read_row closes the file and ends.
void l_write_binres_file(error_handler &eh, const communication &ct, const binres_inputs &in,
                         const binres_record_reader &read_row);

} // namespace ondrel
