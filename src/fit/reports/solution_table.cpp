/*
 * Turns the solutions of a fit into table rows, each with a label, an effect and its standard
 * error. The driver checks its inputs, then walks the terms in equation order; a term is split
 * into equal blocks, a block takes its prefix from the outer component and its rows take their
 * texts from the innermost one. block_structure must run before outer_levels_of, which may move
 * the first block number. Equation e is read at position e + 1 of the solutions and standard
 * errors. Forming labels can also write to the shared label table, and a terminating error ends
 * the walk.
 */
#include "fit/reports/solution_table.hpp"

#include "fit/reports/blup_covariance_summary.hpp"
#include "fit/reports/new_aidrpt.hpp"
#include "fit/reports/spatial_report_switches.hpp"
#include "fit/reports/spatial_variogram.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/internal_error.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "job/output_files.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/blank_trim.hpp"
#include "model_description/name_rules.hpp"
#include "model_description/term_node_predicates.hpp"
#include "output/output_scalar_type.hpp"
#include "output/output_table_type.hpp"
#include "pedigree/identity_labels.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

constexpr i8b kind_spatial_pair = -5;
constexpr i8b kind_spline = -3;
constexpr i8b kind_alias = -40; // the factor of the term is INTER(3, t)
constexpr i8b kind_trait = -8;
constexpr i8b kind_units = -9;
constexpr i8b kind_identity = -1;
constexpr i8b spatial_power_model = 6;
constexpr i8b spatial_coordinates_shift = 4000; // structure code - 4000 = storage code of its coordinates
constexpr std::size_t level_buffer = 128;
// The full stop of a label prefix without a blank stands here (9 characters of prefix).
constexpr std::size_t label_prefix_stop = 10;

// A callee that is not there yet: one warning per fit; the table is still built.
void warn_not_built(error_handler &eh, std::string_view what) {
  eh.eht_add({.message = std::string(what) + " is not implemented yet",
              .etype = ehs_warning,
              .ecode = ehc_not_implemented,
              .terminate = false,
              .unique = true});
}

// v zero-padded to 3 (from `narrowest` on), 6 or 9 digits; larger numbers show their last nine digits.
std::string zero_padded(i8b v, std::size_t narrowest = 3) {
  if (v < 0)
    return to_string_integer_i8b(v);
  // 7 gives 007, 1234 gives 001234, and 7 with narrowest = 6 gives 000007. 1234567890 is reduced
  // to 234567890, which fills nine digits.
  const std::size_t width = std::max(narrowest, std::size_t{v < 1000 ? 3u : v < 1000000 ? 6u : 9u});
  std::string d = to_string_integer_i8b(v % 1000000000);
  return std::string(width - std::min(d.size(), width), '0') + d;
}

std::string right_aligned(i8b v, std::size_t width) {
  std::string d = to_string_integer_i8b(v);
  return d.size() >= width ? d : std::string(width - d.size(), ' ') + d;
}

// The prefix of the level texts of a block and the position of its full stop (0-based).
std::string level_prefix(std::string_view prefix_text, i8b L, const level_label_tables &lt) {
  if (!is_blank(prefix_text))
    return std::string(rtrim_view(prefix_text));
  // A positive code is a number to print, so 7 becomes six blanks and a 7; a negative one points
  // at slot -L of the label table. Code 0 stands for no prefix and does not get this far.
  if (L > 0)
    return right_aligned(L, L >= 10000000 ? 10 : 7);
  // A label prefix runs to its first blank; one that begins with a blank or fills its slot is cut to
  // nine characters.
  std::string label = -L <= lt.FCTRLL.ubound() && -L >= lt.FCTRLL.lbound() ? lt.FCTRLL(-L) : "UNKNOWN";
  // The label "North East" gives the prefix North. The resize below also pads, so a short label
  // that begins with a blank still comes out nine characters long.
  std::size_t stop = label.find(' ');
  if (stop == 0 || label.empty())
    stop = label_prefix_stop - 1;
  else if (stop == std::string::npos)
    stop = label.size() >= level_buffer ? label_prefix_stop - 1 : label.size();
  label.resize(std::min(stop, level_buffer - 1), ' ');
  return label;
}

