// The restart file (<job>.rsv) and the equation-order file (<job>.veo): the variance parameters of a
// fit and the order of its mixed-model equations kept between runs, so that the next run of the same
// model, or of an enriched one, starts from them. `aidcon_save` writes both; the reader is in
// restart_reader.hpp, the opener in restart_open.hpp.
//
// The restart file is text: a response line, a counts line, a comment block, the values eight to a
// line (for the human reader only), then the residual part ("RSTRUCTURE", per section a VARIANCE
// record and its STRUCTURE records) and the term part (per random term its label line and its
// STRUCTURE records, or one parameter). Every record is followed by one coded line per parameter it
// owns: "GN, Type, PSpace, value RP_GN RP_scale", readable item by item as free-format input.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/fspan.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct model_tables;

inline constexpr i4b restart_file_unit = 16;
inline constexpr i4b equation_order_unit = 17;
inline constexpr i8b restart_layout_version = 3;
inline constexpr i4b equation_order_version = 2023;
inline constexpr i8b equation_order_chunk = 1024;

// The model as both files describe it (views over the caller's tables).
struct restart_model {
  i8b NEQ = 0;                      // mixed-model equations
  i8b NT = 0;                       // model terms
  fspan1<const i8b> term_codes;     // (NT): > 10000 K/10000 structures from K%10000; 1..10000 one parameter
  fspan1<const i8b> label_index;    // (NT): the row of `labels` naming each term
  fspan1<const std::string> labels; // term and response names
  i8b response_label = 0;           // the row of `labels` naming the response
  i8b NSTRUC = 0;
  fspan2<i8b> STRUC; // rows 1 order, 2 parameters, 3 class, 4 first parameter; 8 set by the reader
  i8b NSECT = 0;
  fspan2<const i8b> RSECT;     // (3, NSECT): row 2 the section's scale parameter, row 3 its first structure
  i8b NSPAT = 0;               // structures per residual section
  fspan1<const i8b> order_key; // identifies, with the labels and STRUC, the model of a stored order
};

// The variance parameters (views; the reader changes them in place).
struct restart_parameters {
  i8b NGAMMA = 0;
  fspan1<wp> GAMMAS;
  fspan1<i8b> PTYPE;   // type codes 1..12 (V G R C P L u r p n d a)
  fspan1<i8b> PCON;    // constraint codes 1 P, 2 Z, 3 U, 4 F, 5 C, 6 S, 7 B, 8 H
  fspan1<i8b> RP_GN;   // the first parameter of a tied set; 0 none, negative a VCM block
  fspan1<wp> RP_scale; // size relative to that parameter
};

// The labels the files name things by: the terms 1..NT by their labels, then the response.
struct restart_labels {
  farray1<std::string> labels;
  farray1<i8b> index; // (NT): 1..NT
};

// The model of a fit as the files describe it, from the job's tables: the model's terms (mt.NFACTP),
// labelled by the names of their factors (blank for a term without one); the terms' variance links are
// their codes, their equation counts the order key. `own` holds the labels the result views.
restart_model restart_model_of(restart_labels &own, i8b NEQ, const model_tables &mt,
                               fspan1<const i8b> term_links, fspan1<const i8b> term_sizes,
                               std::string_view response, i8b NSTRUC, fspan2<i8b> STRUC, i8b NSECT,
                               fspan2<const i8b> RSECT, i8b NSPAT);

// aidcon_save: writes the restart file on `restart_file_unit` (which must be open; it is rewound and
// rewritten from its first line, and ends after the last line written) and, when `equation_order_unit`
// is open and `order_saved` is 0 or less, the equation-order file, which is then closed; `order_saved`
// becomes NEQ and a stale "EQNORD.BIN" of the working folder is removed.
//   in      write         false: nothing is done
//   in      m, par        the model and the parameters written
//   in      IORD          (2, NEQ) equation-order table: row 2 the equation at each position
//   in/out  order_saved   AIOPT(27)
// A failed write adds the warning (severity 3) "unable to write file " + the file's name and stops
// writing that file.
void aidcon_save(error_handler &eh, bool write, const restart_model &m, const restart_parameters &par,
                 fspan2<const i8b> IORD, i8b &order_saved);

// An integer right-aligned in `w` columns as Iw writes it; one that does not fit gets a blank of its own
// before its digits instead of Iw's asterisks, so that the line still reads item by item.
std::string right_aligned_int(i8b v, int w);

// One coded line of parameter `i` (no line end), as the reader takes it item by item.
std::string restart_coded_line(i8b i, const restart_parameters &par);

} // namespace ondrel
