/*
 * Works out which equations are to be absorbed last. handle_high picks up to two pedigree terms
 * whose known matrix has groups and records each with its group count in EQHIGH; sethigh turns
 * these decisions into a list of equation numbers by way of select_equations. last_absorbed_levels
 * rewrites such a list as pairs of factor and level, and last_absorbed_fit_equations turns the
 * pairs back into equation numbers for a given term order. The list counts from 1 without the
 * response while the fit equations of the terms start at 2, so the two numberings must not be
 * mixed.
 */
#include "job/design/handle_high.hpp"

#include "foundation/alloc_utils.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

void l_set_eqhigh(eqhigh_table &EQHIGH) {
  EQHIGH.allocate(1, 2, 1, 3); // value-initialised: all zero
}

// The group count of the entry a known-matrix identifier addresses; 0 when it addresses nothing.
i8b group_count(const ainv_mtxs &known, i8b id) {
  i8b pos = 0;
  known.amtxs_pos_integer_i8b(id, pos);
  return pos >= 1 && pos <= known.MUSED ? known.m(pos).ngroups : 0;
}

bool in_factor_range(const model_tables &mt, i8b k) {
  return k >= 1 && k <= mt.NFACT;
}

// The model positions NEWORD holds.
i8b positions(const model_tables &mt) {
  return std::min(mt.NFACTP, mt.NEWORD.allocated() ? mt.NEWORD.ubound() : 0);
}

// Walks the model positions for decision (l, c) and hands each selected run of equations to `take`.
template <class F> void select_equations(const model_tables &mt, i8b l, i8b c, F take) {
  i8b e = 1;
  for (i8b j = 1; j <= positions(mt); ++j) {
    const i8b k = mt.NEWORD(j);
    if (!in_factor_range(mt, k))
      continue;
    i8b width = mt.FLEVEL(k);
    // The rows of INTER change meaning here: for an interaction, rows 1 and 2 are its factors and
    // 3 and 4 their level counts, while for a data field row 3 is the column offset.
    const bool interaction = mt.NLEV(k) == 0 && mt.INTER(1, k) > 0;
    if (k == l) {
      take(e, e + std::min(mt.FLEVEL(l), c) - 1);
    } else if (interaction) {
      const i8b a = mt.INTER(1, k), b = mt.INTER(2, k);
      const i8b na = mt.INTER(3, k), nb = mt.INTER(4, k);
      if (in_factor_range(mt, a) && mt.NLEV(a) == 1 && mt.INTER(3, a) == mt.INTER(3, l)) {
        // The first factor varies slowest, so its leading levels form one block: na = 5, nb = 3, c
        // = 2 takes 6 equations from e.
        take(e, e + std::min(na, c) * nb - 1);
      } else if (in_factor_range(mt, b) && mt.NLEV(b) == 1 && mt.INTER(3, b) == mt.INTER(3, l)) {
        // The second factor varies fastest, so each of the na blocks gives its own run: na = 3, nb
        // = 5, c = 2 takes offsets 0-1, 5-6 and 10-11.
        for (i8b r = 0; r < na; ++r)
          take(e + r * nb, e + r * nb + std::min(nb, c) - 1);
        width = na * nb;
      }
    } else if (mt.FLEVEL(k) >= mt.FLEVEL(l) && mt.INTER(3, k) == mt.INTER(3, l)) {
      take(e, e + std::min(mt.FLEVEL(k), c) - 1);
    }
    e += width;
  }
}

} // namespace

void sethigh(error_handler &eh, farray1<i8b> &last_list, const model_tables &mt, const eqhigh_table &EQHIGH) {
  eht_scope scope(eh, "SETHIGH");
  last_list.deallocate();
  const i8b columns = EQHIGH.allocated() ? EQHIGH.ubound(2) : 0;
  if (columns < 1 || EQHIGH(1, 1) < 1) {
    last_list.allocate(1, 0);
    return;
  }
  const auto decision_valid = [&](i8b i) { return in_factor_range(mt, EQHIGH(1, i)); };

  // The same walk runs twice, first to size the list and then to fill it, so both passes must
  // select alike or the writes would overrun it.
  i8b total = 0;
  for (i8b i = 1; i <= columns && EQHIGH(1, i) != 0; ++i)
    if (decision_valid(i))
      select_equations(mt, EQHIGH(1, i), EQHIGH(2, i),
                       [&](i8b first, i8b last) { total += std::max<i8b>(last - first + 1, 0); });
  reallocate_integer_i8b_1d(eh, last_list, {.upper = std::max<i8b>(total, 0)});
  if (eh.terminate)
    return;

  i8b n = 0;
  for (i8b i = 1; i <= columns && EQHIGH(1, i) != 0; ++i) {
    const i8b l = EQHIGH(1, i);
    const i8b before = n;
    if (decision_valid(i))
      select_equations(mt, l, EQHIGH(2, i), [&](i8b first, i8b last) {
        for (i8b q = first; q <= last; ++q)
          last_list(++n) = q;
      });
    // A decision that selected no equations leaves the list unchanged and costs only a notice.
    if (n == before) {
      const std::string name = in_factor_range(mt, l) ? std::string(rtrim_view(mt.FACTOR(l))) : std::string();
      eh.eht_add({.message = "!LAST " + name + ": Term not found in model.", .etype = ehs_notice});
    }
  }
}