// The text after the full stop of level l, by the inner class; `marked` is set for numeric levels
// beyond the factor's levels (the ".Fac" rows).
std::string inner_text(const level_label_tables &lt, i8b inner_class, i8b l, fspan1<const i8b> term_info,
                       bool &marked) {
  if (inner_class == 0)
    return zero_padded(l);
  if (inner_class == -2 || inner_class == -3)
    return "1";
  if (inner_class < 0) {
    return lt.id_mode == 1 ? zero_padded(integer_identity(lt, l), 6) : identity_label(lt, l);
  }
  const i8b k = inner_class;
  if (!factor_known(lt, k))
    return "UNKNOWN";
  const i8b nlev = lt.FLLKEY(2, k), map = lt.FLLKEY(3, k);
  const bool listed = term_info(1) <= term_kind_listed_levels;
  if (lt.FLLKEY(5, k) == 1) {
    // The map turns a level into its position among the factor's stored labels. Levels beyond nlev
    // bypass it and are used as they are, as are all levels when the key names no map.
    i8b s = l <= nlev && map >= 2 ? level_map(lt, map + l) : l;
    if (listed)
      s = resetlevel(s, term_info, lt.store);
    if (s <= 0)
      return {};
    return stored_label(lt, lt.FLLKEY(1, k) + s);
  }
  i8b number = 0;
  // With nlev = 10, level 12 becomes number 2 and, unless the term lists its levels, reads Fac2.
  if (l > nlev) {
    number = l - nlev;
    marked = true;
  } else {
    number = level_value(lt, k, map >= 2 ? level_map(lt, map + l) : l);
  }
  if (listed)
    number = resetlevel(number, term_info, lt.store);
  return marked ? "Fac" + to_string_integer_i8b(number) : zero_padded(number);
}

// Views of the report state checked once against the terms, so that the rows index safely.
struct sln_views {
  const aidrpt_state &s;
  const sln_label_state &x;
  fspan2<const wp> soln;
  i8b ncol = 1;
  i8b first = 0; // first equation of the current term

  // The first column as a plain vector with the array's own bounds. An array without columns gives
  // an empty view, which the callers' bound tests then turn away.
  fspan1<const wp> solutions() const {
    return soln.extent(2) >= 1
               ? fspan1<const wp>(&soln(soln.lbound(1), soln.lbound(2)), soln.lbound(1), soln.ubound(1))
               : fspan1<const wp>();
  }

  // INTER, MAINEFF, NLEV and the names are indexed by term number without further tests, so a
  // component number read from the term table has to pass here first.
  bool term_ok(i8b t) const {
    const report_terms &r = s.terms;
    return t >= 1 && t <= r.INTER.ubound(2) && t <= r.names.ubound() && t <= s.MAINEFF.ubound() &&
           t <= x.NLEV.ubound() && t >= r.names.lbound() && t >= s.MAINEFF.lbound() && t >= x.NLEV.lbound();
  }
  i8b INTER(i8b i, i8b t) const { return s.terms.INTER(i, t); }
  i8b field_class(i8b field) const {
    return field >= x.FCLASS.lbound() && field <= x.FCLASS.ubound() ? x.FCLASS(field) : 0;
  }
};

bool sln_inputs_fit(error_handler &eh, sln_views &v) {
  const report_terms &r = v.s.terms;
  if (!report_terms_fit(eh, r))
    return false;
  if (v.s.AIOPT.ubound() < 51 || v.s.terms.INTER.extent(1) < 4) {
    add_internal_error(eh, "solutions table: the options or the term table are too short");
    return false;
  }
  // Starts at 1 for the shift between equation and position: sizes 1, 4, 3 need 9 positions, the
  // last row being read at position 9. Negative sizes count as zero because the driver skips such
  // terms.
  i8b total = 1;
  for (i8b i = 1; i <= r.nterms; ++i) {
    if (!v.term_ok(r.term_id(i))) {
      add_internal_error(eh, "solutions table: term " + to_string_integer_i8b(i) +
                                 " has the unknown number " + to_string_integer_i8b(r.term_id(i)));
      return false;
    }
    total += std::max<i8b>(r.term_sizes(i), 0);
  }
  const i8b neq = std::max(r.neq, total);
  if (v.soln.extent(1) < neq || v.soln.lbound(1) != 1 || v.s.cinv_diag.ubound() < neq ||
      v.s.cinv_diag.lbound() != 1) {
    add_internal_error(eh, "solutions table: the solutions or standard errors hold fewer than the " +
                               to_string_integer_i8b(neq) + " equations of the terms");
    return false;
  }
  return true;
}

