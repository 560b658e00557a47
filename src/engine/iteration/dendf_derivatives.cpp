#include "engine/iteration/dendf_derivatives.hpp"

#include "engine/equations/row_linked_store.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/blas_lapack.hpp"
#include "matrices/sparse_mtx_llist_type.hpp"
#include "matrices/tylinklist.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

namespace ondrel {

bool dendf_workspace_setup(error_handler &eh, fspan1<i8b> AIOPT, i8b m, farray1<wp> &P) {
  if (AIOPT(42) < 1)
    return false;
  if (m >= dendf_workspace_limit) {
    eh.eht_add(
        {.message = "Failed to allocate workspace for calculation of Denominator ", .etype = ehs_notice});
    eh.eht_add({.message = "Degrees of Freedom by algebraic derivatives. ", .etype = ehs_continuation});
    AIOPT(42) = 0;
    return false;
  }
  const i8b len = packed_length(std::max<i8b>(m, 0));
  return alloc_guarded(eh, len, len, sizeof(wp), [&] { P.allocate(1, len, 0.0); });
}

void k7vkac(fspan1<const wp> Cd, const sparse_mtx_llist &S, fspan1<wp> P, i8b nd, i8b n) {
  if (P.size() < packed_length(std::max(nd, n)) || Cd.size() < packed_length(nd))
    return;
  const i8b nodes = S.IX.allocated() ? S.IX.extent(2) : 0;
  if (n > nd && (nodes < n - nd || S.LX > nodes || S.X.size() < S.LX))
    return;
  const i8b base = P.lbound() - 1;
  if (nd >= 1)
    std::copy_n(Cd.data(), packed_length(nd), &P(base + 1));
  if (n <= nd)
    return;
  for (i8b i = nd + 1; i <= n; ++i) {
    const i8b row = base + packed_index(i, 1);
    std::fill_n(&P(row), i, 0.0);
    // The chain cannot hold more nodes than the store: a guard against a damaged one.
    i8b p = S.IX(2, i - nd);
    for (i8b guard = S.LX; p > 0 && p <= S.LX && guard > 0; --guard, p = S.IX(2, p)) {
      const i8b column = S.IX(1, p);
      if (column >= 1 && column <= i)
        P(row + column - 1) = S.X(p);
    }
  }
}

namespace {

// q(i, j) += a(i) b(j) for 2 <= j <= i <= n; q packed, all three 1-based.
void add_outer_below_response(wp *q, const wp *a, const wp *b, i8b n) {
  for (i8b i = 2; i <= n; ++i) {
    const wp ai = a[i];
    if (ai == 0.0)
      continue;
    wp *qi = q + packed_index(i, 0);
    for (i8b j = 2; j <= i; ++j)
      qi[j] += ai * b[j];
  }
}

} // namespace

void k7vkaxp(fspan1<wp> Q, fspan1<const wp> A, fspan1<const wp> B, i8b n, i8b mm) {
  if (n < 2)
    return;
  Q.require(Q.lbound() - 1 + packed_length(n));
  if (mm > 0) {
    A.require(A.lbound() - 1 + n * mm);
    B.require(B.lbound() - 1 + n * mm);
  }
  wp *q = Q.data() - 1; // 1-based packed positions
  for (i8b i = 2; i <= n; ++i)
    std::fill_n(q + packed_index(i, 2), i - 1, 0.0);
  // Level by level, so that both blocks are read in storage order.
  for (i8b k = 0; k < mm; ++k)
    add_outer_below_response(q, A.data() + k * n - 1, B.data() + k * n - 1, n);
}

namespace {

// Whether a parameter slot's constraint code leaves it out of the derivatives.
bool not_differentiated(i8b code) {
  return code == 4 || code >= 6;
}

// The kind of a parameter's record in the second-order sum: a term's rows of P, or the residual scale
// (the dense block itself), told apart explicitly rather than by the rows they start after.
enum class record_kind { none, rows, residual_scale };

struct param_record {
  i8b first = 0;   // rows first+1 .. first+size of P
  i8b size = 0;    // equations (levels)
  i8b offset = -1; // start of G_p U in the scratch store; -1: the rows of P themselves
  record_kind kind = record_kind::none;
};

// The absorption and the products of one call of k7vkad.
class collector {
public:
  collector(error_handler &eh, fspan1<wp> P, const dendf_factor &F, farray2<wp> &DOTD, i8b m, i8b n, i8b nd,
            i8b K, const dendf_model &md, fspan1<const wp> VW, fspan1<i8b> AIOPT, farray1<linklist> &L,
            i8b &capacity)
      : eh_(eh), P_(P), F_(F), DOTD_(DOTD), m_(m), n_(n), nd_(nd), K_(K), md_(md), VW_(VW), AIOPT_(AIOPT),
        L_(L), capacity_(capacity) {}

