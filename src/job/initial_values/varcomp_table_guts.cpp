/*
 * Walks the variance parameters of a fit in reporting order and either writes table rows or stores
 * labels, so that both uses share one naming order. The fit state is checked before the walk
 * starts, because the steps after it index the arrays by what the state says. Three passes follow:
 * the terms, the structures with the scale parameters between them, and the parameters left over.
 * The first records which term lends its names to a structure; the second leaves the parameter
 * number and matrix position from which the third goes on. Parameters left out of the table as
 * fixed are marked on the diagonal of AIINV.
 */
#include "job/initial_values/varcomp_table_guts.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/string_array_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/initial_values/varcomp_labels.hpp"
#include "job/initial_values/xfa_display.hpp"
#include "job/output_files.hpp"
#include "output/output_table_type.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

namespace {

// A diagonal element at or below this gives no standard error.
constexpr wp tiny_variance = 1e-21;

std::string trimmed(std::string_view s) {
  return std::string(rtrim_view(s));
}

// A count of zero or less is met by any span, so absent terms or structures need no arrays.
template <class T> bool covers(fspan1<T> a, i8b n) {
  return n <= 0 || (a.lbound() <= 1 && a.ubound() >= n);
}
template <class T> bool covers(fspan2<T> a, i8b rows, i8b cols) {
  return cols <= 0 || (a.lbound(1) <= 1 && a.ubound(1) >= rows && a.lbound(2) <= 1 && a.ubound(2) >= cols);
}

bool state_agrees(const varcomp_fit_state &f, const varcomp_table_io *io);

// The place of parameter ii of structure i: a COR-class structure of one correlation and a variance
// per level is CORUH (the correlation first); an XFA structure of order t + K (K factors, STRUC(6))
// holds the t specific variances, then the t loadings of each factor.
varcomp_parameter_place parameter_place(const varcomp_fit_state &f, i8b i, i8b ii) {
  using role = varcomp_parameter_place::role;
  const i8b order = f.STRUC(1, i), npar = f.STRUC(2, i), m = f.STRUC(3, i), f4 = f.STRUC(4, i);
  // The counts alone do not settle it: the first type code must be 3 and each later one 2. With
  // order 3, parameter 1 is then the correlation and parameters 2-4 are variances 1-3.
  if (m == 5 && order >= 1 && npar == order + 1) {
    bool coruh = f.GTYPE(f4) == 3;
    for (i8b j = 2; j <= npar && coruh; ++j)
      coruh = f.GTYPE(f4 + j - 1) == 2;
    if (coruh)
      return ii == 1 ? varcomp_parameter_place{.what = role::coruh_correlation, .k = 1}
                     : varcomp_parameter_place{.what = role::coruh_variance, .k = ii - 1};
  }
  if (m == 15) {
    // With K = 2 and t = 3 there are nine parameters; parameter 8 gives k = 7 / 3 = 2 and t = 7 %
    // 3 + 1 = 2, the second loading of factor 2.
    const i8b K = f.STRUC(6, i), t = order - K;
    if (K >= 1 && t >= 1 && npar == t * (K + 1))
      return ii <= t ? varcomp_parameter_place{.what = role::xfa_specific, .t = ii}
                     : varcomp_parameter_place{.what = role::xfa_loading, .k = (ii - 1) / t, .t = (ii - 1) % t + 1};
  }
  return {};
}

// One row: the .vvp line and the row of TABLE_VARCOMP.
void l_dump_varcomp_table_line(error_handler &eh, bool sa_like, output_table &t, std::string_view label,
                               wp gamma, wp sigma, wp invse, i8b percent, std::string_view code, bool rbg,
                               bool gamma_param, bool vvp) {
  // The estimate over its standard error; an invse of 0 stands for no standard error and makes z
  // 0.
  const wp z = sigma * invse;
  const std::string lab = trimmed(label);
  const std::string cod = trimmed(code);
  if (vvp)
    io_write_line(unit_vvp,
                  format_text("(1X,A34,2G14.6,F7.2,I4,1X,A)", {lab, gamma, sigma, z, percent, cod}));
  t.ott_next_row(eh);
  if (eh.terminate)
    return;
  t.ott_set_string_values(eh, lab);
  // The columns depend on the mode: gamma appears in the stand-alone-like layout or under the
  // gamma parameterization, the standard error only outside that layout, and with rbg the row ends
  // after sigma.
  if (sa_like || gamma_param)
    t.ott_set_real_values(eh, gamma);
  t.ott_set_real_values(eh, sigma);
  if (rbg)
    return;
  if (!sa_like)
    t.ott_set_real_values(eh, invse != 0.0 ? 1.0 / invse : 0.0);
  t.ott_set_real_values(eh, z);
  t.ott_set_integer_values(eh, percent);
  t.ott_set_string_values(eh, cod);
}

// The walk over the parameters in reporting order, shared by both modes.
struct walker {
  error_handler &eh;
  const communication &comm;
  const bool table;
  const bool sa; // the stand-alone-like layout (table mode only)
  const varcomp_fit_state &f;
  // Null is allowed in label mode, so code that uses io has to come after the test of table;
  // labels is used in label mode alone.
  varcomp_table_io *io;
  string_array *labels;
  const bool gamma;
  makelab_labels made{};
  std::vector<i8b> term_of_struct{}; // 0..NSTRUC: the term whose names a structure takes

