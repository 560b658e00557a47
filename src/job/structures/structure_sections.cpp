/*
 * Builds the tables that describe a model's variance structures: STRUC for the structures, GAMMAS,
 * GCON and GTYPE for their parameters, and term_links to tie model terms to both.
 * big_chunk_of_aidata drives a sections_stage through a fixed order: weights, starting variances,
 * residual sections, random terms, overlays, special matrices, parameter types, starting values.
 * The first NFACTP parameter positions belong to the terms and later ones to structures, while
 * missing_value in GAMMAS marks a slot given up. Closing such gaps moves parameters, so positions
 * stored in STRUC and NRSECT must move with them.
 */
#include "job/structures/structure_sections.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/trimmed_text.hpp"
#include "foundation/unit_io.hpp"
#include "job/core_data_type.hpp"
#include "job/factor_checks.hpp"
#include "job/output_files.hpp"
#include "job/structures/default_sections.hpp"
#include "job/structures/later_structure_steps.hpp"
#include "job/structures/residual_model.hpp"
#include "job/structures/starte.hpp"
#include "job/structures/structure_formation.hpp"
#include "job/structures/structure_tables.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <vector>

namespace ondrel {

namespace {

// Found in INTER(1, f), this marks a factor that carries a known matrix.
inline constexpr i8b code_known = -1;
inline constexpr i8b code_reference = -40;
inline constexpr i8b link_none = -999;
// A link above this value packs a structure count and a first STRUC column as count * 10000 +
// column: 20007 is two structures from column 7. A link equal to the term's own position means
// that it uses its own parameter, and a negative one that it is overlaid or has none.
inline constexpr i8b link_unit = 10000;
inline constexpr wp us_start_share = static_cast<wp>(0.033F);

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

// missing_value in GAMMAS doubles as the mark of an abandoned slot; chkstr and moveup look for it
// when they close gaps.
bool cleared(const structure_tables &st, i8b g) {
  return st.GAMMAS(g) == missing_value;
}

// An element of a per-parameter integer list, when it has one.
template <class T> bool holds(const farray1<T> &a, i8b i) {
  return a.allocated() && i >= a.lbound() && i <= a.ubound();
}

// Copies the n entries from `from` to `to` through a temporary, leaving the old entries as they were.
template <class T> void copy_block(farray1<T> &a, i8b from, i8b to, i8b n) {
  // The temporary is needed because the two ranges may overlap, as when moveup shifts three
  // entries down by two. Both loops stop at the array's bounds, so a block that runs past the end
  // is cut short.
  std::vector<T> tmp;
  for (i8b i = 0; i < n && holds(a, from + i); ++i)
    tmp.push_back(a(from + i));
  for (i8b i = 0; i < static_cast<i8b>(tmp.size()) && holds(a, to + i); ++i)
    a(to + i) = tmp[static_cast<std::size_t>(i)];
}

// An interaction node: no data of its own, a factor as its first part.
bool interaction_node(const model_tables &mt, i8b f) {
  return is_factor(mt, f) && mt.NLEV(f) == 0 && mt.INTER(1, f) > 0 && mt.INTER(2, f) > 0;
}

// The factor written first in interaction t, nested to the left ((A:B):C gives A); for a two-factor
// interaction its first part.
i8b first_factor(const model_tables &mt, i8b t) {
  i8b f = mt.INTER(1, t);
  // The guard stops the walk after NFACT steps, so a factor table that refers back to itself
  // cannot loop for ever.
  for (i8b guard = 0; interaction_node(mt, f) && guard < mt.NFACT; ++guard)
    f = mt.INTER(1, f);
  return f;
}

// The levels of that factor, as the interaction node that holds it records them.
i8b levels_of_first_factor(const model_tables &mt, i8b t) {
  // For (A:B):C the walk stops at the node A:B, because its first part A is no longer an
  // interaction, and reads A's levels from that node's INTER(3).
  i8b node = t;
  for (i8b guard = 0; interaction_node(mt, mt.INTER(1, node)) && guard < mt.NFACT; ++guard)
    node = mt.INTER(1, node);
  return mt.INTER(3, node);
}

// A factor between the first and the last of interaction t that passes `is_known` (0 when none).
template <class Known> i8b inner_known_factor(const model_tables &mt, i8b t, Known is_known) {
  // For A:B:C:D this tests C and then B. The outermost factors A and D are left to the caller,
  // which treats a known matrix there as something it can fit.
  i8b node = mt.INTER(1, t);
  for (i8b guard = 0; interaction_node(mt, node) && guard < mt.NFACT; ++guard) {
    if (is_known(mt.INTER(2, node)))
      return mt.INTER(2, node);
    node = mt.INTER(1, node);
  }
  return 0;
}

std::string padded_name(const model_tables &mt, i8b t) {
  return is_factor(mt, t) ? mt.FACTOR(t) : std::string();
}

std::string trimmed_name(const model_tables &mt, i8b t) {
  return trimmed_text(padded_name(mt, t));
}

// The variance scale of the residual: the option's, or the sigma scale its terms chose.
i8b residual_varscale(const core_data &cdt, const structure_tables &st) {
  // A positive option wins. Otherwise RSIGMA gives 1, and without it the option's own value, zero
  // or negative, is passed on.
  return cdt.varscale <= 0 && st.RSIGMA ? 1 : cdt.varscale;
}

} // namespace

// Makes room for n parameters, with one spare place in GAMMAS and entry_map. GAMMAS, GCON and
// GTYPE ask to keep their contents, while entry_map and work do not, so callers must refill those
// two after a call that grows them. GTYPE is resized together with work and has lower bound 0.
// After a failed allocation the remaining arrays are left as they were.
void l_reallocate_gamma_stuff(error_handler &eh, i8b n, structure_tables &st, farray1<i8b> &work) {
  if (!st.GAMMAS.allocated() || st.GAMMAS.ubound() <= n)
    reallocate_real_wp_1d(eh, st.GAMMAS, {.upper = n + 1, .keep = true, .fill = 0.0});
  if (!eh.terminate && (!st.entry_map.allocated() || st.entry_map.ubound() <= n))
    reallocate_integer_i8b_1d(eh, st.entry_map, {.upper = n + 1, .fill = 0});
  if (!eh.terminate && (!st.GCON.allocated() || st.GCON.ubound() < n))
    reallocate_integer_i8b_1d(eh, st.GCON, {.upper = n, .keep = true, .fill = 0});
  if (!eh.terminate && (!work.allocated() || work.ubound() < n)) {
    reallocate_integer_i8b_1d(eh, work, {.upper = n, .fill = 0});
    if (!eh.terminate)
      reallocate_integer_i8b_1d(eh, st.GTYPE, {.upper = n, .keep = true, .fill = 0, .lower = 0});
  }
}

// Closes runs of cleared slots, looking from nterms + 2 onwards, and moves the first-parameter
// positions held in STRUC and NRSECT with them. With NGAMMA 10 and slots 6 and 7 cleared, entries
// 8 to 10 move to 6 to 8, NGAMMA becomes 8 and a structure that started at 8 starts at 6.
void chkstr(i8b nterms, structure_tables &st) {
  for (;;) {
    // The bound is taken afresh on every round because the previous one lowered NGAMMA. The scan
    // then starts again from the front and ends once it meets no cleared slot.
    const i8b last = std::min(st.NGAMMA, st.GAMMAS.allocated() ? st.GAMMAS.ubound() : 0);
    i8b g = nterms + 2;
    while (g <= last && !cleared(st, g))
      ++g;
    if (g > last)
      return;
    i8b run = 0;
    while (g + run <= last && cleared(st, g + run))
      ++run;
    for (i8b k = g + run; k <= last; ++k) {
      st.GAMMAS(k - run) = st.GAMMAS(k);
      if (holds(st.GCON, k))
        st.GCON(k - run) = st.GCON(k);
    }
    st.NGAMMA -= run;
    const i8b structures = std::min(st.NSTRUC, st.STRUC.allocated() ? st.STRUC.ubound(2) : 0);
    for (i8b s = 1; s <= structures; ++s)
      if (st.STRUC(struc_first_param, s) > g)
        st.STRUC(struc_first_param, s) -= run;
    const i8b sections = std::min(st.NSECT, st.NRSECT.allocated() ? st.NRSECT.ubound(2) : 0);
    for (i8b s = 1; s <= sections; ++s)
      if (st.NRSECT(2, s) > g)
        st.NRSECT(2, s) -= run;
  }
}

// Fills the gap at g with the parameters of the next structure that still has some. It closes one
// gap per call and leaves NGAMMA alone unless nothing live remains above g, so the caller runs
// through ascending positions and lets the gap travel upwards until the last call cuts it off.
void moveup(i8b g, structure_tables &st, farray1<i8b> &work) {
  const i8b last = std::min(st.NGAMMA, st.GAMMAS.allocated() ? st.GAMMAS.ubound() : 0);
  i8b q = g + 1;
  while (q <= last && cleared(st, q))
    ++q;
  // Nothing live follows, so the parameters now end just before g.
  if (q > last) {
    st.NGAMMA = g - 1;
    return;
  }
  const i8b structures = std::min(st.NSTRUC, st.STRUC.allocated() ? st.STRUC.ubound(2) : 0);
  i8b s = 1;
  while (s <= structures && st.STRUC(struc_first_param, s) != q)
    ++s;
  // The value at q is the start of no structure, so its length is unknown and nothing is moved.
  if (s > structures)
    return;
  const i8b n = st.STRUC(struc_nparam, s);
  copy_block(st.GAMMAS, q, g, n);
  // After the move the gap sits behind the block. With g = 5, q = 7 and three parameters, 7 to 9
  // go to 5 to 7, and the two slots 8 and 9 are marked as cleared for the next call.
  for (i8b i = 0; i < q - g && holds(st.GAMMAS, g + n + i); ++i)
    st.GAMMAS(g + n + i) = missing_value;
  copy_block(st.GCON, q, g, n);
  copy_block(st.GTYPE, q, g, n);
  copy_block(work, q, g, n);
  copy_block(st.entry_map, q, g, n);
  // Structures that follow directly and share the same parameters must be pointed at the new start
  // too.
  for (i8b k = s; k <= structures && st.STRUC(struc_first_param, k) == q; ++k)
    st.STRUC(struc_first_param, k) = g;
}

i8b known_matrix_order(const ainv_mtxs &known, i8b m) {
  // Matrix m sits in part m + 1 of the store, since part 1 is the one record_weights fills. An
  // unknown, unregistered or unplaced part gives order 0, which callers read as no such matrix.
  const i8b part = m + 1;
  if (m < 0 || !holds(known.nainv_ids, part) || part > known.NAINV || known.nainv_ids(part) <= 0)
    return 0;
  i8b pos = 0;
  known.amtxs_pos_integer_i8b(known.nainv_ids(part), pos);
  return pos >= 1 && holds(known.m, pos) ? known.m(pos).nrow : 0;
}

// ---- The random-term pass ---------------------------------------------------------------------------

namespace {

// Gives each random term its link in term_links and, where needed, its STRUC columns and
// parameters. term decides by the factor's code and name; model_function handles names that carry
// a variance model, and known_matrix_rule settles what remains. New columns are taken at
// st.next_structure, which moves on only once a structure is accepted.
struct random_pass {
  error_handler &eh;
  const communication &ct;
  const random_term_inputs &in;
  section_terms &terms;
  structure_tables &st;
  model_tables &mt;
  // A nonzero code ends the pass and is returned to the driver, apart from and sometimes without a
  // terminating message.
  i8b failure = 0;