void last_absorbed_levels(error_handler &eh, const farray1<i8b> &last_list, const model_tables &mt,
                          farray2<i8b> &levels) {
  std::vector<std::pair<i8b, i8b>> pairs;
  for (i8b q = 1; last_list.allocated() && q <= last_list.ubound(); ++q) {
    i8b e = 1;
    for (i8b j = 1; j <= positions(mt); ++j) {
      const i8b k = mt.NEWORD(j);
      const i8b width = in_factor_range(mt, k) ? mt.FLEVEL(k) : 0;
      // The level is stored from 0: equation 6 in a term covering 4 to 9 gives level 2. An
      // equation that falls in no term yields no pair.
      if (last_list(q) >= e && last_list(q) < e + width) {
        pairs.emplace_back(k, last_list(q) - e);
        break;
      }
      e += width;
    }
  }
  const i8b n = static_cast<i8b>(pairs.size());
  if (!alloc_guarded(eh, 2 * n, 2 * n, sizeof(i8b), [&] { levels.allocate(1, 2, 1, n); }))
    return;
  for (i8b q = 1; q <= n; ++q) {
    levels(1, q) = pairs[static_cast<std::size_t>(q - 1)].first;
    levels(2, q) = pairs[static_cast<std::size_t>(q - 1)].second;
  }
}

void last_absorbed_fit_equations(const farray2<i8b> &levels, const farray1<i8b> &NEWORD, i8b NFACTP,
                                 const farray1<i8b> &term_sizes, std::vector<i8b> &equations) {
  equations.clear();
  const i8b n = levels.allocated() ? levels.ubound(2) : 0;
  const i8b positions = std::min(
      {NFACTP, NEWORD.allocated() ? NEWORD.ubound() : 0, term_sizes.allocated() ? term_sizes.ubound() : 0});
  for (i8b q = 1; q <= n; ++q) {
    // Equation 1 is the response. With term sizes 3 and 4, level 2 of the second term is equation
    // 2 + 3 + 2 = 7; a level beyond the term's size is dropped.
    i8b e = 2;
    for (i8b j = 1; j <= positions; ++j) {
      if (NEWORD(j) == levels(1, q)) {
        if (levels(2, q) >= 0 && levels(2, q) < term_sizes(j))
          equations.push_back(e + levels(2, q));
        break;
      }
      e += std::max<i8b>(term_sizes(j), 0);
    }
  }
}

void handle_high(error_handler &eh, const ainv_mtxs &known, i8b pedigree_size, i8b pedigree_matrix,
                 const model_tables &mt, farray1<i8b> &last_list) {
  eht_scope scope(eh, "HANDLE_HIGH");
  eqhigh_table EQHIGH;
  l_set_eqhigh(EQHIGH);
  if (pedigree_size > 0 && group_count(known, pedigree_matrix) > 0 && mt.NFACTP > 0) {
    i8b taken = 0;
    for (i8b u = 1; u <= positions(mt) && taken < 2; ++u) {
      const i8b w = mt.NEWORD(u);
      if (!in_factor_range(mt, w) || mt.INTER(1, w) != -1 || mt.INTER(2, w) >= 0)
        continue;
      // INTER(2) is negative here, so the identifier is at least 2: -1 gives 2.
      const i8b D = group_count(known, 1 - mt.INTER(2, w));
      if (D <= 0)
        continue;
      // Taking two decisions at most leaves column 3 of EQHIGH at 0, the end mark sethigh stops
      // at.
      ++taken;
      EQHIGH(1, taken) = w;
      EQHIGH(2, taken) = D;
      eh.eht_add({.message = "LAST " + std::string(rtrim_view(mt.FACTOR(w))) + " " +
                             to_string_integer_i8b(D) + " qualifier assumed",
                  .etype = ehs_note});
    }
  }
  sethigh(eh, last_list, mt, EQHIGH);
}

} // namespace ondrel
