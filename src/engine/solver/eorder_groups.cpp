#include "engine/solver/eorder_groups.hpp"

#include <algorithm>
#include <vector>

namespace ondrel {

void l_grpfac(i8b first, i8b k, i8b stride, farray1<i8b> &ILNK, farray1<i8b> &IGRP) {
  if (k < 2)
    return;
  IGRP(first) = k - 1;
  i8b prev = first;
  for (i8b i = 1; i < k; ++i) {
    const i8b m = first + i * stride;
    IGRP(m) = -first;
    ILNK(m) = prev;
    prev = m;
  }
  ILNK(first) = prev;
}

void eord_eliminate_at_top(error_handler &eh, i8b NDENSE, i8b N, i8b e, i8b d, bool exact, eord_range &r,
                           eord_arrays &a) {
  eord_place_top(a.g, e, r.bottom, r.top, r.outer, a.IORD, a.IDONE);
  const i8b K = a.IORD(1, e);
  k7veab(eh, a, r, NDENSE, N, K, K, d, exact);
}

void eord_form_term_groups(const std::vector<eord_term_group> &table, eord_range &r, eord_arrays &a) {
  auto in_range = [&](i8b e) {
    const i8b p = a.IORD(1, e);
    return p >= r.bottom && p <= r.top;
  };
  for (const eord_term_group &t : table)
    for (i8b lev = t.levels(); lev >= 1; --lev) {
      const i8b level = t.xfa_first() ? t.levels() - lev + 1 : lev; // XFA last: blocks from the last
      const i8b e = t.leader(level);
      bool free = a.ICNT(e) >= 4;
      for (i8b i = 0; i < t.k && free; ++i) {
        const i8b m = e + i * t.stride();
        free = a.IGRP(m) == 0 && a.IDONE(m) == 0 && in_range(m);
      }
      if (!free)
        continue;
      a.IMARK(e) = 1;
      l_grpfac(e, t.k, t.stride(), a.ILNK, a.IGRP);
      r.members += t.k - 1;
    }
}

namespace {

// Whether the rows of e and g hold the same columns, cell by cell; with `skip_own` each row's own
// entry is left out.
bool same_row(const eord_graph &gr, i8b e, i8b g, bool skip_own) {
  std::vector<i8b> u = gr.row(e), w = gr.row(g);
  if (skip_own) {
    u.erase(std::remove(u.begin(), u.end(), e), u.end());
    w.erase(std::remove(w.begin(), w.end(), g), w.end());
  }
  return u == w;
}

struct auto_grouping {
  i8b NDENSE, N;
  eord_range &r;
  eord_arrays &a;