  // These carry over between structures: one without a name code of its own keeps the prefix
  // before it, and the name too unless a term supplies one.
  std::string prefix{}, name{}, second{" "};
  i8b effects = 0;
  // group_key is the section or term being reported; group_start is 1 while its heading is still
  // due.
  i8b group_key = 0, group_start = 0;
  // lk is the parameter number reached and lk_max the highest so far, pos the matching position in
  // AIINV, section_turn the next section awaiting its scale, and scale1 the first section's scale
  // parameter.
  i8b lk = 0, lk_max = 0, pos = 0, section_turn = 1, scale1 = 0;

  walker(error_handler &e, const communication &c, bool mode, const varcomp_fit_state &s, varcomp_table_io *t,
         string_array *l)
      : eh(e), comm(c), table(mode), sa(mode && c.sa_like), f(s), io(t), labels(l),
        gamma(mode ? t->gamma_param : varcomp_gamma_param(s)) {}

  void run();

  const std::string &factor(i8b k) const { return f.FACTOR(k); }
  std::string model_word(i8b i) const;
  std::string section_name(i8b sec) const {
    return f.NSECT > 1 ? "Residual_" + to_string_integer_i8b(sec) : std::string("Residual");
  }
  wp diagonal(i8b p) const { return io->AIINV(packed_index(p, p)); }
  bool in_matrix(i8b p) const { return p >= 1 && p <= io->NAI; }
  wp inverse_se(i8b k, i8b p) const;
  void bound(i8b k, wp invse, i8b ptype, std::string &code, i8b &percent);
  // Falls back to the value itself when the parameter is outside the matrix or has no converted
  // value.
  wp converted(i8b p, wp x) const {
    return gamma && in_matrix(p) && covers(io->converted, p) ? io->converted(p) : x;
  }
  void mark(i8b p) {
    if (!in_matrix(p))
      return;
    // No variance can be -1, so the value marks a parameter that has no row; removed keeps the
    // last one marked.
    io->AIINV(packed_index(p, p)) = -1.0;
    io->removed = p;
  }
  void store(i8b k, const std::string &label) { labels->elements(k).text = label; }
  void row(const std::string &label, wp gamma_value, wp sigma, wp invse, i8b percent, std::string_view code,
           varcomp_parameter_place where = {}) {
    l_dump_varcomp_table_line(eh, comm.sa_like, *io->table, label, gamma_value, sigma, invse, percent, code,
                              io->rbg_samples >= 1, gamma, io->vvp_listing);
    // Added only after the row succeeded, which keeps places in step with the table's rows.
    if (io->places != nullptr && !eh.terminate)
      io->places->push_back(where);
  }
  void insert_line(const std::string &text) {
    if (sa)
      io->table->ott_insert_text(eh, text);
  }