  void run() {
    if (!arguments_consistent() || !set_up())
      return;
    load_sparse_rows();
    if (eh_.terminate)
      return;
    absorb();
    if (eh_.terminate)
      return;
    term_derivatives();
    if (eh_.terminate)
      return;
    residual_derivatives();
    if (eh_.terminate)
      return;
    if (AIOPT_(44) >= 1)
      second_order_sum();
  }

private:
  error_handler &eh_;
  fspan1<wp> P_;
  const dendf_factor &F_;
  farray2<wp> &DOTD_;
  const i8b m_, n_, nd_, K_;
  const dendf_model &md_;
  fspan1<const wp> VW_;
  fspan1<i8b> AIOPT_;
  farray1<linklist> &L_;
  i8b &capacity_;

  wp *p_ = nullptr; // P by 1-based packed position
  std::vector<i8b> inv_;
  i8b used_ = 0;
  std::vector<param_record> records_; // 1..K
  std::vector<wp> store_;             // the products G_p U, nd values per level
  std::vector<wp> block_;             // the current term's U, nd values per level
  std::vector<i8b> c_;                // a collected list row: columns
  std::vector<wp> v_;                 // and values
  i8b shift_ = 0;

  wp &at(i8b i, i8b j) { return p_[packed_index(i, j)]; }
  wp sym(i8b i, i8b j) const { return p_[packed_index_sym(i, j)]; }
  wp *dotd(i8b p) { return DOTD_.column(p) - 1; }

  void internal(const std::string &text, i8b value) {
    eh_.eht_add({.message = text, .etype = ehs_internal, .iv = value, .routine = "K7VKAD"});
  }

  bool arguments_consistent() {
    const auto covers1 = [](auto v, i8b lo, i8b hi) {
      return hi < lo || (v.lbound() <= lo && v.ubound() >= hi);
    };
    const auto covers2 = [](auto v, i8b rows, i8b lo, i8b hi) {
      return hi < lo || (v.lbound(1) <= 1 && v.ubound(1) >= rows && v.lbound(2) <= lo && v.ubound(2) >= hi);
    };
    const bool ok = nd_ >= 1 && n_ >= nd_ && m_ >= n_ && K_ >= 0 && P_.size() >= packed_length(m_) &&
                    covers1(F_.PTR, nd_, n_) && covers2(F_.E, 2, 1, n_) && covers1(AIOPT_, 42, 44) &&
                    covers1(md_.term_size, 1, md_.nterms) && covers1(md_.term_section, 1, md_.nterms) &&
                    covers1(md_.term_structure, 1, md_.nterms) &&
                    (AIOPT_(44) < 1 || VW_.size() >= packed_length(K_)) &&
                    (md_.nsections < 1 || covers2(md_.residual_sections, 3, 1, md_.nsections));
    if (!ok) {
      internal("derivative matrices for denominator DF asked with inconsistent arguments, equations = ", n_);
      return false;
    }
    return factor_consistent();
  }

