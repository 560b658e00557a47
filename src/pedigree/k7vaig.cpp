/*
 * Forms the inverse of a relationship matrix from a pedigree, together with each individual's
 * inbreeding and the log determinant. Rows are taken in code order, because each one reads the F
 * of its parents and the tracer's records of earlier rows. A row yields a within-family variance
 * whose reciprocal is spread over the row and its parents in a triangle builder, and the sparse
 * list is made from that at the end. Genetic groups occupy the first codes and are checked on the
 * finished list. A separate routine at the end adds a single row straight to a linked list.
 */
#include "pedigree/k7vaig.hpp"

#include "foundation/large_pages.hpp"
#include "foundation/to_string_utilities.hpp"
#include "matrices/k7vlli.hpp"
#include "pedigree/inbreeding_tracer.hpp"
#include "pedigree/pedigree_detail.hpp"
#include "pedigree/triangle_builder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

using pedigree_detail::at;

using k7vaig_detail::ancestor_link;
using k7vaig_detail::for_each_contribution;
using k7vaig_detail::pedigree_columns;
using k7vaig_detail::triangle_builder;

std::string ints(i8b a, i8b b, i8b c) {
  return to_string_integer_i8b(a) + " " + to_string_integer_i8b(b) + " " + to_string_integer_i8b(c);
}

// Genetic-group checks when the group rows are left to their progeny (f <= 0): two groups as
// parents of one individual are noticed; a group without progeny is dropped from the count, and
// with f = 0 some of them are tied to the groups before them by a constraint row.
void check_groups(error_handler &eh, sparse_mtx_llist &a, i8b &G, wp f) {
  i8b count = G;
  i8b S = 0;
  for (i8b g = 1; g <= G; ++g) {
    // A first entry off the diagonal ties two groups together. In the plain case a progeny of two
    // groups has Di = 0.5 + 2/4 = 1 and puts 0.5 * 0.5 = 0.25 in that cell, so four times the cell
    // counts such progeny.
    if (a.IX(1, g) != g) {
      eh.eht_add({.message = "possible error in genetic group pedigree, " +
                             to_string_integer_i8b(std::llround(4.0 * a.X(g))) +
                             " direct progeny of groups " + to_string_integer_i8b(a.IX(1, g)) + " and " +
                             to_string_integer_i8b(g),
                  .etype = ehs_notice});
      continue;
    }
    if (a.X(g) != 0.0)
      continue;
    if (f < 0) {
      // The constraint row gets ones for the groups after S and a zero diagonal: with S = 0 and g
      // = 3 it reads 1 1 0. Node g serves as its first entry and the others are appended and
      // chained through IX(2, .). S then moves to g, so the next constraint starts at the group
      // after it.
      --count;
    } else if (g > S + 2) {
      a.spmt_reserve(eh, g - S);
      if (eh.terminate)
        return;
      a.IX(1, g) = S + 1;
      a.X(g) = 1.0;
      i8b prev = g;
      for (i8b col = S + 2; col <= g; ++col) {
        const i8b p = ++a.LX;
        a.IX(2, prev) = p;
        a.IX(1, p) = col;
        a.X(p) = col < g ? 1.0 : 0.0;
        prev = p;
      }
      a.IX(2, prev) = 0;
      eh.eht_add({.message = "empty Genetic Group " + to_string_integer_i8b(g) + " generated a Constraint",
                  .etype = ehs_notice});
      count -= 2;
      S = g;
    } else {
      eh.eht_add({.message = "empty Genetic Group " + to_string_integer_i8b(g), .etype = ehs_notice});
      --count;
    }
  }
  G = count;
}

