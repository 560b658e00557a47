// The pedigree sort of fits: a pedigree file in any order (repeated lines, parents without a line of
// their own, genetic groups at its start) rewritten beside it as "<file>.SRT", every parent before its
// progeny, for the pedigree step to read in its place.
//
// The copy is written under a temporary name in the same folder and takes the ".SRT" name only when
// the sort succeeded: a failed sort leaves no new or changed ".SRT" file behind. A pedigree whose
// parentage runs in a cycle is an error naming an identity of the cycle.
#pragma once

#include "foundation/kinds.hpp"
#include "pedigree/pedigree_file_reader.hpp"

#include <string>
#include <string_view>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// The options of a sort, from the "pedigree_file" object. Of `read` the sort uses cskip, csv, repeat
// and upcase.
struct pedigree_sort_options {
  pedigree_read_options read;
  i8b skip = 0;   // header lines, copied as they are (trailing blanks removed)
  i8b groups = 0; // G: the first G new identities are genetic groups
};

// One pedigree line as the line reader leaves it: the line rewritten in place (comments already
// removed by the caller), its first three fields and the text after them, and whether to use it.
struct pedigree_sort_line {
  std::string line;
  std::string identity, sire, dam, rest; // each at most 256 characters
  i8b status = 0;                        // 0 use the line, 1 skip it
  bool blank_notice = false;             // the notices of the reader, given once per run
  bool comma_notice = false;
};

// aipsrt::l_readline: brings a free-format or CSV line (not blank) to blank-separated fields and
// splits off identity, sire, dam ("0" for an unknown parent, also written ".", "*" or "NA") and the
// rest of the line.
void l_readline(error_handler &eh, pedigree_sort_line &s, const pedigree_read_options &opt);

// aipsrt: sorts `file_name` into `sorted_name` (set to the file name plus ".SRT", or ".TRM" when
// trimming, once the file is open). `root` and `node` are the job root and its "pedigree_file"
// object, whose "trim" member asks for trimming (may be null). Failure is reported on `eh`, which is
// then terminating.
void aipsrt(error_handler &eh, json_core &json, const json_value *root, const json_value *node,
            std::string_view file_name, std::string &sorted_name, const pedigree_sort_options &opt);

} // namespace ondrel