void sln_columns(error_handler &eh, const communication &ct, output_table &table, i8b nrows, bool gi) {
  // Columns must come in the order in which new_csvsln sets its values, and under the same two
  // switches, or the values land under the wrong headings.
  table.ott_setup(eh, "TABLE_SLN", {.nrows = nrows});
  table.ott_add_column(eh, ot_col_type_string, "LABEL", {.name = "Model_Term", .justify = 1});
  if (ct.sa_like)
    table.ott_add_column(eh, ot_col_type_string, "LVL", {.name = "Level", .justify = 1});
  table.ott_add_column(eh, ot_col_type_real, "EFFECT", {.name = "Effect", .fmt = "G12.4"});
  table.ott_add_column(eh, ot_col_type_real, "SE", {.name = "seEffect", .fmt = "G12.4"});
  if (gi) {
    table.ott_add_column(eh, ot_col_type_real, "GI", {.name = "GiEffect", .fmt = "G12.4"});
    table.ott_add_column(eh, ot_col_type_real, "AOM", {.name = "AOMstat", .fmt = "G12.4"});
  }
}

// l_fixna: the stored outer label "NA" of outer level v of term t gets a made-up name, kept for the
// rest of the job.
void l_fixna(const communication &ct, const sln_views &v, i8b t, i8b slot, i8b level) {
  const i8b first_factor = v.x.NLEV(t) - v.INTER(4, t);
  const i8b xfa_factor =
      is_model_fun(ct, v.s.terms.names(t), "xfa") && level > first_factor ? level - first_factor : 0;
  // Once the slot no longer reads NA, factor_prefix leaves it alone, so later blocks that lead to
  // the same slot repeat the name made for the first level met.
  v.x.labels.FCTRLL(slot) = fixed_na_label(level, xfa_factor);
}

// Block layout of one term.
struct term_blocks {
  i8b u = 0; // innermost component
  i8b a = 0; // first component of the last node passed, 0 when none
  // True when the walk ended at the term itself, so that component a is the whole outer side of
  // it.
  bool a_is_first = false;
  i8b bsize = 0;
  i8b nblk = 0;
  // The number by which the first block is labelled; outer_class changes it when the outer
  // component does not start at level 1.
  i8b first_block = 1;
};

// Step 5: the walk along the rest codes. False (with an internal error) for a term whose blocks are
// not defined.
bool block_structure(error_handler &eh, const sln_views &v, i8b t, i8b n, term_blocks &b) {
  const auto &name = v.s.terms.names(t);
  b.u = t;
  b.bsize = n;
  // For A with the rest B.C, the walk passes the node B.C and ends with u = C and a = B; with 2, 3
  // and 4 levels the block size is 4 and NLEV = 24 gives 6 blocks. A main effect keeps its n
  // equations as the block size, and its a stays 0, so it gets no prefix.
  if (v.s.MAINEFF(t) == 0) {
    i8b p = t;
    i8b u = v.INTER(2, t);
    for (i8b steps = 0; v.term_ok(u) && v.s.MAINEFF(u) == 0; ++steps) {
      if (steps > v.s.terms.INTER.extent(2)) {
        add_internal_error(eh, "solutions table: the components of term " + std::string(rtrim_view(name)) +
                                   " form a cycle");
        return false;
      }
      p = u;
      u = v.INTER(2, u);
    }
    if (!v.term_ok(u)) {
      add_internal_error(eh, "solutions table: term " + std::string(rtrim_view(name)) +
                                 " has an unknown component " + to_string_integer_i8b(u));
      return false;
    }
    b.u = u;
    b.a = v.INTER(1, p);
    b.a_is_first = p == t;
    b.bsize = v.INTER(4, p);
  }
  if (b.bsize <= 0) {
    add_internal_error(eh, "solutions table: the interaction " + std::string(rtrim_view(name)) +
                               " has no levels in its inner components");
    return false;
  }
  b.nblk = v.x.NLEV(t) / b.bsize;
  return true;
}