// Call allocate, set_up_groups, form_rows and build in that order, stopping as soon as the handler
// terminates or a row fails. The kernel keeps references to the handler, F and sex, and pointers
// into the pedigree, so all of them must outlive it.
class aig_kernel {
public:
  aig_kernel(error_handler &eh, i8b n, i8b G, const pedigree_columns &ped, wp alpha, bool mgs, bool inbred,
             wp base, bool sexlinked, bool fgen, wp c, farray1<wp> &F, const farray1<i8b> &sex)
      : eh_(eh), n_(n), G_(G), ped_(ped), alpha_(alpha), mgs_(mgs), inbred_(inbred), base_(base),
        sexlinked_(sexlinked), fgen_(fgen), c_(c), F_(F), sex_(sex) {
    // Coefficient pairs (sire, dam): sex-linked male and female, the pair in use, and the sire
    // coefficient of an individual whose dam is unknown.
    PX_ = {{{0.0, 0.5}, {1.0, 0.5}}};
    // With mgs the second parent's share is 0.25 unless c is larger: c = 0 gives 0.25, c = 0.4
    // gives 0.4.
    PR_ = {0.5, mgs ? std::max(0.25, c) : 0.5};
    P0_ = {(1.0 + alpha) / 2.0, (1.0 - alpha) / 2.0};
    for (int k = 1; k <= 10; ++k)
      FGENI_[at(k - 1)] = std::ldexp(1.0, -k);
  }

  // Working arrays, the result's slots and the set-up of the inbreeding pass. Throws std::bad_alloc;
  // a container that cannot grow terminates the handler.
  void allocate(sparse_mtx_llist &ainv) {
    // F brings the fgen values in and carries the inbreeding out, so the input is moved aside
    // before any row overwrites it.
    if (fgen_) {
      assign_large(fgenv_, at(n_) + 1, 0.0);
      for (i8b k = 1; k <= n_; ++k) {
        fgenv_[at(k)] = F_(k);
        F_(k) = 0.0;
      }
    }
    triangle_.allocate(eh_, ainv, n_, G_, ped_);
    // With inbred lines the tracer is never set up, which is why its later uses depend on
    // !inbred_.
    if (inbred_ || eh_.terminate)
      return;
    tracer_.setup(
        n_, G_, [this](i8b k) { return link_of(k); },
        [this](i8b k) {
          const ancestor_link l = link_of(k);
          return l.s != 0 && l.d != 0 && l.to_s != 0 && l.to_d != 0 && !full_sib_of_previous(k);
        });
  }

  void set_up_groups(wp f, wp &logdet) {
    // Code 0 and the groups get F = -1 so that they drop out of the variance formulas, where
    // parents enter as 1 + F. In 0.5 - (Fs + Fd) / 4, two unknown parents give 1, and one unknown
    // with a non-inbred one gives 0.75.
    for (i8b k = 0; k <= G_; ++k)
      F_(k) = -1.0;
    F_(0) = -1.0;
    for (i8b g = 1; g <= G_; ++g)
      triangle_.set_diagonal(g, f > 0 ? f : 0.0);
    // A group's diagonal f belongs to the inverse, so its variance is 1/f and adds -log(f), in
    // line with the log(Dkept) added by the rows.
    logdet = f > 0 ? -static_cast<wp>(G_) * std::log(f) : 0.0;
  }

  // Rows G+1..n; the code of a failing row, or 0.
  i8b form_rows(wp &logdet) {
    wp previous_sum = 0.0;
    for (i8b i = G_ + 1; i <= n_; ++i) {
      if (!form_row(i, logdet, previous_sum))
        return i;
      // A terminated handler also gives 0, so the caller has to test eh.terminate as well as the
      // returned code.
      if (eh_.terminate)
        return 0;
    }
    return 0;
  }

  void build(sparse_mtx_llist &ainv) { triangle_.build(ainv); }

  k7vaig_detail::inbreeding_tracer &tracer() { return tracer_; }

private:
  i8b sire(i8b k) const { return ped_.s(k); }
  i8b dam(i8b k) const { return ped_.d(k); }
  bool valid_sex(i8b k) const { return sex_(k) == 1 || sex_(k) == 2; }

  // Consecutive full sibs share their inbreeding (not with fgen values or sex-linked, and never
  // with a group row, whose F is that of an unknown parent).
  bool full_sib_of_previous(i8b i) const {
    return i >= 2 && i - 1 > G_ && !fgen_ && !sexlinked_ && sire(i - 1) == sire(i) && dam(i - 1) == dam(i);
  }