  // The cells of every position lie in the factor, in order.
  bool factor_consistent() {
    const i8b cells = std::min(F_.value.ubound(), F_.key.ubound(2));
    bool ok = F_.PTR(nd_) >= std::max(F_.value.lbound(), F_.key.lbound(2)) - 1 && F_.key.lbound(1) <= 1 &&
              F_.key.ubound(1) >= 1;
    for (i8b k = nd_ + 1; ok && k <= n_; ++k)
      ok = F_.PTR(k) >= F_.PTR(k - 1) && F_.PTR(k) <= cells;
    if (!ok)
      internal(
          "the factor handed to the derivative matrices for denominator DF is not as expected, equations = ",
          n_);
    return ok;
  }
  bool set_up() {
    p_ = P_.data() - 1;
    i8b inv_size = nd_;
    for (i8b k = 1; k <= n_; ++k)
      inv_size = std::max(inv_size, F_.E(2, k));
    const i8b rows = packed_length(nd_);
    DOTD_.deallocate();
    if (!alloc_guarded(eh_, std::max(sat_mul(rows, K_), inv_size), sat_mul(rows, K_ + 1), sizeof(wp),
                       [&] { DOTD_.allocate(1, rows, 0, K_); }))
      return false;
    DOTD_.fill(0.0);
    if (!alloc_guarded(eh_, inv_size, inv_size, sizeof(i8b),
                       [&] { inv_.assign(static_cast<std::size_t>(inv_size + 1), 0); }))
      return false;
    for (i8b k = 1; k <= n_; ++k)
      if (F_.E(2, k) >= 1)
        inv_[static_cast<std::size_t>(F_.E(2, k))] = k;
    if (!alloc_guarded(eh_, 3 * K_, K_ + 1, sizeof(param_record),
                       [&] { records_.assign(static_cast<std::size_t>(K_ + 1), param_record{}); }))
      return false;
    if (md_.r >= 1 && md_.SP.extent(2) >= md_.r && md_.SP(2, md_.r) == 1)
      shift_ = 1;

    const i8b heads = m_ - nd_;
    if (!grow(std::max<i8b>(4 * heads, 1)))
      return false;
    std::fill_n(L_.data(), heads, linklist{});
    used_ = heads;
    return true;
  }

  // Makes the list store at least `size` cells, keeping the cells in use.
  bool grow(i8b size) {
    growll(eh_, L_, used_, capacity_, size);
    return !eh_.terminate;
  }

  // Adds value at column of list row `row`, walking from `pos` (a cell of that row whose column does
  // not exceed the new one; the head when 0). Leaves pos at the cell holding the value.
  void add(i8b row, i8b column, wp value, i8b &pos) {
    if (pos <= 0)
      pos = row;
    k7vwvs(eh_, L_, used_, pos, capacity_, row, column, value);
  }

  // The list row of sparse equation j, 0 when it has none.
  i8b row_of(i8b j) const {
    if (j <= nd_ || j >= static_cast<i8b>(inv_.size()))
      return 0;
    const i8b k = inv_[static_cast<std::size_t>(j)];
    return k > nd_ && k <= n_ ? k - nd_ : 0;
  }

  // Step A: every loaded sparse equation's full symmetric row of P, in the list row of its position.
  void load_sparse_rows() {
    for (i8b k = nd_ + 1; k <= n_; ++k) {
      const i8b e = F_.E(2, k);
      if (e <= nd_ || e > n_ || F_.E(1, e) <= 0)
        continue;
      if (capacity_ < used_ + 2 * e && !grow(used_ + 2 * n_ + 2000))
        return;
      i8b pos = 0;
      for (i8b j = 2; j <= e; ++j) {
        const wp v = at(e, j);
        if (v == 0.0)
          continue;
        add(k - nd_, j, v, pos);
        if (j > nd_ && j < e) {
          const i8b r = row_of(j);
          i8b head = 0;
          if (r > 0)
            add(r, e, v, head);
        }
      }
    }
    for (i8b i = n_ + 1; i <= m_; ++i) {
      if (capacity_ < used_ + n_ && !grow(used_ + n_ * (n_ / 2 + 2)))
        return;
      for (i8b j = nd_ + 1; j <= n_; ++j) {
        const wp v = at(i, j);
        const i8b r = v != 0.0 ? row_of(j) : 0;
        i8b head = 0;
        if (r > 0)
          add(r, i, v, head);
      }
    }
  }

  // Step B: positions n down to nd+1; each subtracts v v'/d from P, v its row carried forward along
  // the factor. The carries are gathered when a row is reached rather than pushed into the rows of
  // later positions when it is eliminated: each row is then formed once in a dense accumulator
  // instead of being merged into a linked row per factor cell. The additions into a row come in the
  // same order (loaded values, then the positions above it from the highest down), so the sums are
  // those of the pushing form.
  void absorb() {
    try {
      absorb_rows();
    } catch (const std::bad_alloc &) {
      eh_.eht_add({.ecode = ehc_alloc_fail, .iv = m_, .routine = "K7VKAD"});
    } catch (const std::length_error &) {
      eh_.eht_add({.ecode = ehc_alloc_fail, .iv = m_, .routine = "K7VKAD"});
    }
  }

