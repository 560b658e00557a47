// The genomic relationship matrix of a marker set, G = sum over markers k of w(k) z_k z_k' (plus a
// small diagonal offset), z_k the marker's centred values (0 where its code is missing), formed with
// level-3 BLAS and inverted into a dense known-matrix entry; its report lines and the saved inverse.
#pragma once

#include "foundation/kinds.hpp"

#include <array>
#include <string>
#include <vector>

namespace ondrel {

struct error_handler;
struct ainv_mtx;
struct marker_data;

// Where the report lines and the saved inverse go.
struct gblupgiv_files {
  bool output_to_file = false; // the host's output-to-file flag: report lines only with it
  i4b res_unit = 11;           // the job's residual-statistics report
  std::string folder;          // the job's output folder for "GRR.giv"/"GRR.dgiv"; empty: working directory
  std::string marker_file;     // the marker file's name, for the refusal of an empty marker set
};

// Raw codes of genotypes 1..20 (first index) for markers 1..20; 0 where not filled.
using gblup_code_sample = std::array<std::array<i8b, 20>, 20>;

// decode_panel: the markers `ks` into the columns of Z (n x ks.size(), leading dimension n): the centred
// value (the code times the code step in single precision, less the centre), 0 for a missing code;
// multiplied by scale[s] when `scale` is not empty. Threads: the genotypes are split (OpenMP).
void decode_panel(const marker_data &md, const std::vector<i8b> &ks, const std::vector<wp> &scale, wp *Z,
                  i8b n);

// l_gblupgivsnode
//   in      md      the marker set: codes or single-precision values, weights (marker_work_2), centres
//                   (marker_work_3), fbboffset
//   out     entry   recreated dense (code 9) of order n = md.ids, the packed lower triangle of G by rows
//                   (it keeps its name); markers of weight exactly 0 are skipped, a NaN weight counts
//   out     sample  the code sample (packed storage only)
//   in      panel   markers decoded together (0: from n and a memory budget; any width gives the same sum)
// Workspace: panels of decoded markers (n x P doubles, P at most 4096; twice that when a panel holds a
// negative or NaN weight) and the triangle itself, laid out during the sums as row tiles that are
// packed in place at the end (so the values array may be up to n x 2048 values longer than n(n+1)/2).
// Threads: the decoding, the BLAS products and the packing; the team is released at the end rather
// than left waiting. Failure: allocation (-999 with m x 50), entry empty.
void l_gblupgivsnode(error_handler &eh, const marker_data &md, ainv_mtx &entry, gblup_code_sample &sample,
                     i8b panel = 0);

// gblupgiv: clears and re-forms the entry from the marker set as it stands, writes the report lines,
// inverts G in place (Cholesky inverse with allowance 0, else the singular-tolerant elimination, whose
// singular-row count is kept in md.singular_rows) and saves the inverse when md.save asks for it. The
// marker set is changed only in md.singular_rows. A marker set without genotypes or markers is refused
// (error naming files.marker_file) and the entry is left alone. Failures are messages in `eh`.
void gblupgiv(error_handler &eh, ainv_mtx &entry, marker_data &md, bool print_detail,
              const gblupgiv_files &files);

// l_savegrminverse: the packed inverse of order n into "GRR.dgiv" (mode >= 2: n framed records of
// doubles, row i holding columns 1..i) or "GRR.giv" (F12.6, ten to a line, each row on new lines; a
// value too wide for its field is written whole after one blank) in `folder`.
void l_savegrminverse(error_handler &eh, i8b n, const double *packed, i8b mode, const std::string &folder);

} // namespace ondrel