  // The shares individual k hands its parents as an ancestor.
  ancestor_link link_of(i8b k) const {
    const i8b s = sire(k);
    const i8b d = dam(k);
    if (s < 0 || d < 0 || s >= k || d >= k)
      return {}; // the row fails before anything is traced through it
    wp ps = PR_[0];
    wp pd = PR_[1];
    if (sexlinked_) {
      if (!valid_sex(k))
        return {};
      ps = PX_[at(sex_(k) - 1)][0];
      pd = PX_[at(sex_(k) - 1)][1];
    }
    // One parent in both places becomes a single link carrying both shares, 0.5 + 0.5 = 1, or 0.5
    // + 0.25 = 0.75 with mgs and a small c. Its ancestor sum then needs only a diagonal of A and
    // no pair.
    if (s > 0 && d > 0)
      return s == d ? ancestor_link{s, 0, mgs_ ? ps + pd : 1.0, 0.0} : ancestor_link{s, d, ps, pd};
    if (s > 0)
      return {s, 0, sexlinked_ ? ps : P0_[0], 0.0};
    if (d > 0)
      return {0, d, 0.0, pd};
    return {};
  }

  // Inbreeding of a base individual with fgen value v.
  wp fgen_base(wp v) const {
    if (v <= 0)
      return 0.0;
    if (v <= 1)
      return v;
    // The value is cut to a whole number k and gives 1 - 2^-k: both 3 and 3.7 give 0.875. Above 10
    // the result stays at 1 - 1/1024.
    if (v <= 10)
      return 1.0 - FGENI_[at(static_cast<i8b>(v) - 1)];
    return 1.0 - FGENI_[9];
  }
  // x advanced t times by x = (x + 1)/2 (it reaches 1 and stays there long before 2000 steps).
  static wp selfed(wp x, wp t) {
    // From x = 0, two steps give 0.5 and then 0.75; a fraction of t is dropped. Comparing before
    // the cast also keeps a huge t from overflowing the integer.
    const i8b steps = t >= 2000 ? 2000 : static_cast<i8b>(t);
    for (i8b k = 0; k < steps; ++k)
      x = (x + 1.0) / 2.0;
    return x;
  }

  // A null message adds nothing to the handler; the row code returned by form_rows is then the
  // only sign of the failure.
  bool fail(const char *message) {
    if (message != nullptr)
      eh_.eht_add({.message = message, .etype = ehs_error});
    return false;
  }

