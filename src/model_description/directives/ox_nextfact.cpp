/*
 * Appends one entry to the factor table for a function applied to entry f. The entry gets defaults
 * first, then the switch on the function code overwrites FLEVEL, NLEV and the INTER rows as that
 * function needs, often from those of f. Some cases read INTER(4, e), FACONST(e) or the name
 * before anything here sets them, so the caller must have filled that slot beforehand. The table
 * is grown before the count is raised, and a later failure does not take the count back.
 */
#include "model_description/directives/ox_nextfact.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/reader/new_ox_nextfact.hpp"
#include "model_description/term_node_predicates.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

constexpr i8b kind_trait = -8;

std::string trimmed(const std::string &s) {
  return std::string(rtrim_view(s));
}

// The order of the known matrix decides the level count of a giv() entry.
void known_matrix_checks(error_handler &eh, model_tables &mt, i8b e, const ainv_mtxs *known) {
  mt.INTER(4, e) += 1;
  // An INTER(4) of 1 on entry is stored as 2 and selects matrix 3; the raised value stays even if
  // that matrix is out of range.
  const i8b id = mt.INTER(4, e) + 1;
  const std::string name = trimmed(mt.FACTOR(e));
  if (known == nullptr || id > known->SIZE()) {
    eh.eht_add({.message = "unexpected array sizes for GRM structure for model term " + name,
                .etype = ehs_internal});
    return;
  }
  const i8b order = known->m(id).nrow;
  if (order == 0) {
    eh.eht_add({.message = "GRM structure not defined for model term " + name, .etype = ehs_warning});
  } else if (mt.FLEVEL(e) > order) {
    eh.eht_add(
        {.message = "GRM structure is smaller than model factor for term " + name, .etype = ehs_warning});
  } else if (mt.FLEVEL(e) < order) {
    // The count is raised to the matrix order in either case, and only the notice depends on the
    // 3: 5 levels with order 8 give a notice and 8, while 2 levels become 8 silently.
    if (mt.FLEVEL(e) >= 3)
      eh.eht_add({.message = "GRM structure seems larger than model factor for term " + name,
                  .etype = ehs_notice});
    mt.FLEVEL(e) = order;
  }
}

// "!REN name" renames an mbf() entry; the qualifier and the name are blanked. The text "mbf(" + name
// goes to the slot after e, which is grown (uncounted) to hold it.
void rename_rule(error_handler &eh, const communication &ct, std::string &line, model_tables &mt, i8b e) {
  const std::size_t q = line.find("!REN");
  if (q == std::string::npos || !is_model_fun(ct, rtrim_view(mt.FACTOR(e)), "mbf"))
    return;
  std::size_t end = line.find(' ', q);
  if (end == std::string::npos)
    end = line.size();
  // The qualifier word goes before a name is looked for, so it is blanked even when no name starts
  // within the 10 characters after it and the entry keeps its old one.
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(q), line.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  std::size_t start = std::string::npos;
  for (std::size_t c = end + 1; c <= end + 10 && c < line.size(); ++c)
    if (line[c] != ' ') {
      start = c;
      break;
    }
  if (start == std::string::npos)
    return;
  std::size_t stop = line.find(' ', start);
  if (stop == std::string::npos)
    stop = line.size();
  const std::string name = line.substr(start, stop - start);
  // Slot e + 1 must exist before it is written; NFACT stays at e, so the text there does not count
  // as an entry.
  reallocate_factor_information(eh, e + 1, mt);
  if (eh.terminate)
    return;
  mt.FACTOR(e) = name;
  mt.FACTOR(e + 1) = "mbf(" + name;
  mt.mt_names_changed();
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(start), line.begin() + static_cast<std::ptrdiff_t>(stop),
            ' ');
}

// Position (1-based) of "e(" in the name, 0 when absent.
i8b position_of_e_call(const std::string &name) {
  const std::size_t p = name.find("e(");
  return p == std::string::npos ? 0 : static_cast<i8b>(p) + 1;
}

} // namespace

