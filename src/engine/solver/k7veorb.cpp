/*
 * Orders the equations for elimination, leaving in IORD row 2 the equation at each position and in
 * row 1 the position of each equation. Rows without coefficients go above the active range and the
 * requested first ones below it; the rest are placed from the top down, low row counts preferred
 * and groups kept together. A pass sets dense rows aside, sorts by key and derives two count
 * limits; its sweep then takes pivots, has the row graph updated after each, and raises the limits
 * when candidates run short. The steps share one object's arrays and range, and steer the loops
 * through returned control codes.
 */
#include "engine/solver/k7veorb.hpp"

#include "engine/solver/eorder_graph.hpp"
#include "engine/solver/eorder_groups.hpp"
#include "foundation/alloc_utils.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel {

namespace {

// Class codes of the structure table.
constexpr i8b class_identity = 0;
constexpr i8b class_xfa = 15;

// Sweeps revised this often without a take start a new pass.
constexpr i8b max_idle_restarts = 200;

// What a step asks of the loop that called it: scan goes on with the next equation, restart begins
// the sweep again from the top, and every other value leaves the sweep. Finish ends the passes
// normally, while abort skips the final placement because an error has been reported.
enum class flow { sweep, scan, restart, new_pass, finish, abort };

// The state of one ordering run. It holds references to the caller's store, order table and nest
// array, so those must outlive it; run is the entry point and the other methods rely on the order
// of calls made there.
struct ordering {
  error_handler &eh;
  const sparse_mtx_llist &store;
  farray2<i8b> &IORD;
  const i8b NDENSE, N;
  i8b method;
  const std::array<i8b, 3> &nest;

  ordering(error_handler &eh_, const sparse_mtx_llist &store_, farray2<i8b> &IORD_, i8b NDENSE_, i8b N_,
           i8b method_, const std::array<i8b, 3> &nest_)
      : eh(eh_), store(store_), IORD(IORD_), NDENSE(NDENSE_), N(N_), method(method_), nest(nest_) {}

  std::vector<eord_term_group> table;
  bool exact = false;
  eord_graph g;
  // A positive IGRP marks a group's leader and counts its members, a negative one marks a member.
  // ILNK runs from the leader through the members and back to it; the leader's own link may be
  // negative, which the selection rules read as a flag.
  farray1<i8b> ICNT, IMARK, IDONE, ICOST, IGRP, ILNK, list;
  eord_shrt shrt;
  eord_range r;
  // Built from the members above, so it has to stay declared after them.
  eord_arrays a{IORD, g, ICNT, IMARK, IDONE, ICOST, IGRP, ILNK, list, shrt};

  // F and T are the first and last positions open to the ordering: those below F are dense or
  // requested first, those above T have no coefficients.
  i8b F = 0, T = 0, window = 0;
  bool groups = false, nest_flag = false, m2_off = false;
  // A is the count up to which a row is taken at once as a candidate, B the wider limit for rows
  // worth reconsidering. W is the position below which the top may not fall before a new pass is
  // due.
  i8b A = 0, B = 10, W = 0, pass = 0, best = 1;
  i8b s_count = 0, x_min = 0; // of the keys: equations without a chain link, their running minimum
  // The sweep: scan pointer, skips, their limit, sum and minimum, the search position of l_nextbest.
  i8b sp = 0, skips = 0, skip_limit = 12, skip_sum = 0, skip_min = -1, h = 0, idle = 0;

  void add_internal(std::string_view text, std::optional<i8b> iv = {}) {
    eh.eht_add({.message = text, .etype = ehs_internal, .terminate = true, .iv = iv});
  }
  // A store without values has no zero heads, so the rules that ask for one then select nothing.
  bool zero_head(i8b e) const { return store.X.allocated() && store.X(e - NDENSE) == 0.0; }
  bool in_range(i8b e) const {
    const i8b p = IORD(1, e);
    return p >= r.bottom && p <= r.top;
  }

