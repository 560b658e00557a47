#include "engine/structures/small_structure_kernels.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "engine/structures/setup_der_mtx.hpp"
#include "foundation/to_string_utilities.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

void check_packed(fspan1<const wp> p, iwb n) {
  p.require(p.lbound() + packed_length(n) - 1);
}

// Pointer to element (i, 1) of a packed triangle whose element 1 is at a[0].
template <class T> inline T *row_of(T *a, iwb i) {
  return a + packed_index(i, 1) - 1;
}

// Rows formed together, so that each row read from memory serves all of them.
constexpr iwb row_block = 16;

// w[0..len) += c x[0..len)
inline void axpy(wp *w, wp c, const wp *x, iwb len) {
  for (iwb j = 0; j < len; ++j)
    w[j] += c * x[j];
}

// Replaces the strictly lower part (a unit lower triangular L) by L^-1, row by row: row r of the
// inverse is minus row r of L times the inverse of the leading block, accumulated in place (position
// k still holds L(r, k) when its step comes, as later steps only add below k). The rows of a block
// share the reading of the finished rows above the block.
void invert_unit_lower(wp *a, iwb n) {
  for (iwb r0 = 2; r0 <= n; r0 += row_block) {
    const iwb r1 = std::min(n, r0 + row_block - 1);
    for (iwb k = 1; k < r0; ++k) {
      const wp *mk = row_of(static_cast<const wp *>(a), k);
      for (iwb r = r0; r <= r1; ++r) {
        wp *w = row_of(a, r);
        if (const wp c = w[k - 1]; c != 0.0)
          axpy(w, c, mk, k - 1);
      }
    }
    for (iwb r = r0; r <= r1; ++r) {
      wp *w = row_of(a, r);
      for (iwb k = r0; k < r; ++k)
        if (const wp c = w[k - 1]; c != 0.0)
          axpy(w, c, row_of(static_cast<const wp *>(a), k), k - 1);
      for (iwb j = 0; j < r - 1; ++j)
        w[j] = -w[j];
    }
  }
}

// The last two terms of the three-term recurrence of k7vvma, held times a shared power of two that
// grows whenever they get large, so that the recurrence can run over long orders.
struct scaled_pair {
  wp prev, cur; // z(k-1), z(k), both times 2^-e
  int e = 0;
  void step(wp a) {
    const wp next = -(a * cur + prev);
    prev = cur;
    cur = next;
    constexpr wp big = 0x1p400;
    const wp top = std::max(std::fabs(prev), std::fabs(cur));
    if (top > big) {
      const int s = std::ilogb(top);
      prev = std::scalbn(prev, -s);
      cur = std::scalbn(cur, -s);
      e += s;
    }
  }
};

// x 2^e split as a fraction in [0.5, 1) and an exponent.
inline wp split(wp x, int &e) {
  return std::frexp(x, &e);
}

} // namespace

wp k7vvtr(fspan1<const wp> A, fspan1<const wp> B, iwb n) {
  if (n <= 0)
    return 0.0;
  check_packed(A, n);
  check_packed(B, n);
  const wp *a = A.data(), *b = B.data();
  wp sum = 0.0;
  for (iwb i = 1; i <= n; ++i) {
    const wp *ai = row_of(a, i), *bi = row_of(b, i);
    for (iwb j = 0; j < i; ++j)
      sum += ai[j] * bi[j];
    sum -= 0.5 * ai[i - 1] * bi[i - 1];
  }
  return 2.0 * sum;
}

void k7vldl(fspan1<wp> A, iwb n) {
  if (n <= 1)
    return;
  check_packed(A, n);
  wp *a = A.data();
  // From the last row up: row i of V needs rows 1..i of the factor, which are still intact; within the
  // row, from the diagonal down, so that the prefix a column needs has not been written yet.
  for (iwb i = n; i >= 2; --i) {
    wp *li = row_of(a, i);
    wp diag = li[i - 1];
    for (iwb k = 1; k < i; ++k)
      diag += li[k - 1] * li[k - 1] * a[packed_index(k, k) - 1];
    for (iwb j = i - 1; j >= 1; --j) {
      const wp *lj = row_of(static_cast<const wp *>(a), j);
      wp v = li[j - 1] * lj[j - 1];
      for (iwb k = 1; k < j; ++k)
        v += li[k - 1] * a[packed_index(k, k) - 1] * lj[k - 1];
      li[j - 1] = v;
    }
    li[i - 1] = diag;
  }
}

void k7vldi(fspan1<wp> A, wp &log_det, iwb n) {
  log_det = 0.0;
  if (n <= 0)
    return;
  check_packed(A, n);
  wp *a = A.data();
  for (iwb i = 1; i <= n; ++i) {
    wp &d = a[packed_index(i, i) - 1];
    if (std::fabs(d) > 1e-20) {
      log_det += std::log(std::fabs(d));
      d = 1.0 / d;
    }
  }
  invert_unit_lower(a, n);
}