  void term_rows();
  bool structure_rows();
  void structure(i8b i);
  void scale_row(i8b i, i8b k, const std::string &pre, const std::string &nm);
  void remaining_rows();
};

bool state_agrees(const varcomp_fit_state &f, const varcomp_table_io *io) {
  const i8b nfact = f.FACTOR.ubound() >= 1 && f.FACTOR.lbound() <= 1 ? f.FACTOR.ubound() : 0;
  const auto name_ok = [&](i8b k) { return k >= 0 && k <= nfact; };
  // The tests for values below 1 come first, since NSECT is a divisor; dividing instead of
  // multiplying also avoids overflow. Term k is parameter k, hence no more terms than parameters.
  if (f.NSECT < 1 || f.NRSTRUC < 1 || f.NGAMMA < 1 || f.NSTRUC < 0 || f.nterms < 0 ||
      f.NRSTRUC > f.NSTRUC / f.NSECT || f.nterms > f.NGAMMA)
    return false;
  if (!covers(f.STRUC, 16, f.NSTRUC) || !covers(f.SECTIONS, 2, f.NSECT) || !covers(f.GAMMAS, f.NGAMMA) ||
      !covers(f.GCON, f.NGAMMA) || !covers(f.GTYPE, f.NGAMMA) || !covers(f.GGROUP, f.NGAMMA) ||
      !covers(f.term_struct, f.nterms) || !covers(f.term_sizes, f.nterms) || !covers(f.term_name, f.nterms) ||
      !covers(f.term_skip, f.nterms) || !covers(f.FLEVEL, nfact) || !covers(f.INTER, 4, nfact))
    return false;
  for (i8b s = 1; s <= f.NSECT; ++s)
    if (f.SECTIONS(2, s) < 1 || f.SECTIONS(2, s) > f.NGAMMA)
      return false;
  for (i8b k = 1; k <= f.nterms; ++k) {
    const i8b t = f.term_struct(k);
    // A term tied to a structure or variance needs a real name code, because term_rows uses it as
    // a column of INTER.
    if (!name_ok(f.term_name(k)) || (t >= 1 && f.term_name(k) < 1))
      return false;
    // The code 20005 means two structures from number 5, so it needs NSTRUC of at least 6.
    if (t >= 10001 && (t % 10000 < 1 || t / 10000 > f.NSTRUC - t % 10000 + 1))
      return false;
  }
  for (i8b i = 1; i <= f.NSTRUC; ++i) {
    const i8b npar = f.STRUC(2, i);
    if (npar < 0 || !name_ok(f.STRUC(14, i)) || !name_ok(f.STRUC(16, i)))
      return false;
    // Written as a subtraction so that a huge npar cannot overflow the sum.
    if (npar > 0 && (f.STRUC(4, i) < 1 || f.STRUC(4, i) > f.NGAMMA || npar > f.NGAMMA - f.STRUC(4, i) + 1))
      return false;
  }
  if (io == nullptr)
    return true;
  const i8b nai = io->NAI;
  if (nai < 0 || !covers(io->GAMMA0, f.NGAMMA) || !covers(io->AIINV, packed_length(nai)) ||
      !covers(io->AIMAP, 1, f.NGAMMA))
    return false;
  // 0 is allowed and means that the parameter has no place in the matrix.
  for (i8b k = 1; k <= f.NGAMMA; ++k)
    if (io->AIMAP(1, k) < 0 || io->AIMAP(1, k) > nai)
      return false;
  return true;
}

std::string walker::model_word(i8b i) const {
  const i8b m = f.STRUC(3, i);
  const i8b sub = f.STRUC(6, i);
  // The words are three letters each: sub = 2 starts at offset 3 and gives "GAU".
  if (m == 6 && sub >= 1 && sub <= 9)
    return std::string(
        std::string_view("EXPGAUEUCSPHCIRLINLVRXXXMAT").substr(static_cast<std::size_t>(3 * sub - 3), 3));
  if (m >= f.model_names.lbound() && m <= f.model_names.ubound())
    return trimmed(f.model_names(m));
  return {};
}

wp walker::inverse_se(i8b k, i8b p) const {
  const i8b a = f.GCON(k);
  // Codes 6 and 7 and parameters outside the matrix have no standard error. Otherwise a diagonal
  // of 0.25 gives 1 / 0.5 = 2.
  if (a == 6 || a == 7 || !in_matrix(p))
    return 0.0;
  const wp d = diagonal(p);
  return d > tiny_variance ? 1.0 / std::sqrt(d) : 0.0;
}

void walker::bound(i8b k, wp invse, i8b ptype, std::string &code, i8b &percent) {
  wp change = 0.0;
  get_sflag_gflag_gmv_and_pc(io->legend, code, change, percent, f.GCON(k), invse, f.GAMMAS(k), io->GAMMA0(k),
                             io->s, ptype, io->change_count);
  // The group number takes characters 2-4 of the four-character code, so "?" in group 12 becomes
  // "? 12".
  if (f.GGROUP(k) != 0) {
    const std::string g = format_text("(I3)", {std::abs(f.GGROUP(k))});
    code.replace(1, 3, g);
  }
}

void walker::term_rows() {
  for (i8b k = 1; k <= f.nterms; ++k) {
    const i8b t = f.term_struct(k);
    const wp x = f.GAMMAS(k);
    // The structures hold this term's variance, so there is no row here; they are only tied to the
    // term for their names. A code of 20005 ties structures 5 and 6 to it.
    if (t >= 10001 && (x == 0.0 || (!table && x == missing_value))) {
      const i8b r = t % 10000;
      for (i8b j = r; j <= r + t / 10000 - 1; ++j)
        term_of_struct[static_cast<std::size_t>(j)] = k;
      continue;
    }
    if (t < 1 || f.term_skip(k) == 1)
      continue;
    const i8b ni = f.term_name(k);
    std::string type = "IDV_V";
    if (f.INTER(1, ni) == -1)
      type = "NRM_V";
    else if (f.INTER(1, ni) == -2 && f.INTER(4, ni) >= 1)
      type = "GRM_V";
    // Strip -1 rewrites at() but keeps other function calls, unlike the 0 used for structures.
    const std::string label =
        l_makelab(comm, sa, "", l_stripfun(comm, factor(ni), -1), " ", type, false, f.term_sizes(k), -1, made);
    if (!table) {
      store(k, label);
      continue;
    }
    const i8b p = io->AIMAP(1, k);
    // Without a place in the matrix there is no standard error or change to give, so the row is
    // shown as bound.
    if (p == 0) {
      io->legend = true;
      row(label, x, 0.0, 0.0, 0, "B   ");
      continue;
    }
    // Takes the negated code of the first such term whose GCON is not 0. A value of -6 turns into
    // a name code, which is positive, at a term whose size is at least NUNITS.
    if (io->singular_term == 0)
      io->singular_term = -f.GCON(k);
    if (io->singular_term == -6 && f.term_sizes(k) >= f.NUNITS)
      io->singular_term = ni;
    const wp invse = inverse_se(k, p);
    std::string code;
    i8b percent = 0;
    bound(k, invse, 0, code, percent);
    row(label, x, converted(p, x), invse, percent, code);
  }
}

void walker::scale_row(i8b i, i8b k, const std::string &pre, const std::string &nm) {
  const wp x = f.GAMMAS(k);
  // section_turn moves on only at a match, so the sections' scales have to turn up in section
  // order to get their own sizes as counts; otherwise the count is NUNITS.
  const bool own_turn =
      f.NSECT > 1 && section_turn <= f.NSECT && k == f.SECTIONS(2, section_turn) && x != 0.0 && !gamma;
  std::string type = "SCA_V";
  if (f.weight_indicator >= 1)
    type = "Weight_V";
  else if (!own_turn && f.GTYPE(k) == 3)
    type = "COR_R";
  const i8b count = own_turn ? f.SECTIONS(1, section_turn) : f.NUNITS;
  if (own_turn)
    ++section_turn;
  const std::string label = l_makelab(comm, sa, pre, nm, " ", type, false, count, -1, made);
  if (!table) {
    store(k, label);
    return;
  }
  // Sets pos from the map, so that the structure parameters that follow are counted from this
  // scale's place.
  const i8b p = io->AIMAP(1, k);
  if (p >= 1)
    pos = p;
  // A scale of exactly 1 without a positive variance is taken as fixed and gets no row. Its label
  // was made already, so it still counts towards the "@2" numbering, as in label mode.
  if (!gamma && x == 1.0 && in_matrix(p) && !(diagonal(p) > 0.0) && f.STRUC(3, i) != -1) {
    mark(p);
    return;
  }
  const wp invse = inverse_se(k, p);
  std::string code;
  i8b percent = 0;
  bound(k, invse, f.GTYPE(k), code, percent);
  row(label, x, gamma ? x * io->s : x, invse, percent, code);
}

void walker::structure(i8b i) {
  const i8b npar = f.STRUC(2, i);
  const i8b m = f.STRUC(3, i);
  const i8b f4 = f.STRUC(4, i);
  const i8b f14 = f.STRUC(14, i);
  const i8b f16 = f.STRUC(16, i);
  // The residual structures come first, NRSTRUC for each section: with two per section, structure
  // 3 is the first of section 2.
  const bool residual = i <= f.NSECT * f.NRSTRUC;
  const i8b sec = residual ? (i - 1) / f.NRSTRUC + 1 : 0;
  const bool first_of_section = residual && (i - 1) % f.NRSTRUC == 0;
  if (!residual && f4 >= 1 && f4 < scale1)
    return; // its parameters were reported with the terms

  bool flag = false; // the second name alone
  i8b d = -1;
  bool group_line = false;
  if (residual) {
    prefix = name = section_name(sec);
    effects = f.SECTIONS(1, sec);
    // Only a section of exactly two structures brings group_start to 1; its heading goes before
    // the first of them and the flag is cleared.
    if (sec > group_key) {
      group_key = sec;
      group_start = f.NRSTRUC - 1;
    }
    if (group_start == 1) {
      group_line = true;
      group_start = 0;
    }
  } else if (f14 >= 1 && f14 != group_key) {
    prefix = factor(f14);
    effects = f.FLEVEL(f14);
    // A heading is due when the term has several parameters here or goes on in the next structure.
    if (npar >= 2 || (i < f.NSTRUC && f.STRUC(14, i + 1) == f14))
      group_start = 1;
    group_key = f14;
  }

  second = f16 >= 1 ? l_stripfun(comm, factor(f16), 0) : std::string(" ");
  const i8b owner = term_of_struct[static_cast<std::size_t>(i)];
  bool names_from_term = false;
  if (f14 >= 1) {
    name = l_stripfun(comm, factor(f14), 0);
    // The prefix already holds the term, so in these cases the label shows the second name alone.
    flag = f16 < f14 || npar >= 2;
  } else if (owner > 0) {
    name = l_stripfun(comm, factor(f.term_name(owner)), 0);
    names_from_term = true;
  }

  if (group_line)
    insert_line(trimmed(prefix) + " " + to_string_integer_i8b(effects) + " effects");
  if (npar == 0 && m < 0 && f14 >= 1 && f16 >= 1 && !first_of_section && !(i == 1 && f.NRSTRUC < 2)) {
    const std::string word =
        m >= f.model_names.lbound() && m <= f.model_names.ubound() ? f.model_names(m) : "";
    insert_line(trimmed(second) + " " + word + " " + to_string_integer_i8b(f.STRUC(1, i)));
  }

  if (residual) {
    // A first structure without parameters still stands for the section's scale, which is reported
    // here if it is next in line and not missing.
    if (first_of_section && npar == 0) {
      if (lk < f.SECTIONS(2, sec) && f.GAMMAS(lk + 1) != missing_value) {
        ++lk;
        lk_max = std::max(lk_max, lk);
        scale_row(i, lk, prefix, name);
      }
    } else if (npar > 0) {
      // Parameters between the last one reported and this structure's first are scales. With lk =
      // 4 and f4 = 6, parameter 5 is reported now and the loop below starts at 6 as it expects;
      // missing ones are passed over but still counted.
      while (lk + 1 < f4 && !eh.terminate) {
        ++lk;
        lk_max = std::max(lk_max, lk);
        if (f.GAMMAS(lk) == missing_value)
          continue;
        const std::string nm = f.NSECT > 1 && lk == f.SECTIONS(2, sec) ? section_name(sec) : "Residual";
        scale_row(i, lk, nm, nm);
      }
    }
  }
  if (npar == 0 || eh.terminate)
    return;

  i8b gap = 0;
  bool jumped = false;
  // A term structure may start away from the next parameter. gap can be negative, when it starts
  // at one already passed.
  if (!residual && f4 >= scale1 && f4 != lk + 1) {
    gap = f4 - (lk + 1);
    lk = f4 - 1;
    jumped = true;
  }
  // The length test keeps the span over the structure's npar values inside GAMMAS.
  if (table && comm.output_to_file && m == 15 && f4 >= 1 && f4 + npar - 1 <= f.GAMMAS.ubound())
    aixfad(fspan1<const wp>(&f.GAMMAS(f4), 1, npar), f.STRUC(1, i), f.STRUC(6, i), residual_file_unit, name);

  // A structure with one parameter may leave ilev alone, and its order then serves as the count.
  i8b ilev = f.STRUC(1, i);
  // Looks ahead on copies to see if the labels need level numbers. If ilev differs between
  // parameters, d becomes -2 and the level is shown; one correlation and one variance both have
  // level 1, so d stays -1 and their types tell them apart.
  if (!sa && npar >= 2) {
    i8b il = ilev, jl = d;
    if (l_get_ilev_jlev(f.STRUC, 1, i, il, jl)) {
      d = -2;
    } else {
      const i8b first = il;
      for (i8b ii = 2; ii <= npar && d == -1; ++ii) {
        l_get_ilev_jlev(f.STRUC, ii, i, il, jl);
        if (il != first)
          d = -2;
      }
    }
  }

  const std::string word = model_word(i);
  for (i8b ii = 1; ii <= npar; ++ii) {
    ++lk;
    const i8b expected = f4 + ii - 1;
    // Parameters must be taken in unbroken order, or labels and values would belong to different
    // parameters.
    if (lk != expected) {
      eh.eht_add({.message = "was expecting struc(4,i)+ii-1 = lk, struc(4,i)+ii-1 = " +
                             to_string_integer_i8b(expected) + ", lk = " + to_string_integer_i8b(lk),
                  .etype = ehs_internal});
      return;
    }
    lk_max = std::max(lk_max, lk);
    // The matrix position jumps as far as the parameter number: with lk at 7 and f4 at 10, gap is
    // 2 and pos rises by 3.
    pos += ii == 1 ? 1 + gap : 1;
    l_get_ilev_jlev(f.STRUC, ii, i, ilev, d);
    const i8b count = ilev;
    if (ii == 1) {
      if (jumped) {
        bool duplicate = false;
        eh.eht_add({.message = "components for " + trimmed(name) + " may be misreported",
                    .etype = ehs_warning,
                    .unique = true,
                    .duplicate = &duplicate});
        if (!duplicate)
          eh.eht_add(
              {.message = "because the model term was not specified correctly.", .etype = ehs_continuation});
      }
      // With flag set, the heading names the term that the labels leave out. Otherwise the cleaned
      // name becomes the prefix and the second name is dropped, so the label does not repeat
      // itself.
      if (group_start == 1) {
        if (flag) {
          insert_line(trimmed(prefix) + " " + to_string_integer_i8b(effects) + " effects");
          group_start = group_key;
        } else {
          prefix = name;
          second = " ";
        }
      }
    }
    const wp x = f.GAMMAS(lk);
    // A DIAG element zeroed at its bound keeps the label of its own level.
    const bool zero_diag = m == 8 && x == 0.0;
    // Made before deciding whether to leave the row out, so that label and table mode count
    // repeats alike.
    std::string label = l_makelab(comm, sa, prefix, name, second, varcomp_type_string(word, f.GTYPE(lk)),
                                  flag, count, d, made);
    if (sa && npar == 1 && names_from_term && d < 0 && !(group_key == f14 && group_key == group_start))
      l_replace_makelab_front(true, label, factor(f.term_name(owner)));
    if (!table) {
      store(lk, label);
      continue;
    }
    // pos has moved even for parameters that get no row, so leaving one out does not shift the
    // standard errors of the next.
    const i8b p = pos;
    if (zero_diag) {
      io->legend = true;
      row(label, x, 0.0, 0.0, 0, "B   ", parameter_place(f, i, ii));
      continue;
    }
    const wp invse = inverse_se(lk, p);
    std::string code;
    i8b percent = 0;
    bound(lk, invse, f.GTYPE(lk), code, percent);
    // For model 9, a fixed off-diagonal of 0 or a fixed diagonal of 1 carries no estimate;
    // parameter 2, at row 2 and column 1, is left out when fixed at 0. Zeros of models from 10 up
    // are left out too, except for 15.
    const bool fixed_us = m == 9 && f.GCON(lk) == 4 && f.GGROUP(lk) == 0 &&
                          ((ilev != d && x == 0.0) || (ilev == d && x == 1.0));
    if (fixed_us || (m >= 10 && m != 15 && x == 0.0)) {
      mark(p);
      continue;
    }
    row(label, x, converted(p, x), invse, percent, code, parameter_place(f, i, ii));
  }
}

bool walker::structure_rows() {
  scale1 = f.SECTIONS(2, 1);
  // One before the first scale, so that the first step lands on it; the terms below it have had
  // their rows.
  lk = lk_max = scale1 - 1;
  pos = 0;
  for (i8b i = 1; i <= f.NSTRUC; ++i) {
    structure(i);
    if (eh.terminate)
      return false;
  }
  // A structure that jumped back can leave lk below the highest number reached.
  if (lk != lk_max)
    eh.eht_add({.message = "probable confusion reporting variance components", .etype = ehs_warning});
  return !eh.terminate;
}

void walker::remaining_rows() {
  for (i8b j = std::max(lk_max, scale1) + 1; j <= f.NGAMMA && !eh.terminate; ++j) {
    const wp x = f.GAMMAS(j);
    if (x == 0.0 || x == missing_value)
      continue;
    std::string nm = "Residual";
    i8b count = f.NUNITS;
    if (f.NSECT > 1) {
      // A parameter that is no section's scale keeps the plain name and a count of 0.
      count = 0;
      for (i8b s = 1; s <= f.NSECT; ++s)
        if (f.SECTIONS(2, s) == j) {
          nm = section_name(s);
          count = f.SECTIONS(1, s);
          break;
        }
    }
    const std::string label = l_makelab(comm, sa, prefix, nm, " ", "SCA_V", false, count, -1, made);
    if (!table) {
      store(j, label);
      continue;
    }
    // Parameters at 0 or missing were passed over above and are treated as having no place in the
    // matrix.
    const i8b p = ++pos;
    const wp invse = inverse_se(j, p);
    std::string code;
    i8b percent = 0;
    bound(j, invse, 0, code, percent);
    // With one section, sigma is the residual scale itself and not the parameter's value.
    row(label, x, f.NSECT == 1 ? io->s : x, invse, percent, code);
  }
}

void walker::run() {
  if (!varcomp_state_agrees(eh, f, table ? io : nullptr))
    return;
  try {
    // One extra element lets structure numbers from 1 serve as the index; 0 means that no term is
    // tied to the structure.
    term_of_struct.assign(static_cast<std::size_t>(f.NSTRUC + 1), 0);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = f.NSTRUC});
    return;
  }
  if (!table) {
    labels->sat_resize(eh, f.NGAMMA, 0);
    if (eh.terminate)
      return;
  }
  // The terms go first because structure() reads term_of_struct, and the last pass starts from the
  // lk_max and pos that the structures leave.
  term_rows();
  if (eh.terminate || !structure_rows())
    return;
  remaining_rows();
}

} // namespace