  // --- the term scan: group table and exact flag ----------------------------------------------
  void term_scan(fspan1<const i8b> sizes, i8b nterms, fspan1<const i8b> links, const farray2<i8b> &st,
                 const ainv_mtxs &known) {
    const i8b ncomp = st.allocated() ? st.ubound(2) : 0;
    // A structure table with fewer rows than the one asked for reads as 0 there.
    auto cell = [&](i8b row, i8b c) { return row <= st.ubound(1) ? st(row, c) : 0; };
    // A code below -1 is a negated index into the known matrices: -3 means matrix 3. The last
    // component is consulted only when the first has no such code, and a matrix in sparse storage
    // sets the exact flag.
    auto test_exact = [&](i8b f, i8b l) {
      i8b code = cell(3, f);
      if (code >= -1)
        code = cell(3, l);
      const i8b id = -code;
      if (code < -1 && known.m.allocated() && id >= known.m.lbound() && id <= known.m.ubound() &&
          known.m(id).storage_type == storage_sparse)
        exact = true;
    };
    // The number of equations before the current term, starting at 1 for the data row: sizes 4 and
    // 6 give the terms offsets 1 and 5.
    i8b offset = 1;
    for (i8b i = 1; i <= nterms; ++i) {
      const i8b link = links(i);
      if (link >= 20000) {
        // The ten-thousands digit is the number of components and the remainder the first column:
        // 30005 covers columns 5 to 7, so f = 5 and l = 5 + 3 - 1 = 7.
        const i8b f = link % 10000, l = f + link / 10000 - 1;
        if (f >= 1 && l <= ncomp) {
          const i8b cf = cell(3, f), cl = cell(3, l);
          i8b L = cell(1, f) * cell(1, f + 1);
          if (link / 10000 == 3)
            L *= cell(1, f + 2);
          // The sign of the offset records which side the class_xfa component is on, negative when
          // it comes first. The other dimension is the product of the remaining level counts.
          if (cf == class_xfa && cl == class_identity && cell(1, f) > 0)
            add_group({-offset, cell(1, f), L / cell(1, f), cell(6, f)});
          else if (cf == class_identity && cl == class_xfa && cell(1, l) > 0)
            add_group({offset, L / cell(1, l), cell(1, l), cell(6, l)});
          if (!((cf == class_xfa && cl != class_identity) ||
                (cl == class_xfa && cf != class_identity && cf != class_xfa)))
            test_exact(f, l);
        }
      } else if (link >= 10001 && link - 10000 <= ncomp) {
        test_exact(link - 10000, link - 10000);
      }
      offset += sizes(i);
    }
  }
  // A column whose groups would leave the term or the sparse equations is not kept.
  void add_group(const eord_term_group &t) {
    // k may not exceed the dimension of the class_xfa component, which is u when that component
    // comes first and w otherwise.
    const i8b span = t.xfa_first() ? t.u : t.w;
    if (t.u < 1 || t.w < 1 || t.k < 1 || t.k > span || t.s() < NDENSE || t.s() + t.u * t.w > N)
      return;
    table.push_back(t);
  }

  // --- the initial order ----------------------------------------------------------------------
  void initial_order(const farray1<i8b> &first) {
    for (i8b p = 1; p <= NDENSE; ++p)
      IORD(2, p) = p;
    i8b front = NDENSE, back = N + 1;
    // Rows with coefficients fill upwards from NDENSE + 1, the others downwards from N, and the
    // two meet exactly. With NDENSE = 2, N = 6 and rows 4 and 5 empty, positions 3 to 6 hold
    // equations 3, 6, 5, 4 and T becomes 4.
    for (i8b e = NDENSE + 1; e <= N; ++e) {
      const i8b head = e - NDENSE;
      if (store.IX(1, head) > 0 && store.IX(2, head) > 0)
        IORD(2, ++front) = e;
      else
        IORD(2, --back) = e;
    }
    T = front;
    for (i8b p = 1; p <= N; ++p)
      IORD(1, IORD(2, p)) = p;
    i8b fp = NDENSE + 1;
    // Requested equations are swapped to the lowest sparse positions, and since elimination runs
    // down from N they are eliminated after the rest. Dense, out-of-range and coefficient-free
    // entries are passed over.
    if (first.allocated())
      for (i8b e : first) {
        if (e <= NDENSE || e > N || IORD(1, e) > T)
          continue;
        if (IORD(1, e) > fp)
          l_swapij(IORD(1, e), fp, IORD);
        ++fp;
      }
    // Capped so that an ordering range with nothing left in it is exactly F = T + 1.
    F = std::min(fp, T + 1);
  }
  // The rows without coefficients were laid down from N in ascending order; turning them round
  // makes their equation numbers ascend with position. Method 0 returns before this and keeps them
  // descending.
  void reverse_back() {
    for (i8b i = T + 1, j = N; i < j; ++i, --j)
      l_swapij(i, j, IORD);
  }

  bool allocate_work() {
    for (farray1<i8b> *v : {&IDONE, &ICOST, &IGRP, &ILNK, &list})
      if (!alloc_guarded(eh, N, N, sizeof(i8b), [&] { v->allocate(1, N); }))
        return false;
    return true;
  }