  // The pivot of position k, 0 when it has none.
  wp pivot(i8b k) const {
    const i8b first = F_.PTR(k - 1) + 1;
    return first <= F_.PTR(k) ? F_.value(first) : 0.0;
  }

  void absorb_rows() {
    const std::size_t np = static_cast<std::size_t>(n_ - nd_ + 1); // positions by k - nd
    // Who carries into whom: for every target position g, the sources k > g with factor -l/d, in
    // descending k, at begin[g-nd-1] .. begin[g-nd]-1 (counted first, then placed).
    std::vector<i8b> begin(np + 1, 0), src;
    std::vector<wp> fac;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<i8b> fill;
      if (pass == 1) {
        for (std::size_t g = 1; g <= np; ++g)
          begin[g] += begin[g - 1];
        src.resize(static_cast<std::size_t>(begin[np]));
        fac.resize(src.size());
        fill.assign(begin.begin(), begin.end() - 1);
      }
      for (i8b k = n_; k > nd_; --k) {
        const wp d = pivot(k);
        if (d == 0.0)
          continue;
        for (i8b cell = F_.PTR(k); cell > F_.PTR(k - 1) + 1; --cell) {
          const i8b g = F_.key(1, cell);
          const wp f = -F_.value(cell) / d;
          if (g <= nd_ || g >= k || f == 0.0)
            continue;
          const std::size_t t = static_cast<std::size_t>(g - nd_);
          if (pass == 0) {
            ++begin[t];
          } else {
            const i8b at = fill[t - 1]++;
            src[static_cast<std::size_t>(at)] = k;
            fac[static_cast<std::size_t>(at)] = f;
          }
        }
      }
    }

    // The finished rows, by position.
    std::vector<i8b> row_start(np + 1, 0), row_len(np + 1, 0), pool_c;
    std::vector<wp> pool_v, acc(static_cast<std::size_t>(m_ + 1), 0.0);
    std::vector<char> mark(static_cast<std::size_t>(m_ + 1), 0);
    std::vector<i8b> touched;
    const auto put = [&](i8b col, wp x) {
      const std::size_t c = static_cast<std::size_t>(col);
      if (!mark[c]) {
        mark[c] = 1;
        touched.push_back(col);
      }
      acc[c] += x;
    };
    for (i8b k = n_; k > nd_; --k) {
      const wp d = pivot(k);
      if (d == 0.0)
        continue;
      const i8b row = k - nd_;
      touched.clear();
      if (L_(row).column != 0)
        for (i8b p = row, guard = used_; p > 0 && guard > 0; p = L_(p).next, --guard)
          put(L_(p).column, L_(p).value);
      const std::size_t t = static_cast<std::size_t>(row);
      for (i8b a = begin[t - 1]; a < begin[t]; ++a) {
        const std::size_t s = static_cast<std::size_t>(src[static_cast<std::size_t>(a)] - nd_);
        const wp f = fac[static_cast<std::size_t>(a)];
        const i8b *cs = pool_c.data() + row_start[s];
        const wp *vs = pool_v.data() + row_start[s];
        for (i8b e = 0; e < row_len[s]; ++e)
          put(cs[e], f * vs[e]);
      }
      if (touched.empty())
        continue;
      std::sort(touched.begin(), touched.end());
      c_.assign(touched.begin(), touched.end());
      v_.resize(c_.size());
      for (std::size_t e = 0; e < c_.size(); ++e) {
        const std::size_t c = static_cast<std::size_t>(c_[e]);
        v_[e] = acc[c];
        acc[c] = 0.0;
        mark[c] = 0;
      }
      subtract_outer(d);
      row_start[t] = static_cast<i8b>(pool_c.size());
      row_len[t] = static_cast<i8b>(c_.size());
      pool_c.insert(pool_c.end(), c_.begin(), c_.end());
      pool_v.insert(pool_v.end(), v_.begin(), v_.end());
    }
  }