// Step 8: the outer class, and the first block number; `field_class` gets the field class of a
// value-list first component.
i8b outer_class(const sln_views &v, i8b t, term_blocks &b, i8b &field_class) {
  field_class = 0;
  if (b.a <= 0 || !v.term_ok(b.a))
    return -1;
  const i8b a = b.a;
  i8b as = a;
  if (v.INTER(1, a) == kind_alias && v.term_ok(v.INTER(3, a)))
    as = v.INTER(3, a);
  const i8b ka = v.INTER(1, as), field = v.INTER(3, as);
  // Settled ahead of the returns below because the caller counts from first_block whatever class
  // comes back. With one block and INTER(3, t) = -4, that block is labelled as level 4, not 1.
  if (v.INTER(3, t) < 0 && b.nblk == 1 && b.a_is_first)
    b.first_block = -v.INTER(3, t);
  else if (b.a_is_first && v.INTER(1, a) == term_kind_level_offset)
    b.first_block = v.INTER(4, a);
  // In a chain such as A.B.C the block number runs over the levels of A and B together, so no
  // single factor can name it and the number itself is shown.
  if (!b.a_is_first)
    return -2;
  if (ka == term_kind_listed_levels) {
    if (field >= 0)
      field_class = v.field_class(field);
    return -5;
  }
  if (ka < -2)
    return -2;
  if (field < 0 || v.field_class(field) == 0)
    return -2;
  if (v.s.MAINEFF(as) == 0)
    return -1;
  const i8b mode = v.x.labels.id_mode;
  if (ka == -1 || (ka == -2 && v.INTER(4, as) == 0))
    return mode == 1 ? -3 : -4;
  // The cut-off differs from the identity branch above: a field of class -1 needs mode 4 or higher
  // for pedigree texts, so mode 2 gives -3 here but -4 there.
  const i8b cls = v.field_class(field);
  if (cls == -1)
    return mode >= 4 ? -4 : -3;
  return cls;
}

// Step 9: the inner class.
i8b inner_class(const sln_views &v, i8b u) {
  if (v.s.MAINEFF(u) != 1)
    return 0;
  i8b us = u;
  if (v.INTER(1, u) == kind_alias && v.term_ok(v.INTER(3, u)))
    us = v.INTER(3, u);
  const i8b kind = v.INTER(1, us), field = v.INTER(3, us);
  if (kind == kind_spatial_pair)
    return 0;
  // When the term at field + 1 is an identity, the levels are named by identities. This comes
  // ahead of the trait and units test, so it wins over plain numbering.
  if (field >= 0 && v.term_ok(field + 1) && v.INTER(1, field + 1) == kind_identity)
    return -1;
  if (kind == kind_trait || kind == kind_units)
    return 0;
  return v.field_class(field);
}

// Step 10.2 for a positive class k: the prefix code of outer code v.
i8b factor_prefix(const communication &ct, const sln_views &vw, i8b t, i8b k, i8b v, bool fixna) {
  const level_label_tables &lt = vw.x.labels;
  if (!factor_known(lt, k))
    return 0;
  const i8b nlev = lt.FLLKEY(2, k), map = lt.FLLKEY(3, k);
  // The sign tells level_prefix what it gets. Numeric levels go back as the number itself; stored
  // labels go back as minus their slot, so with base 20 and no map, level 3 gives -23 and slot 23
  // is read.
  if (lt.FLLKEY(5, k) == 2)
    return v > nlev ? v - nlev : level_value(lt, k, map >= 2 ? level_map(lt, map + v) : v);
  const i8b s = lt.FLLKEY(1, k) + (v > nlev || map < 2 ? v : level_map(lt, map + v));
  if (fixna && s >= lt.FCTRLL.lbound() && s <= lt.FCTRLL.ubound() && equal_trimmed(lt.FCTRLL(s), "NA"))
    l_fixna(ct, vw, t, s, v);
  return -s;
}