  // --- set-up: small rows first, then the groups ---------------------------------------------
  void small_rows_first() {
    for (i8b p = r.top; p >= F && p >= r.bottom; --p) {
      const i8b e = IORD(2, p);
      if (ICNT(e) < 3)
        eord_place_top(g, e, r.bottom, r.top, r.outer, IORD, IDONE);
    }
  }
  // Places e's members along its chain at the top. A member already placed is an error.
  bool place_members(i8b e) {
    if (IGRP(e) <= 0)
      return true;
    // The leader's link may carry a minus sign, so its absolute value starts the walk. A member's
    // link is used as it is, and a negative one is caught as an error below.
    i8b m = std::abs(ILNK(e));
    for (i8b steps = 0; m != e; ++steps) {
      // A sound ring returns to e after IGRP(e) steps. A link out of range, a longer walk or a
      // member already above r.outer means the ring is broken, and following it could go on for
      // ever.
      if (m < 1 || m > N || steps > IGRP(e) || IORD(1, m) > r.outer) {

        add_internal("infinite loop in k7veorb");
        return false;
      }
      eord_place_top(g, m, r.bottom, r.top, r.outer, IORD, IDONE);
      --r.members;
      m = ILNK(m);
    }
    return true;
  }
  // Places e with its group at the top; answers the group's size.
  i8b place_group(i8b e, bool &ok) {
    // Taken before IGRP is cleared: a leader with 3 members gives 4, a lone equation 1. The leader
    // is placed after its members, and its group fields are reset so that it cannot be taken as a
    // group again.
    const i8b d = std::max<i8b>(IGRP(e), 0) + 1;
    ok = place_members(e);
    eord_place_top(g, e, r.bottom, r.top, r.outer, IORD, IDONE);
    IGRP(e) = 0;
    ILNK(e) = 0;
    return d;
  }
  // Groups whose leader holds an exact zero go first (method 3).
  bool zero_diagonal_groups() {
    // Leaders are gathered first because each placement rearranges the positions being scanned;
    // in_range is asked again below for the same reason.
    std::vector<i8b> leaders;
    for (i8b p = r.top; p >= r.bottom; --p)
      if (IGRP(IORD(2, p)) > 0)
        leaders.push_back(IORD(2, p));
    for (i8b e : leaders) {
      if (!in_range(e) || !zero_head(e))
        continue;
      const i8b c = ICNT(e);
      // Only short rows qualify: a leader with 3 members may have a count of at most 10, and one
      // with a negative link at most 4.
      if (c > 2 * IGRP(e) + 4 || c > 100 || (ILNK(e) < 0 && c >= 5))
        continue;
      bool ok = true;
      const i8b d = place_group(e, ok);
      if (!ok)
        return false;
      // The group's d equations have left, so active neighbours with a count no smaller than the
      // leader's lose d. The count is adjusted here directly, without an absorption step.
      bool head = true; // the walk starts at the row's second cell
      g.each(e, [&](i8b col) {
        if (!head && col > NDENSE && col <= N && IORD(1, col) <= r.top && ICNT(col) >= c)
          ICNT(col) -= d;
        head = false;
      });
    }
    return true;
  }

  // --- the start of a pass: its limit and the marks of the term groups -------------------------
  void pass_setup() {
    const i8b t = r.top;
    // For t = 20000 this is min(18000, 15000) = 15000, for t = 60000 it is 54000. Below 5000 it is
    // negative, so the top never falls under it. With many group members waiting, W = t asks for a
    // new pass as soon as the top has moved.
    W = std::min((t / 10) * 9, t - 5000);
    if (groups && r.members > r.outer / 4)
      W = t;
    revise_marks();
  }
  void revise_marks() {
    // Up to pass 98, one equation from the fifth group onwards that lies below r.outer and whose
    // mark is not 1 is enough to leave all marks alone.
    if (pass <= 98 && table.size() > 4) {
      for (std::size_t c = 4; c < table.size(); ++c) {
        const eord_term_group &t = table[c];
        for (i8b e = t.s() + 1; e <= t.s() + t.u * t.w; ++e)
          if (IMARK(e) != 1 && IORD(1, e) < r.outer)
            return;
      }
    }
    for (const eord_term_group &t : table) {
      // In the first pass a level's leader loses its mark only when fewer than two of its outside
      // equations are still active; later passes clear the marks of the whole group.
      if (pass == 1) {
        for (i8b level = 1; level <= t.levels(); ++level) {
          const i8b e = t.leader(level);
          if (IMARK(e) != 1)
            continue;
          i8b active = 0;
          t.outside(level, [&](i8b o) { active += in_range(o); });
          if (active < 2)
            IMARK(e) = 0;
        }
      } else {
        for (i8b e = t.s() + 1; e <= t.s() + t.u * t.w; ++e)
          IMARK(e) = 0;
      }
    }
  }