void k7vudu(fspan1<wp> A, iwb n) {
  if (n <= 1)
    return;
  check_packed(A, n);
  wp *a = A.data();
  // Row i of L' D L is d_i L(i, .) plus d_k L(k, i) L(k, .) over the rows k below, which are still
  // intact when the rows are formed from the top. The rows of a block share the reading of the rows
  // below the block.
  for (iwb i0 = 1; i0 <= n; i0 += row_block) {
    const iwb i1 = std::min(n, i0 + row_block - 1);
    for (iwb i = i0; i <= i1; ++i) {
      wp *wi = row_of(a, i);
      const wp di = wi[i - 1];
      for (iwb j = 0; j < i - 1; ++j)
        wi[j] *= di;
      for (iwb k = i + 1; k <= i1; ++k) {
        const wp *lk = row_of(static_cast<const wp *>(a), k);
        if (const wp c = lk[k - 1] * lk[i - 1]; c != 0.0)
          axpy(wi, c, lk, i);
      }
    }
    for (iwb k = i1 + 1; k <= n; ++k) {
      const wp *lk = row_of(static_cast<const wp *>(a), k);
      for (iwb i = i0; i <= i1; ++i)
        if (const wp c = lk[k - 1] * lk[i - 1]; c != 0.0)
          axpy(row_of(a, i), c, lk, i);
    }
  }
}

void k7vva0(error_handler &eh, fspan1<i8b> ref, ainv_mtxs &store, wp a, wp b) {
  eht_scope scope(eh, "K7VVA0");
  if (ref.size() < 6) {
    eh.eht_add({.message = "a matrix reference record has six slots, " + to_string_integer_i8b(ref.size()) +
                           " given",
                .etype = ehs_internal,
                .iv = ref.size()});
    return;
  }
  i8b id2 = 0, pos2 = 0, first2 = 0, id1 = 0, pos1 = 0, first1 = 0;
  setup_der_mtx_ids_contig(
      eh, store,
      {{.length = 1, .name = "VAL2", .matrix_id = &id2, .position = &pos2, .first_index = &first2},
       {.length = 1, .name = "VAL", .matrix_id = &id1, .position = &pos1, .first_index = &first1}},
      "LDL on information scale");
  if (eh.terminate)
    return;
  const iwb lb = ref.lbound();
  const i8b record[6] = {0, 0, id1, 0, 0, id2};
  for (iwb k = 0; k < 6; ++k)
    ref(lb + k) = record[k];
  store.m(pos2).AINV(first2) = b;
  store.m(pos1).AINV(first1) = a;
}

void k7vvma(wp d, wp o, fspan1<wp> T_inv, iwb n) {
  if (n <= 0)
    return;
  check_packed(T_inv, n);
  wp *t = T_inv.data();
  if (o == 0.0) { // a diagonal matrix
    std::fill_n(t, packed_length(n), 0.0);
    for (iwb i = 1; i <= n; ++i)
      t[packed_index(i, i) - 1] = 1.0 / d;
    return;
  }
  if (n == 1) {
    t[0] = 1.0 / d;
    return;
  }
  if (n == 2) {
    const wp s = 1.0 / ((d - o) * (d + o));
    t[0] = s * d;
    t[1] = -s * o;
    t[2] = s * d;
    return;
  }
  // With z(1) = 1, z(2) = -a, z(k+1) = -(a z(k) + z(k-1)), a = d/o, the inverse is
  // T^-1(i, j) = z(j) z(n+1-i) / (-o z(n+1)) for i >= j; the last row is z scaled, the first column
  // the last row reversed, and T^-1 is symmetric about both diagonals. z grows geometrically when
  // |a| > 2, so it runs with a separate power of two; the elements with i + j <= n + 1 are formed and
  // stored with their mirror (n+1-j, n+1-i).
  const wp a = d / o;
  scaled_pair zn{0.0, 1.0}; // z(0), z(1)
  for (iwb k = 1; k <= n; ++k)
    zn.step(a);
  int ez = 0, eo = 0;
  const wp fz = split(zn.cur, ez), fo = split(-o, eo);
  scaled_pair zm{0.0, 1.0};
  for (iwb m = 1; m <= n; ++m) { // row i = n + 1 - m uses z(m)
    const iwb i = n + 1 - m;
    int em = 0;
    const wp fm = split(zm.cur, em);
    const wp kk = fm / (fo * fz);
    const int ek = zm.e + em - zn.e - ez - eo;
    scaled_pair zj{0.0, 1.0};
    const iwb jmax = std::min(i, m);
    for (iwb j = 1; j <= jmax; ++j) {
      int ej = 0;
      const wp fj = split(zj.cur, ej);
      const wp g = std::ldexp(fj * kk, ej + zj.e + ek);
      t[packed_index(i, j) - 1] = g;
      t[packed_index(n + 1 - j, m) - 1] = g;
      zj.step(a);
    }
    zm.step(a);
  }
}

} // namespace ondrel