  // Works in two stages. The parents' F and the mode first give the variance Di and the shares ps
  // and pd; where `pass` is set, the ancestor sum then gives Fi. Only after that are F, logdet,
  // the tracer and the triangle updated, so a row that fails leaves them untouched.
  bool form_row(i8b i, wp &logdet, wp &previous_sum) {
    const i8b s = sire(i);
    const i8b d = dam(i);
    if (G_ > 0 && s == 0)
      return fail("Missing id in pedigree.");
    // This must come before F is read: a negative code lies outside the array, and a code of i or
    // more belongs to a row that is not finished yet.
    if (s < 0 || d < 0 || s >= i || d >= i)
      return fail("Pedigree not sorted properly, Use !SORT.");
    const wp Fs = F_(s);
    const wp Fd = F_(d);
    wp Fi = 0.0;
    wp Di = 0.0;
    wp ps = 0.5;
    wp pd = PR_[1];
    bool pass = false;
    if (inbred_) {
      // A fully inbred individual has diagonal 2, from which the known parents take their part:
      // one parent leaves 2 - 2/4 = 1.5, and two leave 1 minus their kinship. F is the same base
      // value for every row.
      Fi = base_;
      if (s == 0 && d == 0)
        Di = 2.0;
      else if (s == 0 || d == 0)
        Di = 1.5;
      else if (s != d)
        Di = 1.0 - l_ibc(s, d);
      else
        return fail("Selfing not allowed with inbred lines.");
    } else if (sexlinked_) {
      if (!valid_sex(i))
        return fail("Invalid Sex Code in pedigree field 4.");
      const i8b sx = sex_(i);
      ps = PX_[at(sx - 1)][0];
      pd = PX_[at(sx - 1)][1];
      if (s == 0 && d == 0) {
        Di = sx == 1 ? 0.5 : 1.0;
      } else if (d == 0) {
        if (sex_(s) != 1)
          return fail(nullptr);
        Di = 0.5;
      } else if (s == 0 && sx == 2) {
        if (sex_(d) != 2)
          return fail(nullptr);
        Di = (3.0 - Fd) / 4.0;
      } else {
        // Groups and code 0 are exempt from the sex check. A male with a known dam but no sire
        // also comes here; his sire share is 0, `pass` stays false and Fi stays 0.
        if ((s > G_ && sex_(s) != 1) || (d > G_ && sex_(d) != 2))
          return fail(nullptr);
        Di = (1.0 - Fd) / 4.0;
        pass = s > 0;
      }
    } else {
      const wp v = fgen_ ? fgenv_[at(i)] : 0.0;
      if (s == 0 && d == 0) {
        Fi = fgen_ ? fgen_base(v) : 0.0;
        Di = 1.0 + Fi;
      } else if (d == 0 && alpha_ > 0) {
        ps = P0_[0];
        // Di and Fi together must restore the diagonal 1 + Fi. For Fs = 0 and alpha = 0.5, Di = 1
        // - 1.25/4 = 0.6875 and Fi = 0.25; the sire share 0.75 adds 0.5625, and 0.5625 + 0.6875 =
        // 1.25.
        Di = 1.0 - (1.0 + Fs) * (1.0 + alpha_ * alpha_) / 4.0;
        Fi = (1.0 + Fs) * alpha_ / 2.0;
      } else if (fgen_) {
        const wp x = 0.5 - (Fs + Fd) / 4.0;
        if (s == 0 || d == 0) {
          // From 1 upwards v counts steps starting at 0, so 2 gives 0.75; below 1 it is the
          // inbreeding itself.
          Fi = v >= 1 ? selfed(0.0, v) : v;
          Di = x + Fi;
        } else {
          Di = x;
          pass = true;
        }
      } else {
        // Each form takes the parents' squared shares times 1 + F from 1. With both F = 0 that is
        // 1 - 1/4 - 1/4 = 0.5 in the plain case and 1 - 1/4 - 1/16 = 11/16 with mgs.
        if (!mgs_)
          Di = 0.5 - (Fs + Fd) / 4.0;
        else if (c_ <= 0)
          Di = (11.0 - 4.0 * Fs - Fd) / 16.0;
        else // bee breeding; an unknown parent counts with F = -1, as in the other modes
          Di = 1.0 - c_ * c_ * (1.0 + Fd) - (1.0 + Fs) / 4.0;
        if (s == 0 || d == 0)
          Fi = base_;
        else
          pass = true;
      }
    }

    wp sum = 0.0; // over the ancestors of i: L(j)^2 D(j)
    if (pass) {
      if (full_sib_of_previous(i)) {
        Fi = F_(i - 1);
        sum = previous_sum;
      } else {
        sum = tracer_.ancestor_sum(i, link_of(i));
        const wp start = c_ > 0 ? -0.5 - c_ : (sexlinked_ && sex_(i) == 1 ? -0.5 : -1.0);
        // Di + sum is the diagonal of A, so inbreeding is what exceeds 1 in the usual case. If the
        // parents are full sibs from two unrelated base individuals, Di = 0.5 and sum = 0.75,
        // hence Fi = 0.25.
        Fi = (start + Di) + sum;
        if (fgen_) {
          const wp v = fgenv_[at(i)];
          const wp t = std::trunc(v);
          // A whole part in v advances Fi by that many steps, while a v below 1 only acts as a
          // lower limit. With c = 0, Di grows by as much as Fi: v = 1, Fi = 0 and Di = 0.5 end as
          // Fi = 0.5 and Di = 1.
          const wp x = t > 0 ? selfed(Fi, t) : std::max(Fi, v);
          Di = (1.0 - 2.0 * c_) * x + Di - Fi;
          Fi = x;
        }
      }
    } else if (!inbred_ && tracer_.is_parent(i)) {
      sum = tracer_.ancestor_sum(i, link_of(i));
    }
    // Stored for every row, so that a run of full sibs hands the same sum from one to the next.
    previous_sum = sum;

    const wp Dkept = std::max(Di, k7v_min_variance);
    const wp delta = 1.0 / Dkept;
    F_(i) = std::min(Fi, k7v_max_inbreeding);
    logdet += std::log(Dkept);
    // The tracer receives Di itself, not the floored Dkept that goes into logdet and the inverse.
    if (!inbred_)
      tracer_.finish_row(i, Di, sum);
    triangle_.set_diagonal(i, delta);
    for_each_contribution(i, s, d, ps, pd, delta, mgs_,
                          [this](i8b r, i8b c, wp v) { triangle_.add(r, c, v); });
    return true;
  }