  // --- dense rows and the order by key --------------------------------------------------------
  void drop_dense_rows() {
    // With r.outer = 1000, rows with a count of 900 or more are moved out. The scan resumes no
    // lower than r.bottom, in case the call has raised it.
    const rp limit = 0.9f * static_cast<rp>(r.outer);
    for (i8b p = r.bottom; p <= r.top;) {
      if (static_cast<rp>(ICNT(IORD(2, p))) >= limit) {
        l_k2bot(p, r.members, r.top, r.bottom, IORD, IMARK, ILNK, IGRP);
        p = std::max(p + 1, r.bottom);
      } else {
        ++p;
      }
    }
  }
  // The sort puts the smallest key at the top, to be tried first. Marked equations and group
  // members get keys close to r.outer and sink to the bottom. A leader ranks just ahead of a plain
  // row of equal count, and with a positive link half its members are discounted too: count 12
  // with 6 members gives 9 - 1 = 8.
  i8b key_of(i8b e) const {
    if (IMARK(e) > 0)
      return r.outer - IMARK(e);
    if (IGRP(e) > 0)
      return ILNK(e) > 0 ? std::max<i8b>(ICNT(e) - IGRP(e) / 2, 4) - 1 : ICNT(e) - 1;
    if (IGRP(e) < 0)
      return r.outer - 1;
    return ICNT(e);
  }
  // Keys, then a stable counting sort with the smallest key at the top.
  bool sort_by_key() {
    i8b M = r.top;
    s_count = 0;
    i8b kmin = 0, kmax = 0;
    for (i8b p = r.top; p >= r.bottom; --p) {
      const i8b e = IORD(2, p);
      if (ICNT(e) < M / 2)
        ICNT(e) = M / 2 < 3 ? 2 : M / 2;
      const i8b key = key_of(e);
      list(e) = key;
      if (ILNK(e) == 0) {
        ++s_count;
        M = std::min(M, key);
      }
      kmin = p == r.top ? key : std::min(kmin, key);
      kmax = p == r.top ? key : std::max(kmax, key);
    }
    x_min = M;
    const i8b n = r.top - r.bottom + 1;
    // Counts are stored one slot late so that the running sum yields each key's first slot. Keys
    // 5, 3, 5 from the top give start = 0, 1, 1, 3: key 3 goes to slot 0, which is r.top, and the
    // two 5s to slots 1 and 2 in their old order.
    std::vector<i8b> start(static_cast<std::size_t>(kmax - kmin + 2), 0), out(static_cast<std::size_t>(n));
    for (i8b p = r.top; p >= r.bottom; --p)
      ++start[static_cast<std::size_t>(list(IORD(2, p)) - kmin + 1)];
    i8b total = 0;
    for (std::size_t k = 1; k < start.size(); ++k) {
      total += start[k];
      start[k] += start[k - 1];
    }
    if (total != n) {
      add_internal("something went wrong reordering the matrix", 21);
      return false;
    }
    for (i8b p = r.top; p >= r.bottom; --p) {
      const i8b e = IORD(2, p);
      out[static_cast<std::size_t>(start[static_cast<std::size_t>(list(e) - kmin)]++)] = e;
    }
    for (i8b i = 0; i < n; ++i) {
      const i8b e = out[static_cast<std::size_t>(i)];
      IORD(2, r.top - i) = e;
      IORD(1, e) = r.top - i;
    }
    return true;
  }
  // Prepares the range for a sweep, or finds that none is worthwhile. Ungrouped rows with a count
  // of at most 2 are placed straight from the sorted top before the limits are derived.
  flow dense_and_buckets() {
    for (;;) {
      drop_dense_rows();
      if (r.top < r.bottom || r.outer - r.bottom < 100)
        return flow::finish;
      if (!sort_by_key())
        return flow::abort;
      i8b placed = 0;
      for (;;) {
        if (r.top < r.bottom)
          return flow::finish;
        const i8b e = IORD(2, r.top);
        if (ICNT(e) > 2 || IGRP(e) != 0)
          break;
        if (r.top - r.bottom < 100)
          return flow::finish;
        eord_place_top(g, e, r.bottom, r.top, r.outer, IORD, IDONE);
        ++placed;
      }
      // Nothing is held between top and outer, and fewer than window positions remain above F, so
      // the present order is kept.
      if (r.top == r.outer && r.top < F + window)
        return flow::finish;
      // The thresholds of the sweep.
      const i8b t = r.top;
      // The limits are read from the sorted counts a little below the top. With s = 1000 and t =
      // 1000, w = 200, bp = 800 and cp = 975; a count of 20 there gives A = 22 and B at least 24.
      const i8b s = s_count - placed;
      const i8b w = std::min(std::max<i8b>(s / 10, 200), s / 2);
      const i8b bp = std::max(t - w, r.bottom);
      const i8b cp = std::clamp(std::max((bp + t) / 2, t - 25), r.bottom, t);
      const i8b c = ICNT(IORD(2, cp));
      A = 21 * c / 20 + 1;
      const i8b x = x_min;
      const i8b rr = std::lround(std::sqrt(0.9f * static_cast<rp>(std::max<i8b>(x, 0))));
      // B always grows by at least 1 from one call to the next. The last term adds a margin to the
      // smallest key: x = 40 gives rr = 6 and so 47.
      B = std::max({B + 1, 21 * c / 20 + 3, ICNT(IORD(2, bp)), x + rr + 1});
      if (static_cast<rp>(A) <= static_cast<rp>(t) / 3.5f && c < 953)
        return flow::sweep;
      // The limits are too high, perhaps because marked rows were held back. Their marks are
      // cleared and the whole preparation is repeated; once no mark is left, the tests below
      // decide.
      bool cleared = false;
      for (i8b p = r.bottom; p <= r.top; ++p)
        if (IMARK(IORD(2, p)) > 0) {
          IMARK(IORD(2, p)) = 0;
          cleared = true;
        }
      if (cleared)
        continue;
      if ((A - 1 < 4 * t / 5 && A - 1 < r.outer / 3) || groups || r.members > 0)
        return flow::sweep;
      return flow::finish;
    }
  }

