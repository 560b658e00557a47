// Small fits for the variance-component tables, written out by hand: the structure table, the
// parameters with their codes, the terms and names, and the packed inverse AI matrix. No test
// framework here: the benchmark builds its fits with it too.
#pragma once

#include "fit/reports/chunk_of_aidrpt.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"
#include "job/core_data_type.hpp"
#include "output/output_table_store_type.hpp"

#include <string>
#include <vector>

namespace ondrel::test {

struct varcomp_fixture {
  farray2<i8b> STRUC;
  farray2<i8b> SECTIONS;
  farray1<wp> GAMMAS, GAMMA0;
  farray1<i8b> GCON, GTYPE, GGROUP;
  farray1<i8b> term_struct, term_sizes, term_name, term_skip;
  farray1<std::string> FACTOR, model_names;
  farray1<i8b> FLEVEL;
  farray2<i8b> INTER;
  farray1<wp> AIINV;
  farray2<i8b> AIMAP;
  i8b nstruc = 0, nsect = 1, nrstruc = 1, nscale = 1, nunits = 100, nterms = 0;
  wp sigma2 = 1.0;

  varcomp_fixture(std::vector<std::string> names, i8b nparams) {
    const i8b nf = static_cast<i8b>(names.size());
    FACTOR.allocate(1, nf);
    FLEVEL.allocate(1, nf, 10);
    INTER.allocate(1, 4, 1, nf);
    for (i8b k = 1; k <= nf; ++k)
      FACTOR(k) = names[static_cast<std::size_t>(k - 1)];
    model_names.allocate(variance_model_code_first, variance_model_code_last);
    smtext(model_names, variance_model_name_width);
    GAMMAS.allocate(1, nparams, 0.0);
    GAMMA0.allocate(1, nparams, 0.0);
    GCON.allocate(1, nparams, 1);
    GTYPE.allocate(1, nparams, 2);
    GGROUP.allocate(1, nparams, 0);
    AIMAP.allocate(1, 2, 1, nparams);
    STRUC.allocate(1, 16, 1, 0);
    SECTIONS.allocate(1, 3, 1, 1);
  }

  // Parameter k: value, type code, constraint code; the previous value equals the value.
  void param(i8b k, wp x, i8b type = 2, i8b con = 1, i8b ai_position = 0) {
    GAMMAS(k) = x;
    GAMMA0(k) = x;
    GTYPE(k) = type;
    GCON(k) = con;
    AIMAP(1, k) = ai_position;
  }
  void term(i8b code, i8b name, i8b neq) {
    ++nterms;
    for (auto *a : {&term_struct, &term_sizes, &term_name, &term_skip})
      a->resize_upper(nterms);
    term_struct(nterms) = code;
    term_sizes(nterms) = neq;
    term_name(nterms) = name;
    term_skip(nterms) = 0;
  }
  i8b structure(i8b order, i8b npar, i8b model, i8b first, i8b owner = 0, i8b factor = 0, i8b f5 = 0,
                i8b f6 = 0) {
    farray2<i8b> s(1, 16, 1, nstruc + 1);
    for (i8b j = 1; j <= nstruc; ++j)
      for (i8b r = 1; r <= 16; ++r)
        s(r, j) = STRUC(r, j);
    STRUC = std::move(s);
    ++nstruc;
    STRUC(1, nstruc) = order;
    STRUC(2, nstruc) = npar;
    STRUC(3, nstruc) = model;
    STRUC(4, nstruc) = first;
    STRUC(5, nstruc) = f5;
    STRUC(6, nstruc) = f6;
    STRUC(14, nstruc) = owner;
    STRUC(16, nstruc) = factor;
    return nstruc;
  }
  void sections(std::vector<std::pair<i8b, i8b>> units_and_scale, i8b per_section) {
    nsect = static_cast<i8b>(units_and_scale.size());
    nrstruc = per_section;
    SECTIONS.allocate(1, 3, 1, nsect);
    for (i8b s = 1; s <= nsect; ++s) {
      SECTIONS(1, s) = units_and_scale[static_cast<std::size_t>(s - 1)].first;
      SECTIONS(2, s) = units_and_scale[static_cast<std::size_t>(s - 1)].second;
    }
  }
  // The packed matrix of order n from its values.
  void matrix(const std::vector<wp> &packed, i8b n) {
    AIINV.allocate(1, static_cast<i8b>(packed.size()));
    for (std::size_t q = 0; q < packed.size(); ++q)
      AIINV(static_cast<i8b>(q) + 1) = packed[q];
    nai = n;
  }
  i8b nai = 0;