bool varcomp_state_agrees(error_handler &eh, const varcomp_fit_state &f, const varcomp_table_io *io) {
  if (state_agrees(f, io))
    return true;
  eh.eht_add({.message = "variance-component report: the structures and parameters of the fit do not agree",
              .etype = ehs_internal});
  return false;
}

bool varcomp_gamma_param(const varcomp_fit_state &f) {
  // In label mode the walker's constructor calls this before the state is checked, so it tests the
  // bounds of the arrays it reads.
  if (f.NSECT + f.NSCALE != 2 || f.NSECT < 1 || !covers(f.SECTIONS, 2, 1))
    return false;
  const i8b k = f.SECTIONS(2, 1);
  return !(k >= 1 && covers(f.GCON, k) && f.GCON(k) == 4);
}

void varcomp_table_guts(error_handler &eh, const communication &comm, bool mode, const varcomp_fit_state &f,
                        varcomp_table_io *io, string_array *labels) {
  eht_scope scope(eh, "VARCOMP_TABLE_GUTS");
  // Has to come before the walker is built, since its constructor reads io in table mode.
  if ((mode && (io == nullptr || io->table == nullptr)) || (!mode && labels == nullptr)) {
    eh.eht_add(
        {.message = "variance-component report: no table or label list to fill", .etype = ehs_internal});
    return;
  }
  if (mode) {
    io->legend = false;
    io->singular_term = 0;
    io->removed = 0;
    io->order = 0;
    io->change_count = 0;
    if (io->places != nullptr)
      io->places->clear();
  }
  walker w(eh, comm, mode, f, io, labels);
  w.run();
  // Set even when the walk stopped early, and then gives the position reached.
  if (mode)
    io->order = w.pos;
}

} // namespace ondrel