  // --- the sweep ------------------------------------------------------------------------------
  void start_sweep() {
    sp = r.top;
    skips = groups ? r.outer : 0;
    skip_limit = 12;
    skip_sum = 0;
    skip_min = -1;
  }
  // Rows that have become nearly full leave the graph; false when the range is empty.
  bool drop_loop() {
    // Only the two ends of the range are examined, and the loop relies on l_drop moving one of the
    // bounds.
    const i8b D = r.outer - 10;
    while (r.top >= r.bottom) {
      if (ICNT(IORD(2, r.top)) >= D)
        l_drop(r.top, NDENSE, r.bottom, r.top, g, 1, ICNT, IGRP, IORD);
      else if (ICNT(IORD(2, r.bottom)) >= D)
        l_drop(r.bottom, NDENSE, r.bottom, r.top, g, 1, ICNT, IGRP, IORD);
      else
        break;
    }
    return r.top >= r.bottom;
  }
  // The neighbours that k7veab found to share the pivot's count follow it. Members wait for
  // their leader; equations no longer in the range stay where they are.
  bool place_shrt() {
    // Runs before the next equation is chosen, so these rows follow their pivot directly. Emptying
    // the list afterwards keeps them from being offered twice.
    for (i8b i = shrt.n - 1; i >= 0; --i) {
      const i8b e = shrt.e[i];
      if (IDONE(e) != 0 || IGRP(e) < 0 || !in_range(e))
        continue;
      bool ok = true;
      place_group(e, ok);
      if (!ok)
        return false;
    }
    shrt.n = 0;
    return true;
  }
  // Used only in the group phase. A leader with a zero head is taken when its row is very short,
  // when its members make up all but two of its count (3 members, count 5), or when a large
  // group's row is not long against g.total / N.
  bool group_take_ok(i8b e) const {
    if (IGRP(e) <= 0 || !zero_head(e))
      return false;
    const i8b c = ICNT(e);
    return (ILNK(e) <= 0 && c < 4) || IGRP(e) == c - 2 ||
           (IGRP(e) >= 10 && c >= 100 && c / 20 <= g.total / N);
  }
  // The position to take for candidate e at the scan pointer; -1 passes over, -2 ends the sweep.
  i8b choose(i8b e) {
    // Until m2_off is set, method 2 takes fresh or very short rows at once and passes over others
    // whose second cell is a sparse equation. Rows whose second cell is dense go on to the general
    // rules.
    if (method == 2 && !m2_off) {
      const std::vector<i8b> cols = g.row(e);
      if (IDONE(e) != 0 && ICNT(e) > 2 && !cols.empty()) {
        const i8b second = cols.size() > 1 ? cols[1] : 0;
        if (second > NDENSE)
          return -1;
      } else {
        return sp;
      }
    }
    // The caller admits counts up to A, so what follows settles the rows with a count of exactly
    // A.
    if (ICNT(e) < A)
      return sp;
    if (A > std::min(B, std::min<i8b>(NDENSE, 30) + 10)) {
      if (sp == r.bottom)
        return sp;
      // Once A is high enough, the equation up to five positions lower is compared as well and
      // wins with a smaller reduced count, or on a tie between leaders if it has more members.
      const i8b vp = std::max(sp - 5, r.bottom);
      const i8b v = IORD(2, vp);
      if (IGRP(v) < 0)
        return sp;
      auto reduced = [&](i8b x) { return ICNT(x) - (ILNK(x) > 0 ? IGRP(x) : 0); };
      if (reduced(v) < reduced(e))
        return vp;
      if (IGRP(e) > 0 && IGRP(v) > 0 && ILNK(e) <= 0 && ILNK(v) <= 0 && ICNT(e) == ICNT(v) &&
          IGRP(v) > IGRP(e))
        return vp;
      return sp;
    }
    if (h < r.bottom)
      return -2;
    return l_nextbest(NDENSE, r.bottom, r.top, h, best, IORD, ICNT, ICOST, IGRP, g);
  }
  // Takes the equation at pos with its group.
  flow take(i8b pos) {
    const i8b e = IORD(2, pos);
    if (IGRP(e) < 0) {
      --sp;
      return flow::scan;
    }
    if (pos != r.top)
      l_swapij(pos, r.top, IORD);
    bool ok = true;
    const i8b d = place_group(e, ok);
    if (!ok)
      return flow::abort;
    // Read after the placement, which has changed the leader's position; d tells the absorption
    // how many equations were taken together.
    const i8b K = IORD(1, e);
    k7veab(eh, a, r, NDENSE, N, K, K, d, exact);
    if (eh.terminate)
      return flow::abort;
    // Set above B, so that the next revision asks for a new pass unless a row with a count of at
    // most B has been skipped since this take.
    skip_min = B + 1;
    idle = 0;
    if (r.top <= r.bottom + 1)
      return flow::finish;
    sp = std::min(r.top, sp);
    return flow::scan;
  }
  // The threshold revision.
  flow revise() {
    if (method == 2 && !m2_off && sp == r.top) {
      m2_off = true;
      return flow::restart;
    }
    const i8b mean = skips > 1 ? skip_sum / skips : skip_sum;
    if (B < skip_min || r.top < W)
      return flow::new_pass;
    if (B <= A || skips < 11)
      return r.top > r.bottom + 10 ? flow::new_pass : flow::finish;
    // A rises by at least 2 each time, so repeated restarts reach B and end. With A = 40, a mean
    // of 50 and a minimum of 45 the candidates are 55, 44 and 45, and A becomes 55.
    A = std::max({2 * mean - skip_min, A + A / 20 + 2, skip_min});
    return flow::restart;
  }
  // The reconsideration of the thresholds over the whole range.
  flow reconsider() {
    const i8b t = r.top;
    if (t < W || t / 2 < A)
      return flow::new_pass;
    // While A is far below B it is simply doubled and the scan goes on, which is cheaper than
    // regrouping the range.
    if (A < B / 3) {
      skips /= 4;
      A *= 2;
      --sp;
      return flow::scan;
    }
    // Untouched rows with counts up to B fall into three classes split at A and mid; c1, c2 and c3
    // count them cumulatively. Among the others, q is the smallest count and c4 how many rows
    // share it.
    const i8b mid = (A + B) / 2;
    i8b c1 = 0, c2 = 0, c3 = 0, c4 = 0, q = -1;
    auto cls = [&](i8b e) {
      const i8b c = ICNT(e);
      if (IDONE(e) == 0 && c <= B)
        return c <= A ? 0 : c <= mid ? 1 : 2;
      return c == q ? 3 : 4;
    };
    for (i8b p = r.bottom; p <= t; ++p) {
      const i8b e = IORD(2, p), c = ICNT(e);
      if (IDONE(e) == 0 && c <= B) {
        ++c3;
        c2 += c <= mid;
        c1 += c <= A;
      } else if (q < 0 || c < q) {
        q = c, c4 = 1;
      } else if (c == q) {
        ++c4;
      }
    }
    if (q < 0)
      q = B + 1;
    if (c3 == 0 && q > t / 2)
      return flow::finish;
    if (c3 + c4 < 100 || 3 * t / 5 < A)
      return flow::new_pass;
    // Rebuilds the range from the top, class by class, keeping the order within each class. It
    // must wait for the loop above, because cls reads the final q.
    std::vector<std::vector<i8b>> classes(5);
    for (i8b p = t; p >= r.bottom; --p)
      classes[static_cast<std::size_t>(cls(IORD(2, p)))].push_back(IORD(2, p));
    i8b p = t;
    for (const auto &cl : classes)
      for (i8b e : cl) {
        IORD(2, p) = e;
        IORD(1, e) = p--;
      }
    if ((r.outer < NDENSE + 200 && r.top == r.outer) || (A > 2500 && 2 * t / A < 5))
      return flow::finish;
    // A is raised further the fewer rows lie within the old limits, and stays put when c1 exceeds
    // 1000. With c3 at most 200 and q = 70, A = 78, and the next line, using the new A, gives B =
    // 79.
    if (c3 <= 200)
      A = q + q / 10 + 1;
    else if (c2 <= 200)
      A = B;
    else if (c1 <= 200)
      A = (A + B) / 2;
    else if (c1 <= 1000)
      A = c1 >= c3 / 3 ? (A + B + 1) / 2 : B;
    B = q + A / 10 + 2;
    skips = (skips + 1) / 3;
    sp = r.top;
    return flow::scan;
  }
  flow sweep() {
    start_sweep();
    h = r.top;
    bool drop = true;
    for (;;) {
      if (drop) {
        drop = false;
        if (!drop_loop())
          return flow::finish;
      }
      if (!place_shrt())
        return flow::abort;
      sp = std::min(sp, r.top);
      flow f = flow::scan;
      if (sp < r.bottom) {
        // The first scan took only groups. When it runs out, the ordinary sweep starts over the
        // same range, unless the top has fallen far enough for a new pass.
        if (groups) {
          groups = false;
          if (r.top < W)
            return flow::new_pass;
          start_sweep();
          continue;
        }
        f = revise();
      } else {
        f = step(drop);
      }
      if (f == flow::restart) {
        // A take resets idle, so this counts restarts and reconsiderations without progress and
        // bounds the loop.
        if (++idle > max_idle_restarts)
          return flow::new_pass;
        start_sweep();
        h = r.top;
        drop = true;
      } else if (f != flow::scan) {
        return f;
      }
    }
  }
  // One equation of the sweep, at the scan pointer.
  flow step(bool &drop) {
    const i8b e = IORD(2, sp);
    if (IGRP(e) < 0) {
      --sp;
      return flow::scan;
    }
    if (groups) {
      if (group_take_ok(e))
        return take(sp);
      --sp;
      return flow::scan;
    }
    const i8b c = ICNT(e);
    if (c >= r.outer) {
      l_drop(sp, NDENSE, r.bottom, r.top, g, 1, ICNT, IGRP, IORD);
      drop = true;
      return flow::scan;
    }
    if (c <= A && IDONE(e) < A / 2) {
      // Finding a candidate lets the scan go on for longer. Until then 12 skips lead to a
      // revision; afterwards the limit is 30 beyond the present count, so the test for 25 skips
      // below comes first.
      skip_limit = skips + 30;
      skips = std::max<i8b>(skips - 1, 1);
      const i8b pos = choose(e);
      if (pos == -2)
        return revise();
      if (pos == -1) {
        --sp;
        return flow::scan;
      }
      return take(pos);
    }
    // Rows already touched A / 2 times or more are passed over without counting as skips, so they
    // do not influence the new limits.
    if (IDONE(e) >= A / 2) {
      --sp;
      return flow::scan;
    }
    if (skips >= 25) {
      if (++idle > max_idle_restarts)
        return flow::new_pass;
      return reconsider();
    }
    skip_sum += c;
    skip_min = skip_min < 0 ? c : std::min(skip_min, c);
    ++skips;
    if (skips < skip_limit) {
      --sp;
      return flow::scan;
    }
    return revise();
  }

