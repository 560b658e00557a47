// The identity tag table of the pedigree sort: every identity of a pedigree file by name, in order of
// first appearance, with its parents, its place on the parent list and the text after its dam field;
// the token reader of pedigree lines and the writer of one line of the sorted pedigree.
//
// Names are kept whole (a token is at most 256 characters), so every name is found again by the whole
// of it and written as it was read. Names are found through a hash table keyed by the whole name.
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct error_handler;
class json_core;
class json_value;

// The width of a field of a pedigree line: tokens and the rest text are cut to it.
inline constexpr std::size_t sort_field_width = 256;

// The identities of one sorting run. Identity 1 is the unknown parent "0".
//
// ident(row, j), column j for identity j:
//   1 placed flag: 1 once the identity is on the parent list
//   2 sire (1 unknown)
//   3 dam (1 unknown); negative once the identity's line is written or the identity is dropped
//   4 tag store slot of the name
//   5 length of the name
//   6 above 0: slot of the stored rest text; 0: none; below 0: minus the dam of the line on which the
//     identity was first met as a sire
//   7 not used (the hash table finds names)
//   8 parent list: entry k (k >= 2) is the identity placed k-th
//   9 trim mark (0 without trimming)
struct sort_tag_table {
  farray2<i8b> ident;            // (9, n)
  std::vector<std::string> tags; // the tag store: slot k is tags[k - 1]
  i8b n = 0;                     // identities
  i8b next_slot = 1;             // next free tag store slot
  // Open addressing over identities (id 0 empty), at most half full, size a power of two; a slot
  // keeps the name's whole hash and slot, so that a probe reads a name only when the hashes agree
  // and a growing index is rebuilt without reading names at all.
  struct index_slot {
    std::uint32_t id = 0;
    std::uint32_t name_slot = 0;
    std::uint64_t hash = 0;
  };
  std::vector<index_slot> index;

  // Empty table with room for `room` identities (storage beyond it grows as needed).
  void create(i8b room);
  std::string_view name(i8b id) const { return tags[static_cast<std::size_t>(ident(4, id) - 1)]; }
  bool written(i8b id) const { return ident(3, id) < 0; }
};

// l_qfind: the identity named `key` (trailing blanks do not count), 0 when there is none.
i8b l_qfind(const sort_tag_table &t, std::string_view key);

// Asks the cache for the index slot where a search for `key` starts; changes nothing. Done for the
// names of a line before the first is looked up, the searches wait on memory together, not in turn.
void l_prefetch(const sort_tag_table &t, std::string_view key);

// l_insert: a new identity named `name` (upper-cased with `upcase`) with the given parents. Rest mode:
// 1 or more for an identity read from its own line (its rest text is stored when not blank), 0 for a
// new dam or group, minus the line's dam for a new sire. The caller has checked that the name is
// absent. Returns the new identity's number; 0 when storage could not be had (code -999 on `eh`).
i8b l_insert(error_handler &eh, sort_tag_table &t, std::string_view name, i8b sire, i8b dam, i8b rest_mode,
             std::string_view rest, bool upcase);

// l_get_tag: the token at or after `pos` of `line` (which must hold a non-blank character there or
// later). `pos` moves to the token's first character and `end` to the character after it. With
// `unknown_code`, a token ".", "*" or "NA" (letter case counts) is changed to "0" in the line. The
// token is cut to the field width and upper-cased with `upcase`.
void l_get_tag(std::string &line, std::size_t &pos, std::size_t &end, bool unknown_code, std::string &token,
               bool upcase);

// The line of identity `i` in the sorted pedigree (empty when trimming drops it). `first_rest` and
// `second_rest` are the first two distinct rest texts of the file; `groups` G; `trim_field` F.
std::string sorted_line(const sort_tag_table &t, i8b i, std::string_view first_rest,
                        std::string_view second_rest, i8b groups, i8b trim_field);

// The same line written into `line` (its old text replaced), so that a writer of many lines reuses
// one buffer.
void sorted_line_into(std::string &line, const sort_tag_table &t, i8b i, std::string_view first_rest,
                      std::string_view second_rest, i8b groups, i8b trim_field);

// l_writetag: the line of identity `i` written to `unit` as one record (when `unit` > 0; false when
// the write failed), or, with `eh`, added as a continuation of the message before it.
bool l_writetag(const sort_tag_table &t, i8b i, std::string_view first_rest, std::string_view second_rest,
                i8b groups, i8b trim_field, i4b unit, error_handler *eh = nullptr);

// The "trim" settings of a sort: the trim file (open on `unit` past its header lines, 0 when no file
// is open) whose field `field` names the identities with data records.
struct trim_settings {
  bool noprune = true;
  bool csv = false; // the trim file's extension is "CSV" (any case)
  i4b unit = 0;     // 0: no trim file
  std::string name; // the trim file
  i8b field = 0;    // F: 0 no trimming, else at least 1
  i8b keep = -1;    // generations of ancestors kept; negative or 31 and more: all
};

// handle_trim_info: reads the "trim" member of the "pedigree_file" object `node` (none: no trimming,
// noprune set) and opens the trim file. The caller closes `s.unit`.
void handle_trim_info(error_handler &eh, json_core &json, const json_value *root, const json_value *node,
                      trim_settings &s);

} // namespace ondrel