// Spatial terms go to the variograms, structured interactions to the covariance summaries.
void structured_summaries(error_handler &eh, const sln_views &v, i8b t, i8b first, i8b n, i8b code) {
  if (v.INTER(1, t) == kind_spatial_pair && code >= 10000 && code <= 19999) {
    // Code 10007 names structure 7, and its coordinates are then looked for under storage type
    // 6007.
    const i8b st = code % 10000;
    if (st < 1 || st > v.s.STRUC.ubound(2) || v.s.STRUC.ubound(1) < 3 ||
        v.s.STRUC(3, st) != spatial_power_model)
      return;
    const ainv_mtxs *store = v.x.labels.store;
    if (store == nullptr)
      return;
    for (i8b k = 3; k <= store->NAINV && k <= store->nainv_ids.ubound(); ++k) {
      const i8b id = store->nainv_ids(k);
      // Type and row count must both agree with the term. The first matrix that fits ends the
      // search, even when it holds too few values for a variogram to be printed.
      if (id >= 1 && id <= store->SIZE() && store->m(id).storage_type == code - spatial_coordinates_shift &&
          store->m(id).nrow == n) {
        const ainv_mtx &e = store->m(id);
        const i8b ndims = e.LAINV.allocated() && e.LAINV.size() >= 2 ? e.LAINV(e.LAINV.lbound() + 1) : 0;
        const fspan1<const wp> sol = v.solutions();
        if (e.AINV.allocated() && v.first + n <= sol.ubound() && e.AINV.size() >= n * std::max<i8b>(ndims, 1))
          spatvg(-t, fspan1<const wp>(e.AINV), n, ndims, sol.section(v.first + 1, v.first + n),
                 residual_file_unit, v.x.spatial, rtrim_view(v.s.terms.names(t)), v.x.vgsectors);
        return;
      }
    }
    return;
  }
  if (v.INTER(1, t) > 0 && v.INTER(3, t) > 0 && v.s.reduced_output == 0) {
    if (first + n > v.soln.ubound(1)) {
      add_internal_error(eh, "solutions table: the levels of term " +
                                 std::string(rtrim_view(v.s.terms.names(t))) + " run past the equations");
      return;
    }
    const spatial_report_switches sw;
    aiduus(eh, fspan1<const wp>(&v.soln(first + 1, v.soln.lbound(2)), 1, n), v.INTER(3, t), v.INTER(4, t),
           v.s.STRUC, residual_file_unit, code, v.s.GAMMAS, v.s.terms.names(t), sw.spatial, true,
           sw.directional);
  }
}

// Steps 7 and 8 for term t: what the blocks' outer codes are read from.
struct outer_levels {
  // How the prefix is formed: -1 none, -2 the block number, -3 an integer identity, -4 a pedigree
  // text, -5 a value list, above 0 the levels of the factor with that number.
  i8b cls = -1;
  i8b vfield_class = 0;
  fspan1<const wp> vlist; // outer codes from a value list (the first vcount)
  i8b vcount = 0;
  fspan1<const wp> outer_values;
  // The first component is itself an interaction, the left part of a longer one ((A:B):C): each block
  // is labelled by that part's own level text.
  bool left_part = false;
};

outer_levels outer_levels_of(const sln_views &v, i8b t, term_blocks &b) {
  outer_levels ol;
  const level_label_tables &lt = v.x.labels;
  // The list is taken when the first component alone accounts for the blocks. In A.(B.C) with 6
  // blocks against INTER(3, t) = 2, a block is not one level of A and the list is left out.
  if (b.nblk == v.INTER(3, t) && v.term_ok(v.INTER(1, t))) {
    i8b a1 = v.INTER(1, t);
    if (v.INTER(1, a1) == kind_alias && v.term_ok(v.INTER(3, a1)))
      a1 = v.INTER(3, a1);
    if (v.INTER(1, a1) == term_kind_listed_levels) {
      ol.vlist = value_list(lt.store, v.INTER(2, a1));
      ol.vcount = std::min(v.x.NLEV(a1), ol.vlist.size());
    }
  }
  ol.cls = outer_class(v, t, b, ol.vfield_class);
  if (ol.cls == -5 && ol.vcount == 0)
    ol.outer_values = value_list(lt.store, v.INTER(2, v.INTER(1, t)));
  // This takes precedence over cls: for such a term the callers build the text of the left part
  // and do not ask for a prefix code.
  ol.left_part = b.a_is_first && v.term_ok(b.a) && v.s.MAINEFF(b.a) == 0 && v.INTER(1, b.a) > 0;
  return ol;
}