  // --- the finish -----------------------------------------------------------------------------
  bool finish() {
    // Places what remains only if something lies between top and outer; when the two are equal,
    // the remaining positions already stand as the final order.
    while (r.top < r.outer && r.top >= r.bottom) {
      bool ok = true;
      place_group(IORD(2, r.top), ok);
      if (!ok)
        return false;
    }
    return true;
  }

  bool check_inputs(fspan1<const i8b> sizes, i8b nterms, fspan1<const i8b> links) {
    auto bad = [&](std::string_view text) {
      eh.eht_add({.message = text, .ecode = ehc_invalid_input});
      return false;
    };
    // These checks come before any indexing, since the head of equation e is read at cell e -
    // NDENSE and the term tables at 1..nterms. The store is not examined when there are no sparse
    // equations.
    if (N < 1 || NDENSE < 0 || NDENSE > N)
      return bad("equation ordering: the equation counts are not valid");
    if (N > NDENSE && (store.sm_type != sm_linked_list || store.LX < N - NDENSE || !store.IX.allocated() ||
                       store.IX.ubound(2) < store.LX + 0 || store.IX.ubound(1) < 2))
      return bad("equation ordering: the equation store does not hold a row for every sparse equation");
    if (nterms > 0 && (sizes.empty() || links.empty() || sizes.ubound() < nterms || links.ubound() < nterms ||
                       sizes.lbound() > 1 || links.lbound() > 1))
      return bad("equation ordering: the term table is shorter than the number of terms");
    return true;
  }