  // Kinship of two individuals of inbred lines: every individual counts as fully inbred, unknown
  // parents add nothing. Paths are followed through the larger code of each pair.
  wp l_ibc(i8b a, i8b b) const {
    if (a == 0 || b == 0)
      return 0.0;
    struct path {
      i8b h, m;
      wp w;
    };
    // Each step replaces the larger code by its parents at half the weight, and a path counts when
    // both codes meet. For full sibs 3 and 4 of unrelated 1 and 2, the paths ending at (1,1) and
    // (2,2) bring 0.25 each, so the kinship is 0.5. Parents have smaller codes than their progeny,
    // so every path ends.
    std::vector<path> stack{{std::min(a, b), std::max(a, b), 1.0}};
    wp sum = 0.0;
    while (!stack.empty()) {
      path &p = stack.back();
      if (p.h == p.m) {
        sum += p.w;
        stack.pop_back();
        continue;
      }
      p.w /= 2.0;
      const i8b larger = std::max(sire(p.m), dam(p.m));
      const i8b smaller = std::min(sire(p.m), dam(p.m));
      if (larger == 0) {
        stack.pop_back();
        continue;
      }
      // h and w are copied and the top entry is overwritten before the push, because push_back may
      // move the stack and leave p dangling.
      const i8b h = p.h;
      const wp w = p.w;
      p = {std::min(h, larger), std::max(h, larger), w};
      if (smaller > 0)
        stack.push_back({std::min(h, smaller), std::max(h, smaller), w});
    }
    return sum;
  }

  error_handler &eh_;
  const i8b n_;
  const i8b G_;
  const pedigree_columns ped_;
  const wp alpha_;
  const bool mgs_;
  const bool inbred_;
  const wp base_;
  const bool sexlinked_;
  const bool fgen_;
  const wp c_;
  farray1<wp> &F_;
  const farray1<i8b> &sex_;

  std::array<std::array<wp, 2>, 2> PX_{};
  std::array<wp, 2> PR_{};
  std::array<wp, 2> P0_{};
  std::array<wp, 10> FGENI_{};

  std::vector<wp> fgenv_;
  triangle_builder triangle_;
  k7vaig_detail::inbreeding_tracer tracer_;
};

// The arrays must cover what the kernel reads and writes.
bool arguments_fit(i8b n, const farray1<wp> &F, bool sexlinked, const farray1<i8b> &sex) {
  if (n < 0)
    return false;
  // Element 0 of F is required, since it holds the -1 that stands for an unknown parent.
  if (!F.allocated() || F.lbound() > 0 || F.ubound() < n)
    return false;
  // sex may be unallocated when the analysis is not sex-linked, so any new read of it has to stay
  // behind that flag.
  return !sexlinked || n == 0 || (sex.allocated() && sex.lbound() <= 1 && sex.ubound() >= n);
}

} // namespace

void k7vaig(error_handler &eh, i8b n, sparse_mtx_llist &ainv, const farray2<i8b> &ped, wp &logdet, wp alpha,
            bool mgs, bool inbred, wp base_inbreeding, bool sexlinked, bool fgen, wp c, i8b &G, wp f,
            farray1<wp> &F, i8b &failure_row, const farray1<i8b> &sex) {
  // Codes that do not cover n rows stay null, which the kernel reports.
  pedigree_columns columns;
  // Sire and dam codes are read in place from fields 2 and 3; successive rows lie ped.extent(1)
  // elements apart, so four fields per row mean a step of 4.
  if (n > 0 && ped.allocated() && ped.lbound(1) <= 2 && ped.ubound(1) >= 3 && ped.lbound(2) <= 1 &&
      ped.ubound(2) >= n)
    columns = {&ped(2, 1), &ped(3, 1), ped.extent(1)};
  k7vaig_detail::k7vaig(eh, n, ainv, columns, logdet, alpha, mgs, inbred, base_inbreeding, sexlinked, fgen, c,
                        G, f, F, failure_row, sex);
}