// Step 10.2: the prefix code L of block blk of term t. False when reported.
bool prefix_code(error_handler &eh, const communication &ct, const sln_views &v, i8b t,
                 const outer_levels &ol, i8b blk, i8b &L) {
  const level_label_tables &lt = v.x.labels;
  const bool has_vlist = ol.vcount > 0;
  i8b ov = blk;
  // With the list 10, 20, 30, block 2 gets the outer code 20; a fraction is cut off. A block past
  // the end of the list keeps its own number.
  if (has_vlist && blk >= 1 && blk <= ol.vcount)
    ov = static_cast<i8b>(std::trunc(ol.vlist(blk)));
  L = 0;
  if (ol.cls == -2) {
    L = ov;
  } else if (ol.cls == -3) {
    L = integer_identity(lt, ov);
  } else if (ol.cls == -4) {
    if (lt.FCTRLL.empty()) {
      add_internal_error(eh, "solutions table: the level labels have no entry for pedigree prefixes");
      return false;
    }
    i8b length = 0;
    // The text borrows the last slot of the label table so that it can be passed on as a code like
    // any stored label. The next pedigree prefix overwrites it, so callers must turn the code into
    // a string before asking for another.
    lt.FCTRLL(lt.FCTRLL.ubound()) = aipstr(lt.PEDID, length, ov, lt.id_mode, lt.id_count);
    L = -lt.FCTRLL.ubound();
  } else if (ol.cls == -5) {
    const i8b w = has_vlist ? ov
                  : ov >= 1 && ov <= ol.outer_values.size()
                      ? static_cast<i8b>(std::trunc(ol.outer_values(ov)))
                      : 0;
    if (w != 0)
      ov = w;
    L = ol.vfield_class > 0 ? factor_prefix(ct, v, t, ol.vfield_class, ov, false) : ov;
  } else if (ol.cls > 0) {
    L = factor_prefix(ct, v, t, ol.cls, ov, true);
  }
  return true;
}

// The level text of level `level` of the interaction a that is the left part of a longer interaction:
// its own outer text and inner text joined by a full stop, as its rows would show them, so that the
// rows of A:B:C read a.b.c like those of A:B read a.b. False when reported.
bool left_part_text(error_handler &eh, const communication &ct, const sln_views &v, i8b a, i8b level,
                    std::string &text, i8b depth) {
  const auto &name = v.s.terms.names(a);
  term_blocks b;
  // block_structure catches a cycle along the second components; the depth catches one along the
  // first components, which would otherwise recurse without end.
  if (depth > v.s.terms.INTER.extent(2)) {
    add_internal_error(eh, "solutions table: the components of term " + std::string(rtrim_view(name)) +
                               " form a cycle");
    return false;
  }
  if (!block_structure(eh, v, a, v.x.NLEV(a), b))
    return false;
  const outer_levels ol = outer_levels_of(v, a, b);
  // Both come from the 1-based level: with blocks of 3, level 5 gives k = 1 and r = 2, the second
  // row of the second block.
  const i8b k = (level - 1) / b.bsize;
  const i8b r = (level - 1) % b.bsize + 1;
  std::string outer;
  if (ol.left_part) {
    if (!left_part_text(eh, ct, v, b.a, b.first_block + k, outer, depth + 1))
      return false;
  } else {
    i8b L = 0;
    if (!prefix_code(eh, ct, v, a, ol, b.first_block + k, L))
      return false;
    // The blanks that right-align a number would stand in the middle of the joined text, so they
    // are dropped: outer 2 and inner 001 read 2.001.
    if (L != 0)
      outer = std::string(trim_blanks_view(level_prefix("", L, v.x.labels)));
  }
  const i8b offset = v.INTER(1, b.u) == term_kind_level_offset ? v.INTER(4, b.u) - 1 : 0;
  bool marked = false;
  // The column of a is passed, not that of the longer term, because the test for listed levels
  // must look at the left part itself.
  const std::string inner =
      inner_text(v.x.labels, inner_class(v, b.u), offset + r, v.s.terms.INTER.column(a), marked);
  text = outer.empty() ? inner : outer + "." + inner;
  return true;
}

} // namespace

// Up to 999 the names fill eight characters: 7 gives Class__7, 42 gives Class_42 and 123 gives
// Class123. From 1000 to 999999 the digits stand alone, and larger numbers are right-aligned in
// eight. A positive factor number overrides the level.
std::string fixed_na_label(i8b v, i8b xfa_factor) {
  if (xfa_factor > 0)
    return "Factor_" + to_string_integer_i8b(xfa_factor);
  const std::string d = to_string_integer_i8b(v);
  if (v < 10)
    return "Class__" + d;
  if (v < 100)
    return "Class_" + d;
  if (v < 1000)
    return "Class" + d;
  if (v <= 999999)
    return d;
  return right_aligned(v, 8);
}