  void run(fspan1<const i8b> sizes, i8b nterms, fspan1<const i8b> links, const farray2<i8b> &st,
           const farray1<i8b> &first, const ainv_mtxs &known) {
    if (!check_inputs(sizes, nterms, links))
      return;
    // An order table that already has the right shape is reused, as initial_order overwrites all
    // of it.
    if (!IORD.allocated() || IORD.lbound(1) != 1 || IORD.ubound(1) != 2 || IORD.lbound(2) != 1 ||
        IORD.ubound(2) != N)
      if (!alloc_guarded(eh, 2 * N, 2 * N, sizeof(i8b), [&] { IORD.allocate(1, 2, 1, N); }))
        return;
    term_scan(sizes, nterms, links, st, known);
    initial_order(first);
    if (method == 0)
      return;
    reverse_back();
    l_get_ixr(eh, N, NDENSE, store, g, ICNT, IMARK);
    if (eh.terminate || !allocate_work())
      return;
    r.bottom = F;
    r.top = r.outer = T;
    if (nest[0] >= NDENSE && nest[1] != nest[2]) {
      l_setnest(eh, N, NDENSE, method, nest, exact, r, a, nest_flag);
      if (eh.terminate)
        return;
    }
    window = std::min<i8b>(std::max<i8b>((T - F) / 10, 100), 500);
    small_rows_first();
    eord_form_term_groups(table, r, a);
    if (method >= 3 && nest[0] == 0 && !nest_flag) {
      i8b rule1 = 0, rule2 = 0;
      l_setgrps(eh, NDENSE, N, r, a, rule1, rule2);
      if (eh.terminate)
        return;
      // Discards the starting value, so the first B comes from the counts alone.
      B = 0;
      groups = r.members > 0;
    }
    if (method == 3 && r.members > 0 && !zero_diagonal_groups())
      return;
    nest_flag = false;
    // Has to follow the forming of all groups, because the weights are derived from IGRP.
    eord_set_weights(g, IGRP);
    passes();
  }
  // Repeats passes until one finishes or makes no progress, then places the rest. An abort returns
  // at once and leaves IORD partly ordered, with the error in eh.
  void passes() {
    for (;;) {
      const i8b top0 = r.top, outer0 = r.outer, bottom0 = r.bottom;
      ++pass;
      pass_setup();
      flow f = dense_and_buckets();
      if (f == flow::sweep)
        f = sweep();
      if (f == flow::abort)
        return;
      if (f == flow::finish)
        break;
      // A pass that placed nothing would be repeated as it was: the remaining order stays.
      if (r.top == top0 && r.outer == outer0 && r.bottom == bottom0)
        break;
    }
    finish();
  }
};

} // namespace

void k7veorb(error_handler &eh, const sparse_mtx_llist &store, farray2<i8b> &IORD, const equations_view &eq,
             const farray2<i8b> &structures, const farray1<i8b> &first, i8b ISORT,
             const std::array<i8b, 3> &nest, const ainv_mtxs &known) {
  eht_scope scope(eh, "K7VEORB");
  const i8b NDENSE = eq.NDENSE, N = eq.NEQ, nterms = eq.NT;
  const fspan1<const i8b> term_sizes = eq.term_sizes, links = eq.term_links;
  // The last decimal digit selects the method, so 13 means 3 and 10 means 0; values below 1 also
  // give 0, which keeps the initial order.
  const i8b m = ISORT < 1 ? 0 : ISORT % 10;
  ordering o(eh, store, IORD, NDENSE, N, m, nest);
  try {
    o.run(term_sizes, nterms, links, structures, first, known);
  } catch (const std::bad_alloc &) {
    // Reached by the vectors that grow during the run; the arrays allocated through alloc_guarded
    // signal failure by their return value instead.
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = N});
  }
}

} // namespace ondrel
