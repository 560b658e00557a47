/*
 * Sorts multi-trait residual records by which of their traits are present, so that per-record
 * quantities can be summed by pattern. k7vemv walks the residual sections in order, turns a
 * record's present traits into a bit mask and numbers the distinct masks within a section. The
 * number stored per record in MVREC is what k7vemc later uses to pick the sum a record's value
 * goes to, so k7vemv has to run first.
 */
#include "engine/iteration/k7vemv.hpp"

#include "foundation/is_missing_value.hpp"
#include "foundation/to_string_utilities.hpp"

#include <new>
#include <string>

namespace ondrel {

void k7vemv(error_handler &eh, fspan1<const wp> design_values, fspan1<const i8b> record_starts, i8b NT,
            farray2<i8b> &MVPAT, i8b &NMVPAT, farray1<i8b> &MVREC, i8b NSECT, fspan2<const i8b> NRSECT) {
  eht_scope scope(eh, "K7VEMV");
  MVPAT.deallocate();
  MVREC.deallocate();
  NMVPAT = 0;
  const auto empty = [&] {
    MVPAT.allocate(1, 5, 1, 0);
    if (!MVREC.allocated())
      MVREC.allocate(1, 0);
  };
  if (NT < 2) {
    empty();
    return;
  }
  const i8b r1 = NRSECT.lbound(1), c1 = NRSECT.lbound(2);
  // A section is whole records: a partial one would be read past the arrays.
  i8b g = 0, values = 0;
  for (i8b s = 1; s <= NSECT; ++s) {
    const i8b n = NRSECT(r1, c1 + s - 1);
    if (n < 0 || n % NT != 0) {
      eh.eht_add({.message = "residual section " + to_string_integer_i8b(s) + " holds " + to_string_integer_i8b(n) +
                             " values, not a multiple of the " + to_string_integer_i8b(NT) + " traits",
                  .etype = ehs_error,
                  .terminate = true,
                  .iv = s});
      empty();
      return;
    }
    g += n / NT;
    values += n;
  }
  // The fill loop reads one record start per value, so the section totals must fit before anything
  // is indexed.
  if (values > record_starts.size()) {
    eh.eht_add({.message = "the residual sections hold " + to_string_integer_i8b(values) + " values of " +
                           to_string_integer_i8b(record_starts.size()) + " design records",
                .etype = ehs_internal,
                .iv = values});
    empty();
    return;
  }
  try {
    // One pattern per record is the upper bound; the surplus columns are cut off at the end.
    MVREC.allocate(1, g);
    MVPAT.allocate(1, 5, 1, g);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = 5 * g});
    MVREC.deallocate();
    empty();
    return;
  }
  MVPAT.fill(0);
  i8b o = 0, rec = 0;
  for (i8b s = 1; s <= NSECT; ++s) {
    // The count of records shares an integer with the section's code: code 4 with 12 records ends
    // as 500000012.
    const i8b m = NRSECT(r1, c1 + s - 1) / NT, code = 100000000 * NRSECT(r1 + 2, c1 + s - 1) + 100000000;
    const i8b first = NMVPAT + 1; // the section's own patterns
    for (i8b r = 1; r <= m; ++r) {
      i8b bits = 0;
      for (i8b t = 1; t <= NT; ++t) {
        const i8b k = o + (r - 1) * NT + t;
        const wp y = design_values(record_starts(record_starts.lbound() + k - 1) + 1);
        // Trait 1 takes the highest bit: with NT = 3 and trait 2 missing, bits = 4 + 1 = 5.
        if (!is_missing_value(y))
          bits |= i8b{1} << (NT - t);
      }
      i8b L = 0;
      if (bits != 0) {
        for (i8b p = first; p <= NMVPAT && L == 0; ++p)
          if (MVPAT(1, p) == bits)
            L = p;
        if (L == 0) {
          L = ++NMVPAT;
          MVPAT(1, L) = bits;
          MVPAT(2, L) = code;
        }
        ++MVPAT(2, L);
      }
      // A record with no trait present keeps L = 0, which k7vemc skips.
      MVREC(++rec) = L;
    }
    o += m * NT;
  }
  if (NMVPAT == 0) {
    MVPAT.deallocate();
    MVPAT.allocate(1, 5, 1, 0);
  } else if (NMVPAT < g) {
    farray2<i8b> kept(1, 5, 1, NMVPAT);
    for (i8b p = 1; p <= NMVPAT; ++p)
      for (i8b k = 1; k <= 5; ++k)
        kept(k, p) = MVPAT(k, p);
    MVPAT = std::move(kept);
  }
}

// Record k reads Q at offset (k - 1) * stride, so with stride 3 record 2 takes the fourth element.
void k7vemc(fspan1<const i8b> MVREC, i8b n, fspan1<const wp> Q, i8b stride, fspan1<wp> S, i8b NMVPAT) {
  for (i8b L = 1; L <= NMVPAT; ++L)
    S(S.lbound() + L - 1) = 0.0;
  for (i8b k = 1; k <= n; ++k) {
    const i8b L = MVREC(MVREC.lbound() + k - 1);
    if (L >= 1 && L <= NMVPAT)
      S(S.lbound() + L - 1) += Q(Q.lbound() + (k - 1) * stride);
  }
}

} // namespace ondrel