void new_csvsln(error_handler &eh, const communication &ct, std::string_view label, std::string_view level,
                wp effect, wp std_error, wp gi, wp gi_variance, bool gi_flag, output_table &table) {
  table.ott_next_row(eh);
  if (ct.sa_like)
    table.ott_set_string_values(eh, rtrim_view(label), rtrim_view(level));
  else
    table.ott_set_string_values(eh, rtrim_view(label));
  // The last value is gi over the root of its variance: gi = 3 with variance 4 gives 1.5. A zero
  // or negative variance gives 0, which keeps the division and the root from being reached.
  if (gi_flag)
    table.ott_set_real_values(eh, effect, std_error, gi, gi_variance > 0 ? gi / std::sqrt(gi_variance) : 0.0);
  else
    table.ott_set_real_values(eh, effect, std_error);
}

void new_aidsln(error_handler &eh, const communication &ct, i8b count, i8b offset, std::string_view term_name,
                i8b prefix_code, i8b inner_class, fspan2<const wp> solutions, fspan1<const wp> std_errors,
                wp scale, fspan1<const i8b> term_info, const level_label_tables &lt,
                std::string_view prefix_text, bool gi, output_table &table) {
  const bool prefixed = !is_blank(prefix_text) || prefix_code != 0;
  // One prefix holds for the whole block. It is copied into a string here because the label slot
  // behind the code may be rewritten for the next block.
  const std::string prefix = prefixed ? level_prefix(prefix_text, prefix_code, lt) : std::string();
  // Stays set once a row lies beyond the factor's levels. The level number rises from row to row,
  // so the rows after it lie beyond them as well.
  bool marked = false;
  std::string level, label;
  for (i8b r = 1; r <= count; ++r) {
    if (prefixed) {
      level = prefix;
      level += '.';
      level += inner_text(lt, inner_class, offset + r, term_info, marked);
      if (level.size() > level_buffer)
        level.resize(level_buffer);
      label = combine_term_and_level_labels(ct, term_name, level);
    } else {
      get_level_name(eh, level, inner_class, term_name, offset, r, term_info, lt);
      label = combine_term_and_level_labels(ct, term_name, level, count);
    }
    // A missing standard error is passed on unscaled; multiplied by the scale, it might no longer
    // be recognised as missing.
    const wp se = is_missing_value(std_errors(r)) ? missing_value : std_errors(r) * scale;
    new_csvsln(eh, ct, label, level, solutions(r, 1), se, gi ? solutions(r, 2) : 0.0,
               gi ? solutions(r, 3) : 0.0, gi, table);
    if (eh.terminate)
      return;
  }
}