  bool in_range(i8b g) const {
    const i8b p = a.IORD(1, g);
    return p >= r.bottom && p <= r.top;
  }
  // A sparse column of e's row that may join a group.
  bool eligible(i8b e, i8b g) const {
    return g > NDENSE && g <= N && g != e && a.IGRP(g) == 0 && in_range(g);
  }
  // g becomes e's newest member; rule 1 frees g's row.
  void join(i8b e, i8b g, bool rule2, i8b &formed) {
    if (a.IGRP(e) == 0)
      ++formed;
    ++a.IGRP(e);
    a.IGRP(g) = -e;
    a.ILNK(g) = std::abs(a.ILNK(e));
    a.ILNK(e) = rule2 ? -g : g;
    ++r.members;
    if (!rule2)
      eord_free_row(a.g, g, true);
  }
  void search(i8b e, i8b &rule1, i8b &rule2) {
    const eord_graph &gr = a.g;
    a.ILNK(e) = e;
    if (a.ICNT(e) <= 2)
      return;
    i8b m = 0;
    const std::vector<i8b> own = gr.row(e);
    for (const i8b g : own)
      if (eligible(e, g) && (m == 0 || a.ICNT(g) < a.ICNT(m)))
        m = g;
    if (m == 0 || a.ICNT(m) < a.ICNT(e))
      return;
    bool found = false;
    for (const i8b g : own)
      if (eligible(e, g) && a.ICNT(g) == a.ICNT(e) && same_row(gr, e, g, false)) {
        join(e, g, false, rule1);
        found = true;
      }
    if (found || m > e || a.ICNT(m) > r.outer / 2 || a.IGRP(m) < 0)
      return;
    for (const i8b g : gr.row(m))
      if (eligible(e, g) && a.ICNT(g) == a.ICNT(e) && same_row(gr, e, g, true))
        join(e, g, true, rule2);
  }
  // Members leave the range for the positions above the lowered top.
  void park_members() {
    i8b count = 0;
    for (i8b p = r.bottom; p <= r.top; ++p)
      count += a.IGRP(a.IORD(2, p)) < 0;
    const i8b new_top = r.top - count;
    i8b j = new_top;
    for (i8b i = r.top; i > new_top; --i) {
      if (a.IGRP(a.IORD(2, i)) < 0)
        continue;
      while (a.IGRP(a.IORD(2, j)) >= 0)
        --j;
      l_swapij(i, j, a.IORD);
    }
    r.top = new_top;
  }
  // The members' columns leave the rows of the range (the counts keep them through the leaders).
  void remove_member_columns() {
    for (i8b p = r.bottom; p <= r.top; ++p) {
      const i8b e = a.IORD(2, p);
      if (e <= NDENSE || a.IGRP(e) < 0 || a.ILNK(e) < 0)
        continue;
      for (const i8b col : a.g.row(e))
        if (col > NDENSE && col <= N && a.IGRP(col) < 0)
          eord_remove_cell(a.g, e, col, true);
    }
  }
};

} // namespace

void l_setgrps(error_handler &eh, i8b NDENSE, i8b N, eord_range &r, eord_arrays &a, i8b &rule1, i8b &rule2) {
  eht_scope scope(eh, "L_SETGRPS");
  rule1 = rule2 = 0;
  auto_grouping ag{NDENSE, N, r, a};
  for (i8b p = r.top; p >= r.bottom; --p) {
    const i8b e = a.IORD(2, p);
    if (e > NDENSE && a.IGRP(e) == 0 && a.IMARK(e) == 0)
      ag.search(e, rule1, rule2);
  }
  // The self-link only marks an equation as searched. Left in place it would count every equation
  // as chained: the bucket keys' running minimum would then never fall and the ordering would stop
  // at the initial order.
  for (i8b p = r.top; p >= r.bottom; --p) {
    const i8b e = a.IORD(2, p);
    if (e > NDENSE && a.IGRP(e) == 0 && a.ILNK(e) == e)
      a.ILNK(e) = 0;
  }
  if (rule1 + rule2 == 0)
    return;
  if (r.members > r.top - r.bottom) {
    eh.eht_add({.message = "EQN sorting error 81377", .etype = ehs_internal, .terminate = true});
    return;
  }
  ag.park_members();
  ag.remove_member_columns();
}

namespace {

struct nesting {
  i8b S0, P, Q;
  bool longer;
  i8b levels() const { return longer ? P : Q; }
  i8b level(i8b e) const { return longer ? (e - S0 - 1) / Q : (e - S0 - 1) % Q; }
  // The equations of level L, highest-numbered first.
  std::vector<i8b> members(i8b L) const {
    std::vector<i8b> v;
    if (longer)
      for (i8b j = Q; j >= 1; --j)
        v.push_back(S0 + L * Q + j);
    else
      for (i8b i = P; i >= 1; --i)
        v.push_back(S0 + (i - 1) * Q + L + 1);
    return v;
  }
};

} // namespace

void l_setnest(error_handler &eh, i8b N, i8b NDENSE, i8b method, const std::array<i8b, 3> &nest, bool exact,
               eord_range &r, eord_arrays &a, bool &nest_flag) {
  eht_scope scope(eh, "L_SETNEST");
  nest_flag = false;
  const nesting nb{nest[0], nest[1], nest[2], nest[2] < nest[1]};
  // A block that does not lie within the sparse equations is not used.
  if (nb.P < 1 || nb.Q < 1 || nb.S0 < NDENSE || nb.S0 + nb.P * nb.Q > N)
    return;
  const i8b first = nb.S0 + 1, last = nb.S0 + nb.P * nb.Q;
  auto in_range = [&](i8b e) {
    const i8b p = a.IORD(1, e);
    return a.IDONE(e) == 0 && p >= r.bottom && p <= r.top;
  };
  auto eliminate_level = [&](i8b L) {
    for (i8b e : nb.members(L)) {
      if (!in_range(e))
        continue;
      eord_eliminate_at_top(eh, NDENSE, N, e, 1, exact, r, a);
      if (eh.terminate)
        return;
    }
  };

  if (method == 1 || method == 2) {
    std::vector<i8b> sum(static_cast<std::size_t>(nb.levels()), 0);
    std::vector<char> done(sum.size(), 0);
    for (i8b e = first; e <= last; ++e)
      if (in_range(e))
        sum[static_cast<std::size_t>(nb.level(e))] += a.ICNT(e);
    std::vector<i8b> sorted = sum;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (i8b s : sorted) {
      // The levels met from the top down whose sums do not exceed s.
      std::vector<i8b> order;
      for (i8b p = r.top; p >= r.bottom; --p) {
        const i8b e = a.IORD(2, p);
        if (e < first || e > last)
          continue;
        const i8b L = nb.level(e);
        if (!done[static_cast<std::size_t>(L)] && sum[static_cast<std::size_t>(L)] <= s) {
          done[static_cast<std::size_t>(L)] = 1;
          order.push_back(L);
        }
      }
      for (i8b L : order) {
        eliminate_level(L);
        if (eh.terminate)
          return;
      }
    }
  } else if (method == 3 || method == 6) {
    // Method 6 takes only equations whose done entry is positive, which no equation has.
    if (method == 6)
      return;
    for (i8b L = nb.levels() - 1; L >= 0; --L) {
      eliminate_level(L);
      if (eh.terminate)
        return;
    }
  } else if (method == 4) {
    i8b previous = N;
    for (;;) {
      i8b chosen = 0;
      for (i8b e = first; e <= last; ++e) {
        if (!in_range(e))
          continue;
        if (a.ICNT(e) <= previous) {
          chosen = e;
          break;
        }
        if (chosen == 0 || a.ICNT(e) < a.ICNT(chosen))
          chosen = e;
      }
      if (chosen == 0)
        return;
      previous = a.ICNT(chosen);
      eliminate_level(nb.level(chosen));
      if (eh.terminate)
        return;
    }
  } else if (method == 5) {
    nest_flag = true;
  }
}

} // namespace ondrel