  // P -= v v'/d over the row's columns. Only the second-order sum reads the absorbed couplings among
  // the sparse and extra equations; without it the update stops at the dense columns, which makes
  // it linear instead of quadratic in the row's length.
  void subtract_outer(wp d) {
    const std::size_t q = c_.size();
    const std::size_t dense =
        static_cast<std::size_t>(std::upper_bound(c_.begin(), c_.end(), nd_) - c_.begin());
    const std::size_t most = AIOPT_(44) >= 1 ? q : dense;
    for (std::size_t t = 0; t < q; ++t) {
      const wp s = v_[t] / d;
      wp *pt = p_ + packed_index(c_[t], 0);
      const std::size_t last = std::min(t + 1, most);
      for (std::size_t u = 0; u < last; ++u)
        pt[c_[u]] -= s * v_[u];
    }
  }

  bool parameter_ok(i8b p) {
    if (p >= 1 && p <= K_)
      return true;
    internal("variance parameter outside the derivative matrices for denominator DF: ", p);
    return false;
  }

  // A structure number that the per-structure and per-slot tables cover.
  bool structure_ok(i8b s) {
    const auto in = [s](auto v) { return v.size() == 0 || (s >= v.lbound() && s <= v.ubound()); };
    if (s >= 1 && md_.scale.size() > 0 && in(md_.scale) && in(md_.constraint) && in(md_.known_matrix) &&
        in(md_.residual_ncomp) && s <= md_.SP.ubound(2) && md_.constraint.size() > 0)
      return true;
    internal("structure number outside the structure tables of the derivatives: ", s);
    return false;
  }

  std::string name_of(i8b t) const {
    if (t >= md_.term_name.lbound() && t <= md_.term_name.ubound())
      return md_.term_name(t);
    return "term " + std::to_string(t);
  }

  i8b parameter_of_slot(i8b slot) const { return md_.SP(1, slot) - shift_; }

  void not_available(const std::string &what) {
    eh_.eht_add({.message = "denominator DF for " + what + " are not implemented",
                 .etype = ehs_warning,
                 .ecode = ehc_not_implemented,
                 .unique = true});
    AIOPT_(42) = dendf_products_not_available;
  }

  // U: rows first+1..first+size of P, columns 1..nd, as nd values per level; P(row, 1) is cleared
  // in P, the response column taking no part in the derivatives.
  bool gather_block(i8b first, i8b size) {
    if (!alloc_guarded(eh_, sat_mul(nd_, size), sat_mul(nd_, size), sizeof(wp),
                       [&] { block_.assign(static_cast<std::size_t>(nd_ * size), 0.0); }))
      return false;
    for (i8b l = 1; l <= size; ++l) {
      at(first + l, 1) = 0.0;
      std::copy_n(&at(first + l, 1), nd_, block_.data() + (l - 1) * nd_);
    }
    return true;
  }

  // Room for one more product of `size` levels at the end of the scratch store; its start (0-based).
  bool reserve_product(i8b size, i8b &start) {
    start = static_cast<i8b>(store_.size());
    return alloc_guarded(eh_, sat_mul(nd_, size), start + sat_mul(nd_, size), sizeof(wp),
                         [&] { store_.resize(static_cast<std::size_t>(start + nd_ * size), 0.0); });
  }

  // Step C: the terms' derivatives, term by term in model order.
  void term_derivatives() {
    i8b offset = 1;
    for (i8b t = 1; t <= md_.nterms && !eh_.terminate; ++t) {
      const i8b size = md_.term_size(t);
      const i8b code = md_.term_structure(t);
      const i8b sec = md_.term_section(t);
      if (code > 0 && (sec < 1 || sec == md_.section) && size > 0) {
        if (offset + size > n_) {
          internal("model terms reach beyond the equations: ", offset + size);
          return;
        }
        if (code <= dendf_product_code_base)
          single_structure(t, code, offset, size);
        else
          direct_product(t, code, offset, size);
      }
      offset += size;
    }
  }