void ox_nextfact(error_handler &eh, const communication &ct, std::string &line, i8b code, i8b f, i8b k,
                 i8b j, i8b m, wp &r, model_tables &mt, i8b trait_count, const ainv_mtxs *known,
                 i8b &failure) {
  eht_scope scope(eh, "OX_NEXTFACT");
  failure = 0;
  // k is an entry number only for code 0; for other codes it is an integer of the call and is not
  // checked here. failure stays 0 on this path, and the message alone reports it.
  if (f < 1 || f > mt.NFACT || (code == 0 && (k < 1 || k > mt.NFACT))) {
    eh.eht_add({.message = "a model function was applied to entry " + to_string_integer_i8b(f) + " of a table of " +
                           to_string_integer_i8b(mt.NFACT) + " entries",
                .etype = ehs_internal});
    return;
  }
  const i8b e = mt.NFACT + 1;
  reallocate_factor_information(eh, e, mt);
  if (eh.terminate)
    return;
  mt.NFACT = e;
  mt.mt_names_changed();
  mt.FLEVEL(e) = code;
  mt.NLEV(e) = mt.NLEV(f);
  mt.INTER(1, e) = code;
  const auto row3_from_f = [&] { mt.INTER(3, e) = mt.INTER(3, f); };
  switch (code) {
  case 0:
    // Rows 1 and 2 name the two entries and rows 3 and 4 keep their level counts; 3 and 4 levels
    // give 12.
    mt.INTER(1, e) = f;
    mt.INTER(2, e) = k;
    mt.INTER(3, e) = mt.FLEVEL(f);
    mt.INTER(4, e) = mt.FLEVEL(k);
    mt.FLEVEL(e) = mt.FLEVEL(f) * mt.FLEVEL(k);
    mt.NLEV(e) = 0;
    break;
  case 1:
  case -10:
    mt.FLEVEL(e) = 1;
    mt.INTER(3, e) = f - 1;
    // An f whose row 1 is below 1 passes on its own rows 1 and 3 in place of f - 1.
    if (mt.INTER(1, f) < 1) {
      mt.INTER(1, e) = mt.INTER(1, f);
      mt.INTER(3, e) = mt.INTER(3, f);
    }
    mt.FACONST(e) = r;
    break;
  case -1:
  case -29:
    mt.FLEVEL(e) = mt.INTER(1, e) = mt.FLEVEL(f) - 1;
    row3_from_f();
    // Row 1 now holds the level count, 4 for an f of 5 levels, so the code is kept in row 4.
    mt.INTER(4, e) = code;
    mt.NLEV(e) = 1;
    break;
  case -2:
    mt.FLEVEL(e) = mt.FLEVEL(f);
    mt.INTER(1, e) = -2;
    mt.INTER(2, e) = mt.INTER(2, f);
    row3_from_f();
    if (mt.INTER(4, e) > 0)
      known_matrix_checks(eh, mt, e, known);
    break;
  case -3:
  case -5:
  case -7:
  case -13:
  case -24:
  case -31:
  case -33:
    mt.FLEVEL(e) = code;
    row3_from_f();
    if (j > 0)
      mt.INTER(2, e) = j;
    // The new entry is already counted when failure is set here.
    if (mt.NLEV(f) == 0 && mt.INTER(1, f) != kind_trait) {
      failure = 1;
      break;
    }
    // For a trait entry row 3 points back to f itself, as a negative number: f = 4 gives -5.
    if (mt.INTER(1, f) == kind_trait)
      mt.INTER(3, e) = -(f + 1);
    rename_rule(eh, ct, line, mt, e);
    if (code == -3 && !eh.terminate)
      eh.eht_add({.message = "NOT EXPECTING TO HANDLE SPLINES HERE ANYMORE", .etype = ehs_internal});
    break;
  case -9:
    mt.FLEVEL(e) = j;
    row3_from_f();
    mt.NLEV(e) = 1;
    break;
  case -11:
    fill_xfa_entry(mt, e, f, k);
    break;
  case -12:
    fill_and_entry(mt, e, f);
    break;
  case -15: {
    mt.FLEVEL(e) = 1;
    mt.INTER(2, e) = mt.FLEVEL(f);
    row3_from_f();
    mt.NLEV(e) = mt.NLEV(f);
    const i8b level = mt.INTER(4, e);
    // If f has 5 levels, a level of 7 brings a warning; if it has 2, it does not. The entry is
    // kept either way.
    if (mt.NLEV(f) == 1 && (level < 0 || (level > mt.FLEVEL(f) && mt.FLEVEL(f) > 2)))
      eh.eht_add({.message = "check definition for model term " + mt.FACTOR(e) + " " + to_string_integer_i8b(level) +
                             " is outside [0, " + to_string_integer_i8b(mt.FLEVEL(f)),
                  .etype = ehs_warning});
    break;
  }
  case -16:
  case -17:
  case -18:
  case -19:
  case -20:
  case -21:
  case -22:
  case -23: {
    row3_from_f();
    mt.FLEVEL(e) = std::max<i8b>(mt.NLEV(f), 1);
    if (mt.INTER(1, f) != kind_trait && mt.NLEV(f) != 1)
      eh.eht_add({.message = "check definition for model term " + mt.FACTOR(e), .etype = ehs_warning});
    if ((code == -16 || code == -17) && mt.FACONST(e) == 0.0)
      mt.FACONST(e) = 1.0;
    mt.INTER(4, e) = 0;
    // "ge"/"le" thresholds sit just inside the value given; the shift is the position of "e(".
    const wp shift = static_cast<wp>(position_of_e_call(mt.FACTOR(e))) * 1e-10;
    // For a name starting with ge( the position is 2 and the shift 2e-10, so a value of 5 becomes
    // 4.9999999998 with code -22, or 5.0000000002 with code -23.
    if (code == -22)
      mt.FACONST(e) -= shift;
    else if (code == -23)
      mt.FACONST(e) += shift;
    break;
  }
  case -26:
    mt.FACONST(e) = r;
    mt.NLEV(e) = 1;
    mt.INTER(2, e) = f;
    mt.FLEVEL(e) = 1;
    row3_from_f();
    break;
  case -27:
    // The range test also protects the division below, as NLEV(f) is then at least k and so not 0.
    // An f with FLEVEL 12 and NLEV 3 gives 4.
    if (k < 1 || k > mt.NLEV(f)) {
      failure = 1;
      break;
    }
    mt.INTER(4, e) = k;
    mt.INTER(2, e) = 0;
    mt.FLEVEL(e) = mt.FLEVEL(f) / mt.NLEV(f);
    row3_from_f();
    break;
  case -30: {
    mt.NLEV(e) = mt.NLEV(f);
    row3_from_f();
    mt.FLEVEL(e) = mt.NLEV(f);
    if (m == 0)
      r = 0.0;
    // FACONST(e) still holds the power here and must be read before r replaces it; 0.5 is stored
    // in row 4 as 500.
    if (mt.FACONST(e) != 0.0) {
      mt.INTER(4, e) = static_cast<i8b>(std::trunc(mt.FACONST(e) * 1000.0));
    } else {
      // A power of 0 is read as the logarithm, the limit of the Box-Cox family.
      mt.INTER(1, e) = -21;
      mt.INTER(2, e) = mt.FLEVEL(f);
    }
    mt.FACONST(e) = r;
    break;
  }
  case -32:
    // The test for 0 has to come first, as the remainder would divide by it.
    if (mt.NLEV(f) == 0 || mt.FLEVEL(f) % mt.NLEV(f) != 0) {
      eh.eht_add({.message = "invalid argument for " + trimmed(mt.FACTOR(e)) + ", " + trimmed(mt.FACTOR(f)) +
                             " does not contain " + to_string_integer_i8b(trait_count) + " variables",
                  .etype = ehs_error,
                  .terminate = true});
      break;
    }
    mt.FLEVEL(e) = is_model_fun(ct, rtrim_view(mt.FACTOR(e)), std::nullopt, "p") ? trait_count
                                                                                   : mt.FLEVEL(f) / mt.NLEV(f);
    mt.INTER(2, e) = mt.FLEVEL(f);
    row3_from_f();
    mt.NLEV(e) = 0;
    break;
  case -36:
    mt.FLEVEL(e) = mt.NLEV(f) == mt.FLEVEL(f) ? mt.NLEV(f) : 1;
    mt.NLEV(e) = mt.NLEV(f);
    row3_from_f();
    break;
  case -38:
    mt.FLEVEL(e) = 1;
    row3_from_f();
    break;
  default:
    // Codes from -5 up keep what row 3 already holds, and FLEVEL keeps the code set before the
    // switch.
    if (code < -5)
      row3_from_f();
    break;
  }
}

} // namespace ondrel
