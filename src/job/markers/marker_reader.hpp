// The state of one marker-file read, shared by the reader's entry, its data-line reader and its
// summaries.
#pragma once

#include "foundation/kinds.hpp"
#include "job/markers/getmarkers.hpp"
#include "model_description/directives/gtline_mod.hpp"

#include <array>
#include <string>
#include <vector>

namespace ondrel {

struct marker_data;

enum class marker_key_mode { none, numeric, text };

struct marker_reader {
  marker_reader(error_handler &e, const getmarkers_inputs &i, marker_data &m) : eh(e), in(i), md(m) {}
  error_handler &eh;
  const getmarkers_inputs &in;
  marker_data &md;
  gtline_data gd;
  i4b stream = -1;
  std::string file;          // the file name as given
  marker_key_mode key_mode = marker_key_mode::numeric;
  i8b genotype_factor = 0;   // > 0: its class names are the keys of the file
  i8b r = 0;                 // current record
  char sep = ' ';            // ',': commas separate the values (a key may hold blanks); ' ': blanks do
  bool packed = false;       // one digit per marker
  bool first_line = true;
  bool line_held = false; // the line read last is the next record's
  bool count_assumed = false; // 1000 markers until the first data line ends
  i8b missing = 0, extra = 0, first_missing_code = 0;
  std::vector<i8b> noticed; // values reported as treated as missing
  i8b min_code = 1000, max_code = -1000;
  wp min_value = 1.0e10, max_value = -1.0e10;
  wp min_mean = 200.0, max_mean = 0.0;
  wp range1 = 0.0, range2 = 2.0;
  i8b words = 0;             // words per genotype
  int word_shift = 0;        // log2 of the codes per word
  std::string key = std::string(16, ' ');
  std::array<i8b, 21> sample{};
  // Codes of the packed layout's characters: code, or -1 for a value stored as missing.
  std::array<i8b, 256> char_code{};

  i8b line_length() const { return gd.line_length; }
  char at(i8b p) const {
    return p >= 1 && p <= static_cast<i8b>(gd.line.size()) ? gd.line[static_cast<std::size_t>(p - 1)] : ' ';
  }
  // The next line or piece; false at the end of input or on termination.
  bool next_line();
  // The next piece of the current record; false when it has none (a line read then is held for the
  // data reader).
  bool next_piece();
};

// An integer as the reader's messages write it; a message of the given severity.
std::string itext(i8b v);
void note(error_handler &eh, const std::string &text, i8b severity = ehs_note);

// The separator of a label or data line: its first comma, else its first tab, else its first blank.
std::size_t first_separator(const std::string &line);

// Reads record `reader.r` into column `column` (words of one genotype); true when the input ended
// before the record began.
bool l_getmkrdata(marker_reader &reader, i8b *column);

// Means, replacement of missing values, 2p(1-p), centres and the sums; the histogram of the means.
void l_missmkrv(marker_reader &reader, std::array<i8b, 201> &histogram);

// Everything after the reading loop: notes, range checks, centring, degrees of freedom, prior scale,
// weights and the weights of a previous run.
void marker_summaries(marker_reader &reader);

} // namespace ondrel