  farray1<i8b> &links() { return st.term_links; }
  i8b size(i8b p) const { return (*terms.term_sizes)(p); }

  // Column s of STRUC, created zero.
  bool fresh_record(i8b s) {
    grow_struc(eh, st.STRUC, s);
    if (eh.terminate)
      return false;
    // The zeroing matters even for a column that already existed: a structure given back leaves
    // next_structure where it was, so the same column is used again.
    for (i8b r = 1; r <= struc_rows; ++r)
      st.STRUC(r, s) = 0;
    return true;
  }

  // Makes room for k more parameters; the caller advances NGAMMA itself as it writes them.
  bool grow_params(i8b k) {
    grow_gamma_arrays(eh, k, st.NGAMMA, st.GAMMAS, st.GCON, &st.GTYPE);
    return !eh.terminate;
  }

  void keep_own(i8b p) { links()(p) = p; }

  void run();
  void term(i8b p);
  void model_function(i8b p, i8b t, i8b c, i8b &m, bool &done);
  void known_matrix_rule(i8b p, i8b t, i8b c, i8b m);
  void us_by_identity(i8b p, i8b t);
  void known_pair(i8b p, i8b t, i8b m, i8b o, bool mirrored);
};

void random_pass::run() {
  // The tables may differ in length, so the pass covers just the positions that all of them hold.
  const i8b nterms = std::min({term_count(mt), links().allocated() ? links().ubound() : 0,
                               terms.term_sizes->allocated() ? terms.term_sizes->ubound() : 0});
  for (i8b p = 1; p <= nterms && failure == 0 && !eh.terminate; ++p)
    if (links()(p) == 0 && holds(st.GAMMAS, p) && st.GAMMAS(p) != 0.0 && is_factor(mt, mt.NEWORD(p)))
      term(p);
}

// Sorts a term into one of three ways: a factor with its own known matrix, a plain name without a
// bracket, or a name that carries a variance model. A plain factor with levels keeps its own
// parameter, and an interaction is searched for known matrices among its factors.
void random_pass::term(i8b p) {
  const i8b t = mt.NEWORD(p);
  const i8b c = mt.INTER(1, t);
  i8b m = 0;
  if (c == code_known) {
    known_matrix_rule(p, t, c, mt.INTER(4, t));
    return;
  }
  if (mt.FACTOR(t).find('(') == std::string::npos) {
    if (mt.NLEV(t) != 0) {
      keep_own(p);
      return;
    }
    if (c > 0) {
      // A:B:C is read as (A:B):C: a factor with a known matrix written first lies at the bottom of the
      // first part, one written last is the second part. Within, it would be fitted without its matrix.
      const i8b l = first_factor(mt, t);
      const i8b r = mt.INTER(2, t);
      const auto known = [&](i8b f) { return is_factor(mt, f) && mt.INTER(1, f) == code_known; };
      // The search inside is made just when neither end factor has a known matrix and the first
      // part is itself an interaction. For A:B:C with the matrix on B the job is stopped here.
      if (const i8b inner =
              l != mt.INTER(1, t) && !known(l) && !known(r) ? inner_known_factor(mt, t, known) : 0;
          inner != 0) {
        failure = section_failure_known_inside;
        eh.eht_add({.message = "the relationship matrix of " + trimmed_name(mt, inner) +
                               " within the interaction " + trimmed_name(mt, t) +
                               " (written neither first nor last) is not implemented yet",
                    .ecode = ehc_not_implemented,
                    .terminate = true});
        return;
      }
      const bool known_operand = known(l) || known(r);
      if (!known_operand) {
        keep_own(p);
        const i8b levels = mt.FLEVEL(t);
        // Levels that are a multiple of the pedigree size suggest that the pedigree may be part of
        // the interaction: with a pedigree of 50, 200 levels draw the notice and 210 do not. A
        // size of 0 is handled apart to avoid dividing by zero.
        const bool multiple = in.pedigree_size == 0 ? levels == 0 : levels % in.pedigree_size == 0;
        if (multiple) {
          eh.eht_add(
              {.message = "Give explicit variance structure for " + padded_name(mt, t), .etype = ehs_notice});
          eh.eht_add({.message = "if it includes a pedigree component.", .etype = ehs_continuation});
        }
        return;
      }
      // Matrix 1 stands for the operand's known matrix; known_matrix_rule turns it into part 2 of
      // the store and structure class -2.
      m = 1;
    }
    known_matrix_rule(p, t, c, m);
    return;
  }
  bool done = false;
  model_function(p, t, c, m, done);
  if (!done && failure == 0 && !eh.terminate)
    known_matrix_rule(p, t, c, m);
}

// A term whose name carries its variance model.
void random_pass::model_function(i8b p, i8b t, i8b c, i8b &m, bool &done) {
  // Structures are tried at the next free column. The reference code forms a single structure
  // through newstr, and an interaction forms a chain through setstr. When done stays false, term
  // hands the term on to known_matrix_rule with whatever m was set here, 0 by default.
  const i8b s = st.next_structure;
  structure_settings settings{.trait_count = in.NTRAIT};
  i8b varscale = 0;
  if (c == code_reference) {
    if (!fresh_record(s))
      return;
    const i8b before = st.NGAMMA;
    i8b ncorr = 0;
    newstr(eh, ct, st, s, t, in.r, p, ncorr, t, false, settings, varscale, mt);
    if (eh.terminate)
      return;
    // Class 0 over the term's full size adds nothing to the term's own variance. The one parameter
    // newstr may have appended is dropped, the column is left for the next term, and the link
    // stays 0 so that known_matrix_rule lets the term keep its own parameter.
    if (st.STRUC(struc_class, s) == 0 && st.STRUC(struc_order, s) == size(p) && mt.INTER(3, t) != 0) {
      // Given back: the term keeps its own parameter.
      if (st.NGAMMA > before)
        --st.NGAMMA;
    } else {
      st.GAMMAS(p) = missing_value;
      links()(p) = s + link_unit;
      ++st.next_structure;
    }
    // A negative size marks the term as one that overlays others; overlay_pass later matches it
    // with neighbours whose sizes cancel it.
    if (mt.INTER(3, t) == 0)
      (*terms.term_sizes)(p) = -size(p);
    return;
  }
  if (c == -31 || c == -27 || c == -26 || c == -15)
    return;
  // A factor with data levels of its own needs no chain, so its matrix number goes back to
  // known_matrix_rule.
  if (mt.NLEV(t) != 0 && c != -7) {
    m = mt.INTER(4, t);
    return;
  }
  if (c <= 0)
    return;
  const i8b before = st.NGAMMA;
  i8b n = 0;
  i8b b = 0;
  setstr(eh, ct, st, s, n, in.r, t, p, st.NSTRUC, nullptr, b, varscale, settings, nullptr, mt);
  if (eh.terminate)
    return;
  // A single structure that came without parameters still needs a variance, so the term's own
  // starting value and constraint are copied into a new slot. NGAMMA then differs from before, and
  // the term is linked below like any other.
  if (n == 1 && st.NGAMMA == before && st.STRUC(struc_class, s) != 0) {
    if (!grow_params(1))
      return;
    ++st.NGAMMA;
    st.GAMMAS(st.NGAMMA) = st.GAMMAS(p);
    st.GTYPE(st.NGAMMA) = 2;
    st.GCON(st.NGAMMA) = st.GCON(p);
    st.STRUC(struc_first_param, s) = st.NGAMMA;
    st.STRUC(struc_nparam, s) = 1;
  }
  if (st.NGAMMA == before) {
    m = n;
    return;
  }
  // Two structures from column 5 give 20005. The term's own slot is cleared afterwards, since the
  // structures' parameters now take its place.
  links()(p) = n * link_unit + s;
  st.next_structure += n;
  st.GAMMAS(p) = missing_value;
  done = true;
  if (in.output_to_file)
    io_write_line(report_file_unit, format_text("(2X, A32, ' [', I0, ':', I0, '] initialized.')",
                                                {padded_name(mt, t), before + 1, st.NGAMMA}));
}

// Settles terms that have no structure yet. Without a known matrix a term keeps its own parameter
// or, for an interaction whose INTER(3) equals the trait count, gets an unstructured matrix by the
// second factor. With one, the matrix covers the whole term, the first factor or the last, tried
// in that order.
void random_pass::known_matrix_rule(i8b p, i8b t, i8b c, i8b m) {
  if (m <= 0 || c == inter_units) {
    if (st.GAMMAS(p) < -1000.0) {
      links()(p) = link_none;
      return;
    }
    // At least two residual traits are required, so a job with one trait does not take this form
    // even when the level counts agree.
    const bool us_form = c > 0 && mt.INTER(3, t) == in.NTRAIT && in.residual_traits >= 2;
    if (!us_form) {
      // A link set earlier is left alone. Otherwise the variance is constrained to be positive
      // unless the model already gave a constraint.
      if (links()(p) == 0) {
        keep_own(p);
        if (st.GCON(p) < 1)
          st.GCON(p) = gcon_positive;
      }
      return;
    }
    if (mt.NLEV(t) > 0) {
      keep_own(p);
      return;
    }
    us_by_identity(p, t);
    return;
  }
  const i8b o = in.known != nullptr ? known_matrix_order(*in.known, m) : 0;
  // Integer division makes this true for sizes from o up to 2o - 1. The test of o comes first to
  // keep zero out of the division.
  if (o != 0 && size(p) / o == 1) {
    const i8b s = st.next_structure;
    if (!fresh_record(s))
      return;
    st.STRUC(struc_order, s) = size(p);
    st.STRUC(struc_nparam, s) = 1;
    st.STRUC(struc_class, s) = -(m + 1);
    // The structure shares the term's own slot p as its variance, so no parameter is appended and
    // GAMMAS(p) must not be cleared.
    st.STRUC(struc_first_param, s) = p;
    st.STRUC(struc_subclass, s) = 1;
    st.STRUC(struc_term, s) = t;
    st.STRUC(struc_factor, s) = t;
    links()(p) = s + link_unit;
    ++st.next_structure;
    return;
  }
  // The known matrix belongs to the factor written first. An order of 0 here means that no such
  // matrix was found, which ends the pass with a failure code instead of forming a pair of order
  // 0.
  if (levels_of_first_factor(mt, t) == o && mt.NLEV(t) == 0) {
    if (o == 0 || mt.INTER(4, t) == 0) {
      failure = o == 0 ? section_failure_known_order : section_failure_operands;
      eh.eht_add({.message = "check structure for " + trimmed_name(mt, t), .etype = ehs_error});
      return;
    }
    known_pair(p, t, m, o, false);
    return;
  }
  // The known matrix belongs to the factor written last, so the pair is formed with the parameter
  // record in front.
  if (mt.INTER(4, t) == o && mt.NLEV(t) == 0) {
    if (o == 0) {
      failure = section_failure_idv;
      return;
    }
    known_pair(p, t, m, o, true);
    return;
  }
  keep_own(p);
  if (m > 1)
    eh.eht_add({.message = "Check IDV structure is correct for " + padded_name(mt, t), .etype = ehs_notice});
}

// The known-matrix record of order o and the one-parameter record of the rest; mirrored puts the
// parameter record first.
void random_pass::known_pair(i8b p, i8b t, i8b m, i8b o, bool mirrored) {
  // Both columns are created before either is filled, so a failed allocation leaves no half-built
  // pair linked to the term.
  const i8b s = st.next_structure;
  if (!fresh_record(s) || !fresh_record(s + 1))
    return;
  const i8b known_at = mirrored ? s + 1 : s;
  const i8b param_at = mirrored ? s : s + 1;
  st.STRUC(struc_order, known_at) = o;
  st.STRUC(struc_class, known_at) = -(m + 1);
  st.STRUC(struc_factor, known_at) = mt.INTER(2, t);
  // The orders must multiply to the term's size: 600 effects with a matrix of order 100 leave 6
  // for the other record.
  st.STRUC(struc_order, param_at) = size(p) / o;
  st.STRUC(struc_nparam, param_at) = 1;
  // The pair has one variance, the term's own parameter, so GAMMAS(p) stays in use.
  st.STRUC(struc_first_param, param_at) = p;
  st.STRUC(struc_factor, param_at) = mt.INTER(1, t);
  for (i8b k : {s, s + 1}) {
    st.STRUC(struc_term, k) = t;
    st.STRUC(struc_subclass, k) = 1;
    st.STRUC(struc_formed, k) = 1;
  }
  links()(p) = 2 * link_unit + s;
  st.next_structure += 2;
}

void random_pass::us_by_identity(i8b p, i8b t) {
  const i8b n = in.NTRAIT;
  // Two traits need 3 parameters and three need 6, one for each element of the packed lower
  // triangle.
  const i8b k = n * (n + 1) / 2;
  const i8b s = st.next_structure;
  // Columns and parameter space are secured before NGAMMA moves, so a failure here leaves the
  // parameter count as it was.
  if (!fresh_record(s) || !fresh_record(s + 1) || !grow_params(k))
    return;
  const i8b first = st.NGAMMA + 1;
  for (i8b i = 1; i <= k; ++i) {
    ++st.NGAMMA;
    // The packed order of r and of the new parameters is the same, so element i of one starts
    // element i of the other at 0.033 of its value.
    st.GAMMAS(st.NGAMMA) = us_start_share * reference_value(in.r, i);
    st.GCON(st.NGAMMA) = gcon_positive;
  }
  const i8b right = mt.INTER(2, t);
  st.STRUC(struc_order, s) = n;
  st.STRUC(struc_nparam, s) = k;
  st.STRUC(struc_class, s) = 9;
  st.STRUC(struc_first_param, s) = first;
  st.STRUC(struc_factor, s) = mt.INTER(1, t);
  st.STRUC(struc_order, s + 1) = mt.INTER(4, t);
  // The second structure is an identity, class 0, unless its factor has a known matrix.
  st.STRUC(struc_class, s + 1) = is_factor(mt, right) && mt.INTER(1, right) == code_known ? -2 : 0;
  st.STRUC(struc_factor, s + 1) = right;
  for (i8b j : {s, s + 1}) {
    st.STRUC(struc_term, j) = t;
    st.STRUC(struc_subclass, j) = 1;
    st.STRUC(struc_formed, j) = 1;
  }
  eh.eht_add({.message = "Assuming US x I variance structure for " + trimmed_name(mt, t), .etype = ehs_note});
  st.GAMMAS(p) = missing_value;
  // Two structures from s, in the packed form that nullstr reads.
  links()(p) = 2 * link_unit + s;
  st.next_structure += 2;
}

} // namespace

// Returns 0 on success or a section_failure code. Without term tables there is nothing to do, and
// 0 is returned as well.
i8b random_term_pass(error_handler &eh, const communication &ct, const random_term_inputs &in,
                     section_terms &terms, structure_tables &st) {
  if (terms.mt == nullptr || terms.term_sizes == nullptr)
    return 0;
  random_pass pass{eh, ct, in, terms, st, *terms.mt};
  pass.run();
  return pass.failure;
}

// ---- The overlay pass -------------------------------------------------------------------------------

namespace {

// Resolves terms that share equations with others, marked by a negative size. Positions are
// visited from last to first, and a match needs sizes that sum to zero. Two or more negative
// neighbours are handled by group, and a single one by alone, which removes the overlaying term
// from the tables.
struct overlay {
  error_handler &eh;
  section_terms &terms;
  structure_tables &st;
  model_tables &mt;
  i8b limit = 0; // positions at or after it are not visited again
  bool removed = false;