  void single_structure(i8b t, i8b s, i8b offset, i8b size) {
    if (!structure_ok(s))
      return;
    const i8b p = parameter_of_slot(s);
    AIOPT_(43) = p;
    if (md_.scale(s) == 0.0 || not_differentiated(md_.constraint(s)))
      return;
    if (!parameter_ok(p))
      return;
    const bool known = md_.known_matrix.size() > 0 && md_.known_matrix(s) != 0;
    if (!known) {
      // A scaled identity: U'U over the term's rows.
      records_[static_cast<std::size_t>(p)] = {offset, size, -1, record_kind::rows};
      for (i8b l = 1; l <= size; ++l) {
        const wp *u = &at(offset + l, 1) - 1;
        add_outer_below_response(dotd(p), u, u, nd_);
      }
      return;
    }
    // A known matrix A: (A U)'U, through the structure products.
    if (md_.products == nullptr) {
      not_available(name_of(t));
      return;
    }
    i8b start = 0;
    if (!gather_block(offset, size) || !reserve_product(size, start))
      return;
    md_.products->known(eh_, block_.data(), nd_, size, 1, store_.data() + start, s);
    if (eh_.terminate)
      return;
    records_[static_cast<std::size_t>(p)] = {offset, size, start, record_kind::rows};
    write_product(p, start, size, 1.0);
  }

  // DOTD(:, p) := (factor G U)'U from the product stored at `start`.
  void write_product(i8b p, i8b start, i8b size, wp factor) {
    wp *g = store_.data() + start;
    if (factor != 1.0)
      std::for_each(g, g + nd_ * size, [factor](wp &x) { x *= factor; });
    k7vkaxp(fspan1<wp>(DOTD_.column(p), 1, packed_length(nd_)),
            fspan1<const wp>(store_.data() + start, 1, nd_ * size),
            fspan1<const wp>(block_.data(), 1, nd_ * size), nd_, size);
  }

  // Component rows c0 .. c0+ncomp-1 of one direct product whose sizes multiply to `size`.
  struct product_layout {
    std::vector<i8b> rows, left, right;
  };

  // The last component's levels run fastest, as the equations of a direct product are numbered: a
  // component sees the components after it on its left (with the nd values of a level) and those
  // before it on its right.
  bool layout_of(i8b c0, i8b ncomp, i8b size, product_layout &lay) {
    bool ok = ncomp >= 1 && c0 >= md_.components.lbound(1) && c0 + ncomp - 1 <= md_.components.ubound(1);
    i8b levels = 1;
    if (ok) {
      lay.rows.resize(static_cast<std::size_t>(ncomp));
      lay.left.resize(static_cast<std::size_t>(ncomp));
    }
    for (i8b c = ncomp - 1; ok && c >= 0; --c) {
      const i8b sc = md_.components(c0 + c, dendf_comp_size);
      ok = sc >= 1;
      if (ok) {
        lay.rows[static_cast<std::size_t>(c)] = c0 + c;
        lay.left[static_cast<std::size_t>(c)] = nd_ * levels;
        levels = sat_mul(levels, sc);
      }
    }
    ok = ok && levels == size;
    for (i8b c = 0; ok && c < ncomp; ++c)
      lay.right.push_back(
          size / (lay.left[static_cast<std::size_t>(c)] / nd_ * md_.components(c0 + c, dendf_comp_size)));
    if (!ok)
      internal("structure components do not match the equations of their term: ", size);
    return ok;
  }

  // Applies component c's matrix (selector 0) or derivative (selector j) to `in` into `out`.
  void apply(const product_layout &lay, std::size_t c, const wp *in, wp *out, i8b selector) {
    md_.products->component(eh_, in, lay.left[c], md_.components(lay.rows[c], dendf_comp_size), lay.right[c],
                            out, lay.rows[c], selector);
  }

  // U multiplied by every flagged component other than `skip` (all of them when skip is past the
  // end), into `out`; a component without the flag is an identity.
  bool other_factors(const product_layout &lay, std::size_t skip, i8b size, std::vector<wp> &out) {
    out = block_;
    std::vector<wp> tmp;
    for (std::size_t o = 0; o < lay.rows.size() && !eh_.terminate; ++o) {
      if (o == skip || md_.components(lay.rows[o], dendf_comp_flag) == 0)
        continue;
      if (!alloc_guarded(eh_, nd_ * size, nd_ * size, sizeof(wp),
                         [&] { tmp.assign(static_cast<std::size_t>(nd_ * size), 0.0); }))
        return false;
      apply(lay, o, out.data(), tmp.data(), 0);
      out.swap(tmp);
    }
    return !eh_.terminate;
  }