void l_aidrpt_slnform_dump(error_handler &eh, const communication &ct, const aidrpt_state &s,
                           output_table &table, std::string_view separator, wp sqrt_scale) {
  eht_scope scope(eh, "L_AIDRPT_SLNFORM_DUMP");
  (void)separator; // the compound names of the delimited forms are not formed: rows use numbered prefixes
  table.ott_reset();
  if (s.sln_labels == nullptr) {
    warn_not_built(eh, "the level labels of the solutions table");
    return;
  }
  const sln_label_state &x = *s.sln_labels;
  sln_views v{.s = s, .x = x, .soln = x.SOLN};
  // The plain solution vector then stands in as a single column, which is enough for the effects
  // but not for GI rows; the column test below turns those away.
  if (x.SOLN.empty())
    v.soln = fspan2<const wp>(s.SOLN.data(), s.SOLN.lbound(), s.SOLN.ubound(), 1, 1);
  v.ncol = v.soln.extent(2);
  const i8b aiopt51 = s.AIOPT.ubound() >= 51 ? s.AIOPT(51) : 0;
  const bool gi = aiopt51 >= 2;
  // The GI rows read the third column whatever the option says.
  const i8b need = std::max<i8b>(aiopt51, 3);
  if (gi && v.ncol < need) {
    add_internal_error(eh, "expected the second dimension of SOLN array to be at least " +
                               to_string_integer_i8b(need) + ", size = " + to_string_integer_i8b(v.ncol));
    return;
  }
  if (!sln_inputs_fit(eh, v))
    return;
  sln_columns(eh, ct, table, s.terms.neq, gi);
  if (eh.terminate)
    return;
  const solution_extras &extra = x.extras;
  // Done ahead of the walk and over the full term list, so it also finds terms that the walk
  // leaves out of the table.
  if (extra.tau_entry != nullptr && extra.tau_text != nullptr && *extra.tau_entry != 0)
    reset_tau(eh, *extra.tau_entry, *extra.tau_text, s.terms.term_id, s.terms.term_sizes, s.terms.names,
              v.solutions(), s.terms.neq);
  i8b last_spline = -1;

  const report_terms &r = s.terms;
  const level_label_tables &lt = x.labels;
  i8b f = 1;
  for (i8b i = 1; i <= r.nterms; ++i) {
    const i8b t = r.term_id(i), n = r.term_sizes(i);
    if (n <= 0)
      continue;
    const i8b first = f;
    // Moved on before the tests below, so a term left out of the table still takes up its
    // equations. Sizes 1, 4, 3 give first = 1, 2, 6.
    f += n;
    if (x.rbg_count == 0 && r.report_flag(i) > 0 && r.report_flag(i) != r.report_reference)
      continue;
    if (x.crossval_term != 0 && t == x.crossval_term && extra.cv_effects != nullptr)
      crossvalb(*extra.cv_effects, extra.level_fold, v.solutions().section(first + 1, first + n), x.NLEV,
                extra.fold_factor, t, extra.current_fold);
    v.first = first;
    i8b offset = 0;
    if (ct.output_to_file && s.MAINEFF(t) == 0 && r.term_struct(i) >= 2) {
      structured_summaries(eh, v, t, first, n, r.term_struct(i));
      if (eh.terminate)
        return;
    }
    term_blocks b;
    if (!block_structure(eh, v, t, n, b))
      return;
    // The inner levels then start at INTER(4, u) instead of 1: a value of 5 gives offset 4, and
    // the first row of each block is labelled as level 5.
    if (v.INTER(1, b.u) == term_kind_level_offset)
      offset = v.INTER(4, b.u) - 1;

    const outer_levels ol = outer_levels_of(v, t, b);
    // The block count comes from NLEV and not from n, so the earlier check on the term sizes does
    // not cover it. The last position read is first + nblk * bsize.
    if (first + b.nblk * b.bsize - 1 > v.soln.ubound(1) - 1) {
      add_internal_error(eh, "solutions table: the levels of term " + std::string(rtrim_view(r.names(t))) +
                                 " run past the equations");
      return;
    }
    const fspan1<const i8b> term_info = s.terms.INTER.column(t);
    const i8b icls = inner_class(v, b.u);
    for (i8b k = 0; k < b.nblk; ++k) {
      const i8b blk = b.first_block + k;
      i8b L = 0;
      std::string prefix_text;
      if (ol.left_part) {
        if (!left_part_text(eh, ct, v, b.a, blk, prefix_text, 0))
          return;
      } else if (!prefix_code(eh, ct, v, t, ol, blk, L)) {
        return;
      }
      // With first = 6 and blocks of 4, the second block starts at position 6 + 1 + 4 = 11, in the
      // solutions and the standard errors alike.
      const i8b row = first + 1 + k * b.bsize;
      const fspan2<const wp> sol(&v.soln(row, 1), 1, b.bsize, 1, v.ncol, v.soln.ld());
      const fspan1<const wp> se = s.cinv_diag.section(row, row + b.bsize - 1);
      new_aidsln(eh, ct, b.bsize, offset, r.names(t), L, icls, sol, se, sqrt_scale, term_info, lt,
                 prefix_text, gi, table);
      if (eh.terminate)
        return;
    }
    // The curves follow the rows of their term. last_spline outlives the term, so consecutive
    // terms on the same spline share one listing of its points.
    if (v.INTER(1, b.u) == kind_spline &&
        !spline_section(
            eh, ct,
            {.t = t, .u = b.u, .first = first, .INTER = s.terms.INTER, .NLEV = x.NLEV, .name = r.names(t)},
            extra, v.solutions(), last_spline))
      return;
  }
}

void plug_solution_table(aidrpt_builders &b) {
  b.l_aidrpt_slnform_dump = l_aidrpt_slnform_dump;
}

} // namespace ondrel