  i8b &size(i8b q) { return (*terms.term_sizes)(q); }
  i8b &link(i8b q) { return st.term_links(q); }
  i8b nterms() const { return mt.NFACTP; }
  // Needs terms.blocks to be set, which big_chunk_of_aidata checks before the pass runs.
  i8b block(i8b q) const { return holds(*terms.blocks, q) ? (*terms.blocks)(q) : 0; }
  std::string name(i8b q) const { return trimmed_name(mt, mt.NEWORD(q)); }

  void note(i8b member, i8b base) {
    eh.eht_add(
        {.message = "structure " + name(member) + " overlays structure " + name(base), .etype = ehs_note});
  }
  void fail(std::string_view text, i8b q) {
    eh.eht_add({.message = std::string(text) + padded_name(mt, mt.NEWORD(q)), .etype = ehs_error});
  }

  void remove(i8b q);
  void group(i8b q);
  void alone(i8b q);
  bool search_forward(i8b q, i8b &last);
  bool search_backward(i8b q, i8b &first);
  void run();
};

// Takes position q out of the per-term tables by shifting later entries down. GAMMAS is not
// shifted: a moved term's link still names its old slot, and overlay_pass uses that to bring the
// value along.
void overlay::remove(i8b q) {
  const i8b t = mt.NEWORD(q);
  if (is_factor(mt, t))
    terms.equations -= mt.FLEVEL(t);
  const i8b n = nterms();
  for (i8b p = q; p < n; ++p) {
    mt.NEWORD(p) = mt.NEWORD(p + 1);
    size(p) = size(p + 1);
    link(p) = link(p + 1);
    if (holds(*terms.blocks, p + 1))
      (*terms.blocks)(p) = (*terms.blocks)(p + 1);
  }
  size(n) = 0;
  link(n) = 0;
  if (st.GAMMAS(n) == 0.0)
    st.GAMMAS(n) = missing_value;
  --mt.NFACTP;
  removed = true;
}

// The run of negative sizes ending at q overlays the position before it or the one after q.
void overlay::group(i8b q) {
  // Sizes 6, -2, -4 with q on the last give a total of -6, which the 6 in front matches. The
  // members then become 2 and 4, while the base drops to size 0 with its link set to minus its
  // position, so its 6 equations are not counted twice.
  i8b first = q;
  i8b total = 0;
  while (first >= 1 && size(first) < 0)
    total += size(first--);
  const i8b start = first + 1;
  i8b base = 0;
  if (first >= 1 && size(first) == -total)
    base = first;
  else if (q + 1 <= nterms() && size(q + 1) == -total)
    base = q + 1;
  if (base == 0) {
    // Without a base the group stays as it is; the driver stops the job after the structures.
    fail("failed overlaying ", q);
    // Moving the limit keeps the remaining members, whose sizes stay negative, from being tried
    // again one by one.
    limit = start;
    return;
  }
  for (i8b m = start; m <= q; ++m) {
    note(m, base);
    size(m) = -size(m);
  }
  terms.equations -= size(base);
  size(base) = 0;
  link(base) = -base;
  st.GAMMAS(base) = missing_value;
  // The base may lie before the members, so the limit takes the lower of the two and neither is
  // visited again.
  limit = std::min(start, base);
}

bool overlay::search_forward(i8b q, i8b &last) {
  // Starts from the negative size and adds the following terms until they cancel it: -6, 2, 4
  // gives -4 and then 0, so the last covered term is q + 2. A sum above zero means that the sizes
  // cannot fit exactly.
  i8b sum = size(q);
  for (i8b j = q + 1; j <= nterms(); ++j) {
    sum += size(j);
    if (sum == 0) {
      last = j;
      return true;
    }
    if (sum > 0)
      return false;
  }
  return false;
}

// The same match towards lower positions, going no further than NFRSTG. Positions of size 0, such
// as a base already overlaid, are passed over so that they cannot become an end of the range.
bool overlay::search_backward(i8b q, i8b &first) {
  i8b sum = size(q);
  for (i8b j = q - 1; j >= terms.NFRSTG && j >= 1; --j) {
    if (size(j) == 0)
      continue;
    sum += size(j);
    if (sum == 0) {
      first = j;
      return true;
    }
    if (sum > 0)
      return false;
  }
  return false;
}

void overlay::alone(i8b q) {
  const farray1<i8b> &group_of = mt.TERMLINK;
  const auto grp = [&](i8b p) { return holds(group_of, p) ? group_of(p) : 0; };
  // The forward search is left out when q shares its TERMLINK group with the term before it and
  // not with the one after; then just the terms in front can be the ones it covers. A failed
  // forward search still falls back to the backward one.
  const bool forwards = q == 1 || grp(q) != grp(q - 1) || (q + 1 <= nterms() && grp(q) == grp(q + 1));
  i8b from = 0;
  i8b to = 0;
  bool forward_found = false;
  if (forwards && search_forward(q, to)) {
    from = q + 1;
    forward_found = true;
  } else if (search_backward(q, from)) {
    to = q - 1;
  } else {
    fail("Failed overlaying ", q);
    limit = q;
    return;
  }
  for (i8b m = from; m <= to; ++m) {
    note(q, m);
    // Structures formed for a covered term are withdrawn before its link is overwritten, since the
    // link is what locates them.
    if (link(m) > link_unit)
      nullstr(st.GAMMAS, st.GCON, link(m), st.STRUC);
    link(m) = -q;
    st.GAMMAS(m) = missing_value;
  }
  // The first covered term takes over the structures of q. This must come before remove, which
  // shifts q's link away.
  link(forward_found ? q + 1 : from) = link(q);
  limit = forward_found ? q : from;
  remove(q);
}

void overlay::run() {
  limit = nterms() + 1;
  // Going downwards, a removal shifts just the positions already dealt with, so the terms still to
  // come keep their numbers.
  for (i8b q = nterms(); q >= std::max<i8b>(terms.NFRSTG, 1); --q) {
    if (q >= limit)
      continue;
    const i8b sz = size(q);
    if (sz >= 0) {
      const i8b t = mt.NEWORD(q);
      // A reference-coded term with no levels of its own in INTER(3) has nothing left to fit and
      // is removed.
      if (is_factor(mt, t) && mt.INTER(1, t) == code_reference && mt.INTER(3, t) <= 0) {
        if (block(q) == 1)
          terms.coded_equations -= sz;
        remove(q);
      }
      continue;
    }
    if (q > 1 && size(q - 1) < 0)
      group(q);
    else
      alone(q);
  }
}

} // namespace

// Returns true when at least one term was removed, and just then is the parameter list renumbered.
// Nothing is done when a table is shorter than the number of terms.
bool overlay_pass(error_handler &eh, section_terms &terms, structure_tables &st) {
  if (terms.mt == nullptr || terms.term_sizes == nullptr)
    return false;
  model_tables &mt = *terms.mt;
  const i8b nterms = std::min({term_count(mt), terms.term_sizes->allocated() ? terms.term_sizes->ubound() : 0,
                               st.term_links.allocated() ? st.term_links.ubound() : 0,
                               st.GAMMAS.allocated() ? st.GAMMAS.ubound() : 0});
  if (nterms < mt.NFACTP)
    return false;
  overlay pass{eh, terms, st, mt};
  pass.run();
  if (!pass.removed)
    return false;
  // After term 3 is removed, the old term 4 sits at position 3 with link 4, so GAMMAS(4) moves to
  // slot 3 and the link becomes 3. The ascending order empties slot 4 before the next term's value
  // arrives there. Links above link_unit name structures and stay as they are.
  for (i8b q = std::max<i8b>(terms.NFRSTG, 1); q <= mt.NFACTP; ++q) {
    const i8b l = st.term_links(q);
    if (q < l && l <= link_unit && holds(st.GAMMAS, l)) {
      st.GAMMAS(q) = st.GAMMAS(l);
      if (holds(st.GCON, l) && holds(st.GCON, q))
        st.GCON(q) = st.GCON(l);
      st.GAMMAS(l) = missing_value;
      st.term_links(q) = q;
    }
  }
  chkstr(mt.NFACTP, st);
  return true;
}

// ---- Reports and held parameters --------------------------------------------------------------------

void note_step_size(error_handler &eh, wp step_size) {
  // Factors from 0.95 to 1.05 are close enough to 1 to go unreported. A larger one is shown as its
  // reciprocal, so 2 appears as 0.500 followed by SC.
  constexpr wp lower = static_cast<wp>(0.95F);
  constexpr wp upper = static_cast<wp>(1.05F);
  const std::string text = "initial updates will be shrunk by factor ";
  // 0 is the reset value of an option not given: no shrinking was asked for.
  if (step_size <= 0.0)
    return;
  if (step_size < lower)
    eh.eht_add({.message = text + format_text("(F8.3)", {step_size}), .etype = ehs_note});
  else if (step_size > upper)
    eh.eht_add({.message = text + format_text("(F8.3)", {1.0 / step_size}) + " SC", .etype = ehs_note});
}

// Sets constraint code 14 on the parameters named in hold. An unallocated list holds nothing, and
// an allocated but empty one holds everything from NFRSTG on, except keep and parameters whose
// code is already at or above gcon_fixed. The list must be in ascending order of absolute value,
// because the cursor moves forward with p.
void hold_parameters(const farray1<i8b> &hold, i8b NFRSTG, i8b keep, structure_tables &st) {
  if (!hold.allocated())
    return;
  const i8b last = std::min(st.NGAMMA, st.GCON.allocated() ? st.GCON.ubound() : 0);
  const auto holdable = [&](i8b p) { return p != keep && st.GCON(p) < gcon_fixed; };
  if (hold.size() == 0) {
    for (i8b p = std::max<i8b>(NFRSTG, 1); p <= last; ++p)
      if (holdable(p))
        st.GCON(p) = 14;
    return;
  }
  i8b cursor = hold.lbound();
  for (i8b p = std::max<i8b>(NFRSTG, 1); p <= last && cursor <= hold.ubound(); ++p) {
    // Entries passed over by p no longer apply; the cursor never moves back.
    while (cursor <= hold.ubound()) {
      const i8b e = hold(cursor);
      if (e == 0)
        return;
      if (e > 0 && p > e) {
        ++cursor;
        continue;
      }
      if (e < 0 && p > -e) {
        ++cursor;
        continue;
      }
      break;
    }
    if (cursor > hold.ubound())
      return;
    const i8b e = hold(cursor);
    if (e == 0)
      return;
    // A positive entry names one parameter and a negative one a range up to it: the list 3, -7
    // with NFRSTG 1 holds 3 through the first entry and 4 to 7 through the second. A zero ends the
    // list.
    const bool held = e > 0 ? p == e : p <= -e;
    if (held && holdable(p))
      st.GCON(p) = 14;
    if (e > 0 && p == e)
      ++cursor;
  }
}

void scale_default_starts(structure_tables &st, i8b nterms, wp r1, i8b sections, i8b varscale) {
  constexpr wp default_start = static_cast<wp>(0.1F);
  if (sections <= 1 && varscale <= 0)
    return;
  // The comparison is exact, so just starts still at the default are scaled. A second call leaves
  // them alone, since a scaled value no longer equals the default unless r1 is 1.
  for (i8b p = 1; p <= nterms && holds(st.GAMMAS, p); ++p)
    if (st.GAMMAS(p) == default_start)
      st.GAMMAS(p) = r1 * default_start;
}

// ---- The stage --------------------------------------------------------------------------------------

namespace {

// special_matrices adds the structure's column number to one of these bases and power_structures
// takes it off again: 6003 is a spatial structure in column 3 and 7003 an own one.
constexpr i8b storage_spatial = 6000;
constexpr i8b storage_code_own = 7000;

// Carries what the steps of one run share: the caller's tables by reference, the starting
// covariances in r and the tie groups in work. The steps are not independent, and
// big_chunk_of_aidata gives the order they rely on.
struct sections_stage {
  error_handler &eh;
  const communication &ct;
  core_data &cdt;
  section_terms &terms;
  structure_tables &st;
  const structure_section_inputs &in;
  model_tables &mt;
  farray1<i8b> work{}; // the tie groups of the parameters
  std::vector<wp> r{}; // the packed trait (co)variances from 1 and the marker
  bool weighted = false;
  bool special = false;
  i8b failure = 0;