void k7vaig_detail::k7vaig(error_handler &eh, i8b n, sparse_mtx_llist &ainv, const pedigree_columns &ped,
                           wp &logdet, wp alpha, bool mgs, bool inbred, wp base_inbreeding, bool sexlinked,
                           bool fgen, wp c, i8b &G, wp f, farray1<wp> &F, i8b &failure_row,
                           const farray1<i8b> &sex) {
  eht_scope scope(eh, "K7VAIG");
  // The outputs are reset before any check, so an early return leaves no earlier result in them.
  ainv.spmt_empty();
  ainv.sm_type = sm_unknown;
  failure_row = 0;
  logdet = 0.0;
  if (!arguments_fit(n, F, sexlinked, sex) || (n > 0 && (ped.sire == nullptr || ped.dam == nullptr))) {
    eh.eht_add(
        {.message = "the pedigree arrays do not match the number of rows, n = " + to_string_integer_i8b(n),
         .etype = ehs_internal});
    return;
  }
  if (G < 0 || G > n) {
    eh.eht_add({.message = "the number of genetic groups (" + to_string_integer_i8b(G) +
                           ") must lie between 0 and the number of pedigree rows (" +
                           to_string_integer_i8b(n) + ")",
                .etype = ehs_error,
                .terminate = true});
    return;
  }

  try {
    aig_kernel kernel(eh, n, G, ped, alpha, mgs, inbred, base_inbreeding, sexlinked, fgen, c, F, sex);
    kernel.allocate(ainv);
    if (eh.terminate)
      return;
    kernel.set_up_groups(f, logdet);
    failure_row = kernel.form_rows(logdet);
    if (failure_row != 0 || eh.terminate) {
      ainv.spmt_empty(); // an incomplete inverse is not handed out
      ainv.sm_type = sm_unknown;
      return;
    }
    kernel.build(ainv);
    if (eh.terminate)
      return;
    // The checks read and extend the finished list, so they must follow build. They may lower the
    // caller's G; the kernel worked with its own copy.
    if (f <= 0)
      check_groups(eh, ainv, G, f);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
  } catch (const std::length_error &) {
    // The tracer throws length_error for too many rows or distinct shares, which is reported in
    // the same way as exhausted memory.
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
  }
}

void k7vllin(error_handler &eh, sparse_mtx_llist &ainv, i8b i, i8b &s, i8b &d, wp ps, wp pd, wp delta,
             bool mgs) {
  eht_scope scope(eh, "K7VLLIN");
  // s and d are references, so a code reset to 0 here is also changed for the caller.
  if (s < 0 || s > i) {
    eh.eht_add({.message = "pedigree (SIRE) sequence error (use !SORT qualifier), SIRE set to unknown: " +
                           ints(i, s, d),
                .etype = ehs_error});
    s = 0;
  }
  if (d < 0 || d > i) {
    eh.eht_add({.message = "pedigree (DAM) sequence error (use !SORT qualifier), DAM set to unknown: " +
                           ints(i, s, d),
                .etype = ehs_error});
    d = 0;
  }
  // Node i becomes the head of row i with no successor, so whatever was chained to it before is
  // dropped.
  ainv.IX(1, i) = i;
  ainv.IX(2, i) = 0;
  ainv.X(i) = delta;
  // Where the last addition to each row stopped: rows i, s and d are touched.
  std::array<std::pair<i8b, i8b>, 3> stopped{};
  for_each_contribution(i, s, d, ps, pd, delta, mgs, [&](i8b r, i8b col, wp v) {
    // This return skips a single contribution; the remaining calls arrive too and leave here at
    // once.
    if (eh.terminate)
      return;
    for (auto &[row, position] : stopped) {
      // A free slot is claimed by the first row that needs it and starts at node r, the head of
      // that row. Later additions to the same row find the slot again and go on from its stored
      // position.
      if (row == 0)
        row = position = r;
      if (row == r) {
        k7vlli(eh, ainv, position, col, v);
        return;
      }
    }
  });
}

} // namespace ondrel
