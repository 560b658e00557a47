// The identity table of a pedigree: identifiers (integers or names) coded 1, 2, 3 ... in the order
// of first appearance, stored compactly, looked up while the pedigree is read and, once the table is
// closed, looked up without adding.
//
// Key layouts (`keys`):
//   mode 1          keys(i) is the identifier's integer value;
//   mode 2          keys(2i-1), keys(2i) hold the value div 10^18 and mod 10^18 (up to 36 digits);
//   packed (>= 3)   keys(i) = offset * 128 + w; the identity's w words are pool entries offset + 1 ..
//                   offset + w. A word holds four 8-bit characters, c1 * 2^24 + c2 * 2^16 + c3 * 2^8
//                   + c4; codes below 34 are stored as 33 and the places after the last character as
//                   32, so comparing words as integers orders identities by their characters.
// While the table is open the word pool is kept apart and lookups go through a hash index; closing
// builds the sort index (codes in ascending order of the identities) and, in packed mode, moves the
// pool behind the n headers (`keys` then holds both, the pool starting at base = n) and sets the mode
// to the number of words (at least 3).
#pragma once

#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ondrel {

struct error_handler;

inline constexpr i8b aipack_restart_packed = -5; // mode after a name in an integer table of <= 3 identities
inline constexpr i8b aipack_close_command = -1;  // failure count that asks aipack to close the table

struct identity_table {
  i8b mode = 1;
  i8b n = 0;
  bool closed = false;
  std::vector<i8b> keys;
  std::vector<i8b> pool;   // packed words while open
  i8b packed_words = 0;    // words used in the pool
  farray1<i8b> sort_index; // closed: the n codes in ascending order of their identities
  // Open addressing over codes (0 empty), keyed by a hash of the identity; each slot keeps the hash
  // so that a probe compares identities only when their hashes agree.
  struct slot {
    i8b code = 0;
    std::uint64_t hash = 0;
  };
  std::vector<slot> slots;

  // Back to an empty open table of the given mode.
  void reset(i8b new_mode);
  // Reserves (without touching) room for `identities` keys and the words of `name_bytes` characters.
  void reserve(i8b identities, i8b name_bytes);
  // Sizes the hash index of an open table for about `identities` identities at once, so that it does
  // not grow through every power of two, each time into fresh memory, while a long file is read.
  void expect(i8b identities);
  // The base of the word pool as the labels read it: n once closed in packed mode, else the mode.
  i8b mode_or_base() const { return mode >= 3 && closed ? n : mode; }
};

// aipack: codes the identifier at the start of `text` (blanks before it skipped; after a blank a quoted
// identifier has its blanks turned into "_"; it ends at a blank or a comma, which is blanked in `text`).
// "0", "*", "." and "NA" are missing: code 0. A new identifier is appended while the table is open;
// in a closed table an unknown identifier raises `failures` and gives 0. In mode 1 a name among the
// first three identities sets the mode to -5 (start again in packed mode); later it is reported
// ("invalid INTEGER Identifier: ", severity 6) and counted. With `failures` = -1 the table is closed.
//   in/out: text, table, failures
//   out:    code, added
void aipack(error_handler &eh, std::string &text, identity_table &table, i8b &code, bool &added,
            i8b &failures);

// The closed table of a pedigree as the pedigree step hands it on: `codes` the n codes in ascending
// order of the identities, `keys` the key list (integers, pairs, or n headers then packed words) and
// `mode` the step's mode value (1, 2, or the base n of packed names).
identity_table closed_identity_table(const farray1<i8b> &codes, const farray1<i8b> &keys, i8b n, i8b mode);

// pdcode: the code of a data value that names a pedigree identity (the table must be closed): a missing
// value gives 0 with the flag cleared; |value| > 1e8 gives 0 with the flag set; otherwise the value
// truncated to an integer is looked up (an unknown one raises `failures`).
i8b pdcode(error_handler &eh, wp value, identity_table &table, bool &not_found, i8b &failures);

} // namespace ondrel