  i8b nterms() const { return mt.NFACTP; }
  // The view points into r and is valid only until r is assigned again, so starting_variances has
  // to size r before this is used.
  fspan1<wp> reference() { return fspan1<wp>(r.data(), 1, static_cast<i8b>(r.size())); }

  void start();
  void record_weights();
  void traits_and_records();
  bool starting_variances();
  void counts();
  void residual_sections(i8b sections_on_entry);
  void special_matrices();
  void parameter_types();
  void rebuild_entry_map();
  void power_structures();
  void reports();
  void initial_values();
  void confounded_residual_scale();
  void leave_tables_allocated();
};

// Drops the tables an earlier run may have left, so that nothing below mistakes old entries for
// its own. It also notes whether the records are weighted and whether a factor needs the parameter
// gaps closed in initial_values.
void sections_stage::start() {
  st.STRUC.deallocate();
  st.NRSECT.deallocate();
  st.GTYPE.deallocate();
  st.term_links.deallocate();
  st.entry_map.deallocate();
  terms.coded_equations = 0;
  weighted = cdt.weight_column > 0 || cdt.total_column_2 > 0 || cdt.family_code[0] >= 2 ||
             cdt.family_code[1] >= 2 || cdt.link_code[0] >= 2 || cdt.link_code[1] >= 2;
  const std::string xfa = "xfa" + ct.fun_open_brace;
  for (i8b f = mt.NFACT; f >= 1 && !special; --f)
    if (is_factor(mt, f))
      special = mt.FACTOR(f).rfind(xfa, 0) == 0 || mt.INTER(1, f) == code_reference ||
                (mt.INTER(1, f) == -2 && mt.INTER(4, f) >= 2);
}

// Writes the record weights as a diagonal or tridiagonal matrix into part 1 of the known matrices.
// Without weights, the record map is still emptied, so an old one is not carried over.
void sections_stage::record_weights() {
  if (in.record_map != nullptr)
    reallocate_integer_i8b_1d(eh, *in.record_map, {.upper = 0});
  if (eh.terminate || !weighted)
    return;
  ainv_mtxs &known = cdt.known_matrices;
  const i8b id = known.amtxs_register_to_ainv(eh, 1);
  i8b pos = 0;
  if (!eh.terminate)
    known.amtxs_pos_integer_i8b(id, pos, nullptr, nullptr, &eh);
  if (eh.terminate || pos < 1)
    return;
  ainv_mtx &w = known.m(pos);
  const i8b n = in.weights.size();
  // The thresholds' tridiagonal blocks hold two values per data value (the diagonal, then the coupling
  // with the next threshold), which the generalised pass fills before every iteration.
  const i8b per_value = cdt.threshold_count >= 2 ? 2 : 1;
  if (!alloc_guarded(eh, per_value * n, per_value * n, sizeof(wp),
                     [&] { w.AINV.allocate(1, per_value * n); }))
    return;
  // With one value per record the weights lie side by side; with thresholds they fill the odd
  // places and the loop below puts zeros in the even ones, giving w1, 0, w2, 0.
  for (i8b i = 1; i <= n; ++i)
    w.AINV(per_value * (i - 1) + 1) = in.weights(in.weights.lbound() + i - 1);
  for (i8b i = 1; per_value == 2 && i <= n; ++i)
    w.AINV(2 * i) = 0.0;
  if (in.record_map != nullptr && in.record_map_flag == 0 && cdt.family_code[0] != 9) {
    reallocate_integer_i8b_1d(eh, *in.record_map, {.upper = in.analysis_records});
    if (eh.terminate)
      return;
    for (i8b i = 1; i <= in.analysis_records; ++i)
      (*in.record_map)(i) = i;
  }
  w.is_weights = true;
  // Several traits weigh each of a record's values: the pass writes one weight per value.
  w.nrow = cdt.NTRAIT > 1 && cdt.threshold_count < 2 ? n : in.analysis_records;
  const i8b L = cdt.threshold_count;
  if (L < 2) {
    w.storage_type = storage_diagonal;
    w.thrlev = L == 1 ? 0 : L;
  } else {
    w.storage_type = storage_tridiagonal;
    w.thrlev = L;
    w.ngroups = L; // the iteration reads the block size here: not one weight per value
    w.nrow = in.analysis_records * L;
    if (st.NSECT > 1 || st.NDIM > 2)
      // The blocks weigh one section of the records crossed with the thresholds: run on, the job would
      // reach set-up it cannot pass, or fit the blocks as some other residual.
      eh.eht_add({.message = "Sorry. Multiple threshold model not allowed in this R structure",
                  .etype = ehs_error,
                  .terminate = true});
  }
  cdt.AIOPT(8) = 1;
}

// Chooses NTRT, the number of traits the residual is formed for: the trait count, or the ASMV
// setting when that is 1 or more. The choice feeds the section dimensions, the parameter types and
// the random-term pass, so it must be made first.
void sections_stage::traits_and_records() {
  const i8b NTRAIT = std::max<i8b>(cdt.NTRAIT, 1);
  i8b per_trait = in.response_values / NTRAIT;
  cdt.NTRT = cdt.NTRAIT;
  const std::string missing = "you may need to explicitly fit missing values";
  if (cdt.asmv == 1) {
    cdt.NTRT = 1;
    if (per_trait != cdt.number_of_records_read && cdt.mv_term_index == -2)
      eh.eht_add({.message = missing, .etype = ehs_warning});
  } else if (cdt.asmv > 1) {
    cdt.NTRT = cdt.asmv;
    per_trait = in.response_values / cdt.asmv;
    if (cdt.number_of_records_read != in.analysis_records && st.NDIM > 1)
      eh.eht_add({.message = missing, .etype = ehs_warning});
    if (cdt.weight_column > 0)
      eh.eht_add({.message = "model may not converge correctly when ASMV " + num(cdt.asmv) +
                             " is used with weights that vary across traits, use a univariate form instead",
                  .etype = ehs_warning});
  }
}

bool sections_stage::starting_variances() {
  const i8b n = std::max<i8b>(cdt.NTRAIT, 1);
  // Three traits need 6 packed elements and one more for the marker starte writes behind them.
  const i8b k = n * (n + 1) / 2 + 1;
  if (!alloc_guarded(eh, k, k, sizeof(wp), [&] { r.assign(static_cast<std::size_t>(k), 0.0); }))
    return false;
  // The requested covariance factor 0.7 lies above the variance factor 0.5, so starte replaces it
  // by 0.9 times 0.5, about 0.45.
  starte(eh, ct, in.responses, in.positions, reference(), n, in.analysis_records, 0.5, 0.7, 0);
  if (eh.terminate)
    return false;
  // Without a given section the residual is one section of at most two dimensions. This overwrites
  // NSECT, which is why the driver saves its entry value beforehand.
  if (st.NSECT == 0) {
    st.NSECT = 1;
    st.NDIM = std::min<i8b>(cdt.NTRT, 2);
  }
  if (st.NDIM == 0)
    st.NDIM = 2;
  scale_default_starts(st, nterms(), r.front(), st.NSECT, residual_varscale(cdt, st));
  return true;
}

void sections_stage::counts() {
  // This is a first allowance, not a count: 4 random terms with one section of two dimensions give
  // 12 + 2 + 5 = 19 columns. The passes grow STRUC when they need more, and special_matrices later
  // sets the number really formed.
  st.NSTRUC = 3 * in.random_terms + st.NSECT * st.NDIM + 5;
  for (i8b p = 1; p <= nterms(); ++p) {
    const i8b b = holds(*terms.blocks, p) ? (*terms.blocks)(p) : 0;
    if (b > 0 && b != in.left_out_block)
      terms.coded_equations += (*terms.term_sizes)(p);
  }
  // The terms take the first positions with their own parameters, and structures append behind
  // them.
  st.NGAMMA = nterms();
  l_reallocate_gamma_stuff(eh, nterms(), st, work);
  if (!eh.terminate)
    reallocate_integer_i8b_1d(eh, st.term_links, {.upper = nterms(), .fill = 0});
  if (!eh.terminate)
    grow_struc(eh, st.STRUC, st.NSTRUC);
  if (eh.terminate)
    return;
  // The terms' own parameters start from the model's starting values and constraints.
  for (i8b p = 1; p <= nterms(); ++p) {
    st.GAMMAS(p) = holds(mt.TERMINIT, p) ? mt.TERMINIT(p) : 0.0;
    const i8b t = mt.NEWORD(p);
    st.GCON(p) = t >= 1 && holds(mt.GMCSTR, t) ? mt.GMCSTR(t) : 0;
  }
}

// Forms the residual structures before the random terms take their columns. Without a residual
// model the default sections are built, and NSECT must then have been 0 on entry. Missing design
// records end either way with a not-implemented message.
void sections_stage::residual_sections(i8b sections_on_entry) {
  if (!in.residual_given) {
    if (sections_on_entry != 0) {
      eh.eht_add(
          {.message = "was expected LL2 to be zero, LL2 = " + num(sections_on_entry), .etype = ehs_internal});
      return;
    }
    if (in.sections == nullptr) {
      eh.eht_add(
          {.message = "the default residual sections without the design's records are not implemented yet",
           .ecode = ehc_not_implemented});
      return;
    }
    // The inputs are copied because their reference values must point at this stage's r, and the
    // caller's originals are constant.
    default_section_inputs sections = *in.sections;
    sections.r = fspan1<const wp>(r.data(), 1, static_cast<i8b>(r.size()));
    bool two_way = false;
    wp scratch = 0.0;
    not_autoar(eh, ct, sections, st, two_way, scratch);
    // The default sections leave NSTRUC at the next free structure: the random terms' come after.
    st.next_structure = st.NSTRUC;
    return;
  }
  if (in.residual == nullptr || in.completion == nullptr) {
    eh.eht_add({.message = "the residual model without the design's records is not implemented yet",
                .ecode = ehc_not_implemented});
    return;
  }
  residual_inputs residual = *in.residual;
  residual.r = reference();
  i8b fail = 0;
  i8b varscale = residual_varscale(cdt, st);
  have_rcov(eh, ct, st, mt, varscale, residual, *in.completion, fail);
  if (fail != 0)
    failure = section_failure_residual;
}

void sections_stage::special_matrices() {
  // next_structure names the first free column, so the last one formed lies just before it. This
  // replaces the allowance made in counts.
  st.NSTRUC = st.next_structure - 1;
  ainv_mtxs &known = cdt.known_matrices;
  for (i8b s = 1; s <= st.NSTRUC && s <= st.STRUC.ubound(2); ++s) {
    const i8b cls = st.STRUC(struc_class, s);
    if (cls != 6 && cls != 7)
      continue;
    // The new matrix becomes part c + 1 of the store, while its name goes to index -c of the name
    // table.
    const i8b c = cdt.ainv_part_count;
    cdt.ainv_part_count = c + 1;
    const i8b f = st.STRUC(struc_factor, s);
    const std::string name = cls == 7 ? "OWN R" : is_factor(mt, f) ? mt.FACTOR(f) : "Spatial";
    if (holds(cdt.variance_model_names, -c))
      cdt.variance_model_names(-c) = pad_string(name, static_cast<i4b>(variance_model_name_width));
    const i8b id = known.amtxs_register_to_ainv(eh, c + 1);
    i8b pos = 0;
    if (!eh.terminate)
      known.amtxs_pos_integer_i8b(id, pos, nullptr, nullptr, &eh);
    if (eh.terminate)
      return;
    if (pos < 1)
      continue;
    ainv_mtx &m = known.m(pos);
    m.name = name;
    m.nrow = st.STRUC(struc_order, s);
    // The code is a note to power_structures, which finds the STRUC column again from it and
    // completes the matrix.
    m.storage_type = (cls == 7 ? storage_code_own : storage_spatial) + s;
  }
}

// Points each tied parameter at the first member of its group. With groups 0, 0, 5, 0, 5 in work,
// entries 3 and 5 both become 3, and the untied ones are left alone. The inner search needs no
// bound, as it stops at p at the latest.
void sections_stage::rebuild_entry_map() {
  const i8b n =
      std::min(work.allocated() ? work.ubound() : 0, st.entry_map.allocated() ? st.entry_map.ubound() : 0);
  for (i8b p = 1; p <= n; ++p) {
    if (work(p) <= 0)
      continue;
    i8b q = 1;
    while (work(q) != work(p))
      ++q;
    st.entry_map(p) = q;
  }
}

void sections_stage::parameter_types() {
  // One place more than NGAMMA is made ready, as the loop below also sets the type of that spare
  // slot.
  l_reallocate_gamma_stuff(eh, st.NGAMMA + 1, st, work);
  if (eh.terminate)
    return;
  work(st.NGAMMA + 1) = 0;
  // One trait in one section gives 1 + 1 = 2 and type 2; more of either gives type 1. The
  // sections' own scale parameters are set to type 1 afterwards in both cases.
  const i8b type = cdt.NTRT + st.NSECT == 2 ? 2 : 1;
  for (i8b p = 1; p <= st.NGAMMA + 1; ++p) {
    const i8b link = p <= nterms() && holds(st.term_links, p) ? st.term_links(p) : 0;
    if ((st.GTYPE(p) == 0 || st.GTYPE(p) > 7) && (p > nterms() || st.GAMMAS(p) != 0.0 || link != 0))
      st.GTYPE(p) = type;
  }
  rebuild_entry_map();
  for (i8b s = 1; s <= st.NSECT && st.NRSECT.allocated() && s <= st.NRSECT.ubound(2); ++s) {
    const i8b g = st.NRSECT(2, s);
    if (g < 1)
      continue;
    l_reallocate_gamma_stuff(eh, g, st, work);
    if (eh.terminate)
      return;
    st.GTYPE(g) = 1;
  }
}

namespace {

// The distance structures a job may fit, whose fits agree with a dense REML computation: the power
// models (exponential, Gaussian, Euclidean) and the range models (spherical, circular, linear variance)
// over the levels of one factor, over the points of a two-field factor, over the values of one data field
// in a residual of one section or of two data fields in any residual section, with one block of points.
// Groups of points and the Matern model are refused rather than fitted as another model.
constexpr i8b struc_group_field = 9; // a grouping field forms blocks of points

bool fitted_power_form(const structure_tables &st, i8b s) {
  if (s < 1 || !st.STRUC.allocated() || s > st.STRUC.ubound(2))
    return true; // the set-up reports a structure outside the table
  const i8b model = st.STRUC(struc_subclass, s), link = st.STRUC(struc_data_link, s);
  // A positive link is a residual's data field (100 a + b: fields a and b). Over one field only a
  // residual of one section has been checked; over two, sections too.
  const bool layout = link <= 0 || (link < 100 && st.NSECT == 1) || (link >= 100 && link < 10000);
  // Link 305 means fields 3 and 5 and is accepted with several sections, while link 4 means one
  // field and needs a single section.
  return model >= 1 && model <= 7 && model != 6 && layout && st.STRUC(struc_group_field, s) <= 0;
}

// After the set-up: the control vector names one block of points. Over one coordinate the exponential,
// Gaussian and linear-variance models with one correlation parameter have been checked; over two, the
// power and range models, with one variance of their own or a variance a point.
bool fitted_power_layout(const structure_tables &st, i8b s, const farray1<i8b> &control) {
  // The second and fourth entries are read below, so a shorter vector counts as a layout that is
  // not fitted.
  if (!control.allocated() || control.size() < 4)
    return false;
  const i8b coordinates = control(control.lbound() + 1), blocks = control(control.lbound() + 3);
  const i8b model = st.STRUC(struc_subclass, s), ncorr = st.STRUC(struc_ncorr, s);
  if (blocks >= 2)
    return false;
  if (coordinates == 1)
    return (model == 1 || model == 2 || model == 7) && ncorr <= 1;
  return coordinates == 2;
}

void refuse_power_form(error_handler &eh) {
  eh.eht_add({.message = "the fit of spatial power and distance structures other than the power and range "
                         "models over the levels of one factor, the points of a two-field factor or the "
                         "data fields of a residual of one section is not implemented yet",
              .ecode = ehc_not_implemented,
              .terminate = true});
}

} // namespace

// Completes the matrices that special_matrices left with a placeholder storage code; codes up to 9
// are ordinary storage and are skipped. A spatial structure is checked twice, by its STRUC column
// before the set-up and by the control vector the set-up produced after it.
void sections_stage::power_structures() {
  ainv_mtxs &known = cdt.known_matrices;
  for (i8b k = 1; k <= cdt.ainv_part_count && k <= known.NAINV && holds(known.nainv_ids, k); ++k) {
    i8b pos = 0;
    if (known.nainv_ids(k) > 0)
      known.amtxs_pos_integer_i8b(known.nainv_ids(k), pos);
    if (pos < 1)
      continue;
    ainv_mtx &m = known.m(pos);
    const i8b code = m.storage_type;
    if (code <= 9)
      continue;
    if (code < storage_spatial) {
      eh.eht_add({.message = "NESTR IS NOT WORKING AFTER REFACTOR", .etype = ehs_internal});
      return;
    }
    if (code < storage_code_own) {
      const i8b s = code - storage_spatial;
      if (in.power == nullptr || !fitted_power_form(st, s)) {
        refuse_power_form(eh);
        return;
      }
      // From here on m may refer to an entry that has moved, so this branch uses the position
      // found again and never m.
      setup_power_structures(eh, known.nainv_ids(k), known, st, *in.power);
      if (eh.terminate)
        return;
      // The set-up may have moved the store's entries, so the entry is found again.
      known.amtxs_pos_integer_i8b(known.nainv_ids(k), pos);
      if (pos < 1 || !fitted_power_layout(st, s, known.m(pos).LAINV)) {
        refuse_power_form(eh);
        return;
      }
      continue;
    }
    // The code's column number must exist in STRUC; 7003 needs at least three columns.
    if (code - storage_code_own > (st.STRUC.allocated() ? st.STRUC.ubound(2) : 0)) {
      eh.eht_add({.message = "unable to setup spatial structures", .etype = ehs_error});
      failure = section_failure_spatial;
      return;
    }
    if (!alloc_guarded(eh, 2, 2, sizeof(i8b), [&] {
          if (!m.LAINV.allocated() || m.LAINV.ubound() < 2)
            m.LAINV.allocate(1, 2);
        }))
      return;
    m.LAINV(1) = 1;
    m.LAINV(2) = 1;
  }
}

void sections_stage::reports() {
  eh.eht_add({.message = "forming " + num(terms.equations - terms.coded_equations - 1) +
                         " equations: " + num(in.dense_block - 1) + " dense",
              .etype = ehs_note});
  note_step_size(eh, cdt.step_size);
  if (cdt.AIOPT(51) > 0) {
    cdt.AIOPT(50) = 4;
    cdt.AIOPT(51) = 3;
  } else {
    cdt.AIOPT(50) = 1;
    cdt.AIOPT(51) = 1;
  }
  // counts has reset the terms' starts from the model since the first scaling, and the residual
  // terms may have chosen the sigma scale meanwhile, so the defaults are scaled here under the
  // scale now in force.
  if (const i8b varscale = residual_varscale(cdt, st); varscale > 0 && !r.empty())
    scale_default_starts(st, nterms(), r.front(), st.NSECT, varscale);
  // With a single section its scale parameter is kept out of the hold list.
  const i8b keep = st.NSECT == 1 && st.NRSECT.allocated() && st.NRSECT.ubound(2) >= 1 ? st.NRSECT(2, 1) : 0;
  hold_parameters(cdt.hold, cdt.NFRSTG, keep, st);
}

void sections_stage::initial_values() {
  // Given values come first, so that the unit scale set below has the last word.
  if (in.apply_initial_values) {
    in.apply_initial_values(eh);
    if (eh.terminate)
      return;
  }
  // One trait in one section: the section's free scale is σ², which the fit profiles out, so it
  // stays 1.0 whatever value a given start or a tie put there; a fixed (code 4) scale keeps its value.
  if (st.NSECT == 1 && cdt.NTRAIT < 2 && st.NRSECT.allocated() && st.NRSECT.ubound(2) >= 1) {
    const i8b j = st.NRSECT(2, 1);
    if (holds(st.GAMMAS, j) && holds(st.GCON, j) && st.GCON(j) != gcon_fixed && st.GAMMAS(j) != missing_value)
      st.GAMMAS(j) = 1.0;
  }
  if (in.residual_given || special)
    for (i8b p = nterms() + 1; p <= st.NGAMMA; ++p)
      if (holds(st.GAMMAS, p) && st.GAMMAS(p) == missing_value)
        moveup(p, st, work);
  // The moves also shifted the tie groups in work, so the map made in parameter_types no longer
  // fits the positions.
  rebuild_entry_map();
}

// One trait: a section's variance is one scale, which its free scale and the free variances of its
// structures would share: a scale times a structure's variances is all the data see. The fit would stop
// on a singular information matrix far from any maximum. Held at 1 under the sigma scale, the section's
// scale leaves the variances of one structure to stand for it.
void sections_stage::confounded_residual_scale() {
  // Several traits and weighted records are left out, and so are the default sections, since the
  // reasoning above concerns a given residual model with one trait.
  if (!in.residual_given || cdt.NTRAIT >= 2 || weighted || !st.NRSECT.allocated())
    return;
  const i8b sections = std::min(st.NSECT, st.NRSECT.ubound(2));
  const auto free = [&](i8b j) { return holds(st.GCON, j) && st.GCON(j) != gcon_fixed; };
  for (i8b sc = 1; sc <= sections; ++sc) {
    // What already carries the section's scale: its own variance, or the first structure with variances.
    std::string carrier = free(st.NRSECT(2, sc)) ? "the residual variance" : "";
    for (i8b k = st.NRSECT(3, sc); k < st.NRSECT(3, sc) + st.NDIM && k <= st.STRUC.ubound(2); ++k) {
      const i8b first = st.STRUC(struc_first_param, k), p = st.STRUC(struc_nparam, k);
      bool variances = false;
      // A structure's correlations come first and its variances after them: with first 10, three
      // parameters and one correlation, just 11 and 12 are tested. A variance fixed by its
      // constraint does not count, as it cannot trade off against another scale.
      for (i8b j = first + std::max<i8b>(st.STRUC(struc_ncorr, k), 0); first >= 1 && j < first + p; ++j)
        variances = variances || free(j);
      if (!variances)
        continue;
      const std::string name = trimmed_name(mt, st.STRUC(struc_factor, k));
      // The first carrier is accepted and remembered; it is the second one in the same section
      // that makes the model unidentifiable.
      if (carrier.empty()) {
        carrier = "those of " + name;
        continue;
      }
      eh.eht_add({.message = name + " has variances of its own beside " + carrier + ", which confounds them",
                  .etype = ehs_error,
                  .ecode = ehc_invalid_input,
                  .terminate = true});
      // The sigma scale frees the section's own scale, so the hint helps just when that is the
      // other carrier, not when two structures both have variances.
      if (carrier == "the residual variance")
        eh.eht_add({.message = std::string("specify Sigma parameterization via the options") +
                               (ct.sa_like ? "" : ", by setting varscale to 1.0"),
                    .etype = ehs_continuation});
      return;
    }
  }
}

// Gives unformed tables an empty shape, so that code asking for their bounds finds zero columns or
// entries even when the steps stopped early.
void sections_stage::leave_tables_allocated() {
  if (!st.STRUC.allocated())
    st.STRUC.allocate(1, struc_rows, 1, 0);
  if (!st.NRSECT.allocated())
    st.NRSECT.allocate(1, 3, 1, 0);
  if (!st.GTYPE.allocated())
    st.GTYPE.allocate(0, -1);
  if (!st.term_links.allocated())
    st.term_links.allocate(1, 0);
  if (!st.entry_map.allocated())
    st.entry_map.allocate(1, 0);
}

} // namespace

// Runs the whole stage and returns 0 or a section_failure code. A 0 alone does not mean success:
// errors are also reported through eh, so the caller must look at both.
i8b big_chunk_of_aidata(error_handler &eh, const communication &ct, core_data &cdt, section_terms &terms,
                        structure_tables &st, const structure_section_inputs &in) {
  eht_scope scope(eh, "BIG_CHUNK_OF_AIDATA");
  if (terms.mt == nullptr || terms.term_sizes == nullptr || terms.blocks == nullptr ||
      !cdt.AIOPT.allocated() || cdt.AIOPT.ubound() < aiopt_size) {
    eh.eht_add(
        {.message = "the variance-structure sections have no model terms to work on", .etype = ehs_internal});
    return 0;
  }
  sections_stage stage{eh, ct, cdt, terms, st, in, *terms.mt};
  // The steps sit in a lambda so that a return from any of them still reaches
  // leave_tables_allocated.
  const auto steps = [&] {
    const i8b sections_on_entry = st.NSECT;
    stage.start();
    stage.record_weights();
    if (eh.terminate)
      return;
    stage.traits_and_records();
    if (!stage.starting_variances())
      return;
    stage.counts();
    if (eh.terminate)
      return;
    stage.residual_sections(sections_on_entry);
    if (eh.terminate || stage.failure != 0)
      return;
    const random_term_inputs rin{.NTRAIT = cdt.NTRAIT,
                                 .residual_traits = cdt.NTRT,
                                 .pedigree_size = cdt.pedigree_size,
                                 .r = stage.reference(),
                                 .known = &cdt.known_matrices,
                                 .output_to_file = ct.output_to_file};
    stage.failure = random_term_pass(eh, ct, rin, terms, st);
    if (eh.terminate || stage.failure != 0)
      return;
    terms.NFRSTG = cdt.NFRSTG;
    // Overlays are settled before special_matrices and parameter_types because they remove terms
    // and renumber parameters, and those steps work by position.
    overlay_pass(eh, terms, st);
    stage.special_matrices();
    if (eh.terminate)
      return;
    stage.parameter_types();
    if (eh.terminate)
      return;
    stage.power_structures();
    if (eh.terminate || stage.failure != 0)
      return;
    stage.reports();
    stage.initial_values();
    if (eh.terminate)
      return;
    stage.confounded_residual_scale();
  };
  steps();
  stage.leave_tables_allocated();
  return stage.failure;
}

} // namespace ondrel