  varcomp_fit_state state() {
    return {.NSTRUC = nstruc,
            .STRUC = STRUC,
            .NSECT = nsect,
            .NRSTRUC = nrstruc,
            .SECTIONS = SECTIONS,
            .NSCALE = nscale,
            .NGAMMA = GAMMAS.size(),
            .GAMMAS = GAMMAS,
            .GCON = GCON,
            .GTYPE = GTYPE,
            .GGROUP = GGROUP,
            .nterms = nterms,
            .term_struct = term_struct,
            .term_sizes = term_sizes,
            .term_name = term_name,
            .term_skip = term_skip,
            .FACTOR = FACTOR,
            .FLEVEL = FLEVEL,
            .INTER = INTER,
            .model_names = model_names_by_code(model_names),
            .NUNITS = nunits};
  }
  varcomp_fit_results results(i8b rbg = 0, i8b listing = 0) {
    return {.sigma2 = sigma2,
            .GAMMA0 = GAMMA0,
            .AIINV = AIINV,
            .NAI = nai,
            .AIMAP = AIMAP,
            .rbg_samples = rbg,
            .listing_level = listing};
  }
};

inline communication api_symbols(bool sa_like = false, bool to_file = false) {
  communication c;
  c.ct_reset(false);
  c.sa_like = sa_like;
  c.output_to_file = to_file;
  return c;
}

// One-way fit: mu (no variance), gen (a variance ratio), the residual scale on 100 units; `more_names`
// and `nparams` leave room for structures a test adds after them.
inline varcomp_fixture one_way(const std::vector<std::string> &more_names = {}, i8b nparams = 3) {
  std::vector<std::string> names = {"mu", "gen", "units"};
  names.insert(names.end(), more_names.begin(), more_names.end());
  varcomp_fixture f(names, nparams);
  f.term(0, 1, 1);
  f.term(2, 2, 12);
  f.param(2, 0.5, 2, 1, 1);
  f.param(3, 1.0, 1, 1, 2);
  f.sections({{100, 3}}, 1);
  f.structure(100, 0, 0, 0);
  f.matrix({0.04, 0.01, 0.09}, 2);
  f.sigma2 = 2.0;
  return f;
}

// mu, the residual scale on 1000 units, and us(Trait):gen of order q with AI positions for all; the
// packed AI matrix (of order about q^2/2) only `with_matrix`.
inline varcomp_fixture us_fit(i8b q, bool with_matrix = true) {
  const i8b npar = q * (q + 1) / 2;
  const i8b n = npar + 2;
  varcomp_fixture f({"mu", "units", "Trait", "us(Trait):gen"}, n);
  f.nunits = 1000;
  f.term(0, 1, 1);
  f.term(0, 4, 1);
  f.param(2, 1.0, 1, 1, 1);
  for (i8b k = 3; k <= n; ++k)
    f.param(k, 0.5, 4, 1, k - 1);
  f.sections({{1000, 2}}, 1);
  f.structure(1000, 0, 0, 0);
  f.structure(q, npar, 9, 3, 4, 3);
  if (!with_matrix)
    return f;
  std::vector<wp> ai(static_cast<std::size_t>((n - 1) * n / 2), 0.0);
  for (i8b i = 1; i <= n - 1; ++i)
    ai[static_cast<std::size_t>(i * (i + 1) / 2 - 1)] = 0.01;
  f.matrix(ai, n - 1);
  f.sigma2 = 2.0;
  return f;
}

} // namespace ondrel::test