  // The derivatives of every differentiated parameter of the components, each scaled by `factor`.
  void component_derivatives(const product_layout &lay, i8b offset, i8b size, wp factor) {
    std::vector<wp> base;
    for (std::size_t c = 0; c < lay.rows.size() && !eh_.terminate; ++c) {
      const i8b row = lay.rows[c];
      const i8b np = md_.components(row, dendf_comp_nparam), f = md_.components(row, dendf_comp_first_slot);
      if (!other_factors(lay, c, size, base))
        return;
      for (i8b j = 1; j <= np; ++j) {
        const i8b slot = f + j;
        if (slot < md_.constraint.lbound() || slot > md_.constraint.ubound() || slot < 1 ||
            slot > md_.SP.ubound(2)) {
          internal("parameter slot outside the structure tables of the derivatives: ", slot);
          return;
        }
        if (not_differentiated(md_.constraint(slot)))
          continue;
        const i8b p = parameter_of_slot(slot);
        i8b start = 0;
        if (!parameter_ok(p) || !reserve_product(size, start))
          return;
        apply(lay, c, base.data(), store_.data() + start, j);
        if (eh_.terminate)
          return;
        records_[static_cast<std::size_t>(p)] = {offset, size, start, record_kind::rows};
        write_product(p, start, size, factor);
      }
    }
  }

  void direct_product(i8b t, i8b code, i8b offset, i8b size) {
    if (md_.products == nullptr) {
      not_available(name_of(t));
      return;
    }
    product_layout lay;
    if (!layout_of(code % dendf_product_code_base, code / dendf_product_code_base, size, lay) ||
        !gather_block(offset, size))
      return;
    component_derivatives(lay, offset, size, 1.0);
  }

  // Step D: the residual sections' parameters, on the extra rows n+1..m.
  void residual_derivatives() {
    if (m_ <= n_ || md_.nsections < 1)
      return;
    i8b offset = n_;
    for (i8b k = 1; k <= md_.nsections && !eh_.terminate; ++k) {
      const i8b rows = md_.residual_sections(1, k), s = md_.residual_sections(2, k);
      const i8b c0 = md_.residual_sections(3, k);
      if (rows < 1 || offset + rows > m_) {
        internal("residual sections reach beyond the workspace of the derivatives: ", offset + rows);
        return;
      }
      if (!structure_ok(s))
        return;
      const i8b ps = parameter_of_slot(s);
      if (!parameter_ok(ps))
        return;
      if (md_.products == nullptr || !md_.residual_products) {
        not_available("residual section " + std::to_string(k));
        offset += rows;
        continue;
      }
      const wp h = md_.scale(s);
      // A section whose own parameter is the residual scale at 1 scales the whole of V: the second-order
      // sum takes it as the residual scale (step E), not as the section's rows.
      if (h != 1.0 || ps != md_.r)
        records_[static_cast<std::size_t>(ps)] = {offset, rows, -1, record_kind::rows};
      product_layout lay;
      if (!layout_of(c0, md_.residual_ncomp(s), rows, lay) || !gather_block(offset, rows))
        return;
      component_derivatives(lay, offset, rows, h);
      if (h != 1.0 && !eh_.terminate) {
        // The separate scale: U times every component's matrix.
        std::vector<wp> g;
        i8b start = 0;
        if (!other_factors(lay, lay.rows.size(), rows, g) || !reserve_product(rows, start))
          return;
        std::copy(g.begin(), g.end(), store_.begin() + start);
        records_[static_cast<std::size_t>(ps)].offset = start;
        write_product(ps, start, rows, 1.0);
      }
      offset += rows;
    }
  }

  // G_p U of a record as nd values per level: the stored product, or the term's rows of P.
  const wp *product_of(const param_record &rec, std::vector<wp> &tmp) {
    if (rec.offset >= 0)
      return store_.data() + rec.offset;
    tmp.assign(static_cast<std::size_t>(nd_ * rec.size), 0.0);
    for (i8b l = 1; l <= rec.size; ++l)
      std::copy_n(&at(rec.first + l, 1), nd_, tmp.data() + (l - 1) * nd_);
    return tmp.data();
  }

