// The text files the pedigree step writes on request: relationship matrices as row, column, value
// lines and the identity listings of the A-inverse. Each file is written in large pieces through a
// unit of its own and closed at the end.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
struct ainv_mtxs;

// An integer right-aligned in `width` characters. One that does not fit is written whole after one
// blank rather than as asterisks, so that the file still reads back.
void put_integer_field(std::string &out, i8b v, int width);

// One output text file, created or overwritten. A file that cannot be opened or written is reported
// ("unable to open file " / "error writing to " + name, code 7, terminating) and ok() turns false;
// later writes are then ignored.
class listing_file {
public:
  listing_file(error_handler &eh, std::string path);
  ~listing_file();
  listing_file(const listing_file &) = delete;
  listing_file &operator=(const listing_file &) = delete;

  bool ok() const { return unit_ != 0; }
  // The text of the lines to come; ends with '\n' per line. flush() writes it out.
  std::string &text() { return buffer_; }
  // Writes the buffer when it has grown large (call after each line).
  void line_done() {
    if (buffer_.size() >= (1u << 20))
      flush();
  }
  void flush();
  // Writes what is left and closes the file; false after any failure.
  bool close();

private:
  error_handler &eh_;
  std::string path_;
  std::string buffer_;
  i4b unit_ = 0;
};

// `root` + "_" + letter + ".giv" (or ".div" when diagonal): a dense packed lower triangle of order n
// (row i = 1..n, column j = 1..i, value at i(i-1)/2 + j) written as one line per element that is
// non-zero or on the diagonal: row and column in 6 characters, the value as G16.8; or a diagonal of n
// values, one G15.8 per line.
void write_matrix_file(error_handler &eh, std::string_view root, char letter, const farray1<wp> &values,
                       i8b n, bool diagonal);

// What the A-inverse listing reads (see l_aipeda_write_diagonal_ainverse).
struct ainverse_listing_input {
  i8b listing = 0;                       // "giv" + 10 when "aif" is true
  bool xlinkr = false;                   // a sex-linked inverse was asked for
  i8b n = 0;                             // identities
  i8b groups = 0;                        // genetic groups (codes 1..groups)
  const farray1<wp> *F = nullptr;        // 1..n inbreeding
  const farray1<wp> *F_x = nullptr;      // 1..n sex-linked inbreeding (with xlinkr)
  i8b last_component = 2;                // the sex-linked inverse is this component when formed
  const farray2<i8b> *parents = nullptr; // rows 2 and 3: first and second parent codes of each identity
  i8b mode = 1;                          // identity mode: 1 integer identities, otherwise labels
  i8b nrows = 0;                         // passed to the label routine
  const farray1<i8b> *labels = nullptr;  // identity labels
  std::string root;                      // path and base name of the files
};

// The A-inverse listing files: ".aif" (identity, inbreeding, diagonal of the A-inverse, parent text)
// when the listing code is 10 or more; with form 1 (code mod 10) "_A.giv", the A-inverse as row,
// column, value lines under a header; with form 2 "_Q.giv" (the diagonal of the non-parents) and
// "_Parent.ped" (the parents' pedigree); "_B.giv" the sex-linked inverse with either form.
void l_aipeda_write_diagonal_ainverse(error_handler &eh, const ainverse_listing_input &in,
                                      const ainv_mtxs &store);

} // namespace ondrel