  // Step E: the weighted second-order sum into DOTD(:, 0).
  void second_order_sum() {
    const i8b r = md_.r;
    if (shift_ == 0 && r >= 1 && r <= K_ && records_[static_cast<std::size_t>(r)].kind == record_kind::none)
      records_[static_cast<std::size_t>(r)] = {1, nd_ - 1, -1, record_kind::residual_scale};
    wp *q0 = dotd(0);
    const wp s2 = md_.s2;
    for (i8b i = 1; i <= K_ && !eh_.terminate; ++i) {
      const param_record &ri = records_[static_cast<std::size_t>(i)];
      if (ri.kind == record_kind::none)
        continue;
      for (i8b j = 1; j <= i && !eh_.terminate; ++j) {
        const param_record &rj = records_[static_cast<std::size_t>(j)];
        if (rj.kind == record_kind::none)
          continue;
        const wp w = (i == j ? 1.0 : 2.0) * VW_(VW_.lbound() - 1 + packed_index(i, j));
        if (w == 0.0)
          continue;
        const bool si = ri.kind == record_kind::residual_scale, sj = rj.kind == record_kind::residual_scale;
        if (si && sj) {
          for (i8b a = 2; a <= nd_; ++a)
            for (i8b b = 2; b <= a; ++b)
              q0[packed_index(a, b)] += w / (s2 * s2) * at(a, b);
        } else if (si || sj) {
          const wp *qo = dotd(si ? j : i);
          for (i8b e = 1; e <= packed_length(nd_); ++e)
            q0[e] += w / s2 * qo[e];
        } else {
          pair_product(ri, rj, 0.5 * w, q0);
        }
      }
    }
  }

  // q += w ((G_i U_i)' S_ij (G_j U_j) + its transpose) on rows and columns 2..nd.
  void pair_product(const param_record &ri, const param_record &rj, wp w, wp *q) {
    std::vector<wp> ti, tj, S, T, X;
    const i8b si = ri.size, sj = rj.size;
    const bool ok =
        alloc_guarded(eh_, sat_mul(si, sj), sat_mul(si, sj) + sat_mul(nd_, si + nd_), sizeof(wp), [&] {
          S.resize(static_cast<std::size_t>(si * sj));
          T.resize(static_cast<std::size_t>(si * nd_));
          X.resize(static_cast<std::size_t>(nd_ * nd_));
        });
    if (!ok)
      return;
    const wp *Ai = product_of(ri, ti);
    const wp *Aj = product_of(rj, tj);
    for (i8b b = 1; b <= sj; ++b)
      for (i8b a = 1; a <= si; ++a)
        S[static_cast<std::size_t>((a - 1) + (b - 1) * si)] = sym(ri.first + a, rj.first + b);
    blas_int bn = 0, bsi = 0, bsj = 0;
    if (!blas_int_from(nd_, bn) || !blas_int_from(si, bsi) || !blas_int_from(sj, bsj)) {
      internal("a block of the derivative products is too large: ", std::max({nd_, si, sj}));
      return;
    }
    const wp one = 1.0, zero = 0.0;
    // T = S_ij A_j' (si x nd), X = A_i T (nd x nd), A the products held nd x levels.
    dgemm_("N", "T", &bsi, &bn, &bsj, &one, S.data(), &bsi, Aj, &bn, &zero, T.data(), &bsi, blas_char_len,
           blas_char_len);
    dgemm_("N", "N", &bn, &bn, &bsi, &one, Ai, &bn, T.data(), &bsi, &zero, X.data(), &bn, blas_char_len,
           blas_char_len);
    for (i8b a = 2; a <= nd_; ++a)
      for (i8b b = 2; b <= a; ++b)
        q[packed_index(a, b)] += w * (X[static_cast<std::size_t>((a - 1) + (b - 1) * nd_)] +
                                      X[static_cast<std::size_t>((b - 1) + (a - 1) * nd_)]);
  }
};

} // namespace

void k7vkad(error_handler &eh, fspan1<wp> P, const dendf_factor &F, farray2<wp> &DOTD, i8b m, i8b n, i8b nd,
            i8b K, const dendf_model &model, fspan1<const wp> VW, fspan1<i8b> AIOPT, farray1<linklist> &L,
            i8b &capacity) {
  eht_scope scope(eh, "K7VKAD");
  collector c(eh, P, F, DOTD, m, n, nd, K, model, VW, AIOPT, L, capacity);
  c.run();
}

} // namespace ondrel
