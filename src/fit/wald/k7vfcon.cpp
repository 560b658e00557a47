/*
 * Computes the conditional F of the fixed terms by leaving terms out of a working copy of the
 * packed matrix and testing what remains. A walk through the factor table gives each term a set of
 * factor positions, and the nesting of these sets yields a level code per term. Tests from
 * user-ordered lists run first and replace the codes of their terms, so the passes from the top
 * level down skip those. Both kinds of test read the NumDF reduction table in DFRED, which is
 * overwritten with the marginality pattern after the last test.
 */
#include "fit/wald/k7vfcon.hpp"

#include "engine/structures/packed_triangle.hpp"
#include "fit/wald/aotss.hpp"
#include "fit/wald/dendf_building_blocks.hpp"
#include "fit/wald/k7vaovcalc.hpp"
#include "foundation/alloc_utils.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace ondrel {

namespace {

// F-con of a term not tested.
constexpr wp untested = -1e-37;
// The first code of a user-ordered list, less one.
constexpr i8b fown_code_base = 14;

// Marks of the terms during a test.
constexpr i8b mark_in = 1, mark_absorbed = 0, mark_tested = -1, mark_no_df = -2, mark_self = 3;
// Pattern codes the last step adds.
constexpr i8b pattern_conditional = 4, pattern_conditional_ignored = 5;

// The factor sets: one row of 64-bit words per term.
class factor_sets {
public:
  // Row 0 is allocated but unused, so rows are indexed by term number directly. All sets start
  // empty with one word each.
  void resize(i8b terms) {
    terms_ = terms;
    words_ = 1;
    bits_.assign(static_cast<std::size_t>(terms + 1), 0);
  }
  void set(i8b k, i8b p) {
    // Positions count from 1: position 64 is bit 63 of word 0, and position 65 is bit 0 of word 1,
    // which first widens the rows of all terms to two words.
    if ((p - 1) / 64 >= words_)
      widen((p - 1) / 64 + 1);
    row(k)[(p - 1) / 64] |= std::uint64_t{1} << ((p - 1) % 64);
  }
  // There is no range check here: p must be a position already handed out, since setting it once
  // has made all rows wide enough.
  bool test(i8b k, i8b p) const { return (row(k)[(p - 1) / 64] >> ((p - 1) % 64)) & 1U; }
  void clear(i8b k) { std::fill_n(row(k), words_, 0); }
  bool empty(i8b k) const {
    return std::all_of(row(k), row(k) + words_, [](std::uint64_t w) { return w == 0; });
  }
  bool equal(i8b a, i8b b) const { return std::equal(row(a), row(a) + words_, row(b)); }
  // Every factor of `inner` is in `outer`.
  bool within(i8b inner, i8b outer) const {
    // An empty inner set is within any outer set, so callers for whom an empty set means "not
    // placed" must test for that themselves, as levels does.
    for (i8b w = 0; w < words_; ++w)
      if ((row(inner)[w] & ~row(outer)[w]) != 0)
        return false;
    return true;
  }
  bool strictly_within(i8b inner, i8b outer) const { return within(inner, outer) && !equal(inner, outer); }

private:
  void widen(i8b words) {
    std::vector<std::uint64_t> wider(static_cast<std::size_t>((terms_ + 1) * words), 0);
    // row() still works with the old width here, so words_ may change only after the copy and the
    // swap.
    for (i8b k = 0; k <= terms_; ++k)
      std::copy_n(row(k), words_, wider.data() + k * words);
    bits_.swap(wider);
    words_ = words;
  }
  std::uint64_t *row(i8b k) { return bits_.data() + k * words_; }
  const std::uint64_t *row(i8b k) const { return bits_.data() + k * words_; }
  i8b terms_ = 0, words_ = 1;
  std::vector<std::uint64_t> bits_;
};

// State of one call. It holds references to the context, the model and the matrix, so it must not
// outlive them; w is the same object as ctx.arrays.
struct fcon_run {
  error_handler &eh;
  wald_context &ctx;
  const fcon_model &model;
  fspan1<const wp> matrix;
  wald_test_arrays &w;
  // The highest term number that gets tested, not a count: terms without degrees of freedom can
  // lie below it. Lower numbers are fitted later, so the terms j < k are those added after k.
  i8b na = 0;                  // terms tested
  i8b ndistinct = 0;           // distinct factors met
  // Position p is stored at index p - 1. One factor can hold several positions when a term
  // contains it more than once.
  std::vector<i8b> distinct;   // the factors, by position
  factor_sets sets;
  std::vector<i8b> code, mark; // per term 1..na
  // pattern(j, k) is the mark of term j at the moment term k was tested.
  farray2<i8b> pattern;
  std::vector<wp> work;
  // First equation of each term in the matrix.
  std::vector<i8b> first;      // g_k + 1

  fcon_run(error_handler &e, wald_context &c, const fcon_model &m, fspan1<const wp> a)
      : eh(e), ctx(c), model(m), matrix(a), w(c.arrays) {}

  bool entry_known(i8b f) const {
    return f >= 1 && f <= model.kind.ubound() && model.kind.lbound() <= 1 && f <= model.record.ubound(2) &&
           model.record.lbound(2) <= 1;
  }
  std::string term_label(i8b k) const {
    const i8b m = w.TLABIX(k);
    return m >= w.TLABEL.lbound() && m <= w.TLABEL.ubound() ? std::string(rtrim_view(w.TLABEL(m))) : std::string();
  }
  std::string entry_label(i8b f) const {
    return f >= model.names.lbound() && f <= model.names.ubound() && model.names.allocated()
               ? std::string(rtrim_view(model.names(f)))
               : std::to_string(f);
  }

  bool inputs_fit();
  bool allocate();
  void add_factor(i8b k, i8b factor);
  void walk(i8b k);
  void factor_sets_of_terms();
  void fown_checks(std::vector<bool> &enabled);
  void levels(i8b &top);
  bool fown_tests(const std::vector<bool> &enabled);
  bool absorb(i8b k) {
    // Takes the term out of work by its first and last equation: first 4 with TERMNEQ 3 gives 4 to
    // 6. The effect stays in work for later tests until fresh_copy, as there is no way to put a
    // single term back.
    k7vkdr(eh, fspan1<wp>(work.data(), 1, static_cast<i8b>(work.size())), static_cast<i8b>(work.size()), w.NEQD,
           first[static_cast<std::size_t>(k)], first[static_cast<std::size_t>(k)] + w.TERMNEQ(k) - 1);
    return !eh.terminate;
  }
  bool test(i8b k) {
    // The test reads work as the preceding absorptions left it and does not change it, so several
    // terms can be tested on one state. The marks must already describe that state, because they
    // are recorded here as column k of the pattern.
    w.WALDF(k, 1) = aotss(eh, fspan1<const wp>(work.data(), 1, static_cast<i8b>(work.size())),
                          first[static_cast<std::size_t>(k)], w.TERMNEQ(k), w.NUMDF(k));
    for (i8b j = 1; j <= na; ++j)
      pattern(j, k) = mark[static_cast<std::size_t>(j)];
    pattern(k, k) = mark_self;
    return !eh.terminate;
  }
  // Needs a matrix at least as long as work, which inputs_fit checks. Marks are not touched, so
  // the caller has to bring them back in line.
  void fresh_copy() { std::copy_n(matrix.data(), work.size(), work.data()); }
  bool conditional_tests(i8b top);
  void finish();
  void write_heading();
  void write_rows_and_codes(bool written_heading);
};

bool fcon_run::inputs_fit() {
  const i8b nt = w.NFIX;
  std::string what;
  if (matrix.size() < packed_length(w.NEQD))
    what = "the matrix is shorter than its order";
  else if (!model.term_entry.allocated() || model.term_entry.lbound() > 1 || model.term_entry.ubound() < nt)
    what = "the terms have no entries in the factor table";
  else if (nt > 0 && (!w.DFRED.allocated() || w.DFRED.lbound(1) > 1 || w.DFRED.lbound(2) > 1))
    what = "DFRED";
  if (!what.empty()) {
    eh.eht_add({.message = "conditional Wald tests: " + what, .etype = ehs_internal});
    return false;
  }
  return true;
}

bool fcon_run::allocate() {
  const i8b n = std::max<i8b>(w.NFACT, 1);
  // The pattern takes the upper bounds of DFRED so that finish can copy it element by element.
  const i8b rows = std::max<i8b>(w.DFRED.ubound(1), 1), cols = std::max<i8b>(w.DFRED.ubound(2), 1);
  const i8b largest = std::max({matrix.size(), rows * cols, n});
  return alloc_guarded(eh, largest, matrix.size() + rows * cols + 4 * n, sizeof(wp), [&] {
    pattern.allocate(1, rows, 1, cols);
    pattern.fill(0);
    work.assign(static_cast<std::size_t>(packed_length(w.NEQD)), 0.0);
    code.assign(static_cast<std::size_t>(n + 1), 0);
    mark.assign(static_cast<std::size_t>(n + 1), 0);
    first.assign(static_cast<std::size_t>(n + 1), 0);
    // Terms above na keep the code 0 set here.
    ctx.fcon_output.allocate(1, n, 0);
    distinct.reserve(static_cast<std::size_t>(n));
  });
}

// A factor met in the walk of term k takes the first of its positions whose bit the term does not
// have yet; a factor met again (A.A) or a new one takes a new position.
void fcon_run::add_factor(i8b k, i8b factor) {
  // With A.A first, A takes position 1, finds it used by the same term and takes position 2. A
  // later term A gets position 1 alone, so its set lies strictly within that of A.A.
  for (i8b p = 1; p <= ndistinct; ++p)
    if (distinct[static_cast<std::size_t>(p - 1)] == factor && !sets.test(k, p)) {
      sets.set(k, p);
      return;
    }
  distinct.push_back(factor);
  ++ndistinct;
  sets.set(k, ndistinct);
}

// Depth first through the entry of term k: the first component first, second components stacked.
void fcon_run::walk(i8b k) {
  std::vector<i8b> stack;
  stack.reserve(12);
  i8b f = model.term_entry(k);
  // A malformed table must not make the walk run without end.
  for (i8b steps = 0; steps <= 64 * std::max<i8b>(model.kind.size(), 1); ++steps) {
    bool next = false;
    if (entry_known(f)) {
      const i8b kind = model.kind(f);
      if (kind == fcon_kind_composite) {
        if (model.record(1, f) > 0 && model.record(2, f) > 0) {
          // Postponing the second component makes (A.B).C yield A, B, C in that order.
          stack.push_back(model.record(2, f));
          f = model.record(1, f);
          next = true;
        } else if (model.record(1, f) == fcon_record_traits) {
          // Traits are factor 0. Other factors are record(3) + 1, so that a record(3) of 0 becomes
          // 1 and is not mistaken for traits.
          add_factor(k, 0);
        } else {
          // A composite the walk cannot take apart: no factor set, so it is placed by nothing.
          sets.clear(k);
          // Positions handed out before this point stay in distinct and still count in ndistinct;
          // just the bits of term k are removed.
          return;
        }
      } else if (kind > 0) {
        add_factor(k, model.record(3, f) + 1);
      }
    }
    if (next)
      continue;
    if (stack.empty())
      return;
    f = stack.back();
    stack.pop_back();
  }
}

void fcon_run::factor_sets_of_terms() {
  // The count starts at 1, as does the bound. With 5 fixed equations and terms of 1, 2 and 3
  // equations it runs 2, 4, 7 against a bound of 6, so the third term is not walked.
  i8b count = 1;
  const i8b bound = ctx.fixed_equations + 1;
  std::vector<i8b> walked;
  for (i8b k = 1; k <= w.NFIX; ++k) {
    const i8b f = model.term_entry(k);
    const bool no_equations =
        w.NUMDF(k) == 0 && entry_known(f) && model.record(1, f) == fcon_record_no_equations;
    if (!no_equations)
      count += w.TERMNEQ(k);
    if (w.NUMDF(k) > 0 && count <= bound)
      walked.push_back(k);
  }
  na = walked.empty() ? 0 : walked.back();
  // The sets are sized for terms 0 to na before the first walk; terms that are not walked keep an
  // empty set.
  sets.resize(na);
  for (const i8b k : walked)
    walk(k);
  // The offsets of the tests are those of the matrix.
  for (i8b k = 1; k <= na; ++k)
    first[static_cast<std::size_t>(k)] = w.term_offset(k) + 1;
}

// Term of the lists' entry e among 1..na, 0 when none.
i8b term_of_entry(const fcon_model &model, i8b na, i8b e) {
  // A term numbered above na is not found, so the lists treat it as absent from the model.
  for (i8b k = 1; k <= na; ++k)
    if (model.term_entry(k) == e)
      return k;
  return 0;
}

void fcon_run::fown_checks(std::vector<bool> &enabled) {
  // FOWNL(1) is the last index in use; from index 2 on, each list is its length followed by its
  // entries, negative for background terms. In 6, 2, 3, -4, 1, 5 the first list is 3, -4 and the
  // second, starting at index 5, is 5. A list running past the last index ends the loop.
  const farray1<i8b> &L = model.FOWNL;
  const i8b last = L(1);
  for (i8b s = 2; s <= last && s + std::max<i8b>(L(s), 0) <= last; s += std::max<i8b>(L(s), 0) + 1) {
    const i8b n = std::max<i8b>(L(s), 0);
    std::vector<i8b> terms(static_cast<std::size_t>(n), 0);
    i8b leading = n; // positions before the first background entry
    for (i8b p = 1; p <= n; ++p) {
      const i8b e = L(s + p);
      if (e < 0 && leading == n)
        leading = p - 1;
      const i8b t = term_of_entry(model, na, std::abs(e));
      terms[static_cast<std::size_t>(p - 1)] = t;
      if (t == 0)
        eh.eht_add({.message = entry_label(std::abs(e)) +
                               " is in an !FOWN list but does not appear in the FIXED model.",
                    .etype = ehs_notice});
    }
    const auto refuse = [&](bool trailing_blanks, const std::string &moved, const std::string &tail) {
      eh.eht_add({.message = std::string("An FOWN test is not calculated if any term in the test model,") +
                             (trailing_blanks ? "  " : ""),
                  .etype = ehs_notice,
                  .unique = true});
      eh.eht_add({.message = "tested or background, would have changed NUMdf.",
                  .etype = ehs_continuation,
                  .unique = true});
      eh.eht_add({.message = "The usual conditional tests are performed instead.",
                  .etype = ehs_continuation,
                  .unique = true});
      eh.eht_add({.message = moved, .etype = ehs_warning});
      eh.eht_add({.message = tail, .etype = ehs_continuation});
    };
    bool ok = true;
    for (i8b p = 1; p <= leading; ++p) {
      const i8b tp = terms[static_cast<std::size_t>(p - 1)];
      if (tp == 0)
        continue;
      for (i8b q = 1; q <= n; ++q) {
        const i8b tq = terms[static_cast<std::size_t>(q - 1)];
        if (tq == 0 || tp <= tq)
          continue;
        // The NumDF of the later-fitted listed term tq must be the same in columns tp - 1 and tp.
        // Since tp > tq >= 1, column tp - 1 exists.
        if (w.DFRED(tq, tp) != w.DFRED(tq, tp - 1)) {
          ok = false;
          refuse(true,
                 "The FOWN test of " + term_label(tp) + " is not calculated.  Move " + term_label(tq),
                 "to before " + term_label(tp) + " in the fitted model to obtain it.");
        }
      }
      for (i8b i = tp + 1; i <= na; ++i) {
        if (std::find(terms.begin(), terms.end(), i) != terms.end())
          continue;
        // Unlisted terms are left out of the test, so the column of such a term i must show the
        // same NumDF for tp as its own column: 3 in column tp but 2 in column i refuses the list.
        if (w.DFRED(tp, i) != w.DFRED(tp, tp)) {
          ok = false;
          refuse(false, "The FOWN test of " + term_label(tp) + " is not calculated. Move " + term_label(i),
                 "to follow " + term_label(tp) + " in the fitted model to obtain it.");
        }
      }
    }
    // One flag per list, in list order; fown_tests steps through FOWNL in the same way and counts
    // on this. An empty list is disabled.
    enabled.push_back(ok && n > 0);
  }
}

void fcon_run::levels(i8b &top) {
  // Terms start at ndistinct and drop one below any lower-numbered term that strictly contains
  // them. For A.B, B, A and a term with an empty set, numbered 1 to 4, ndistinct is 2 and the
  // codes become 2, 1, 1, 2.
  for (i8b k = 1; k <= na; ++k)
    code[static_cast<std::size_t>(k)] = ndistinct;
  for (i8b k = 2; k <= na; ++k) {
    if (sets.empty(k))
      continue;
    i8b &c = code[static_cast<std::size_t>(k)];
    for (i8b m = 1; m < k; ++m) {
      if (sets.equal(m, k))
        c = code[static_cast<std::size_t>(m)];
      else if (sets.within(k, m))
        c = std::min(c, code[static_cast<std::size_t>(m)] - 1);
    }
  }
  i8b low = ndistinct;
  for (i8b k = 1; k <= na; ++k)
    low = std::min(low, code[static_cast<std::size_t>(k)]);
  // Shifts the codes so that the lowest is 1: 3, 2, 2 becomes 2, 1, 1. With na at 0 nothing is
  // touched and top stays 0.
  top = 0;
  for (i8b k = 1; k <= na; ++k) {
    code[static_cast<std::size_t>(k)] -= low - 1;
    top = std::max(top, code[static_cast<std::size_t>(k)]);
  }
}

bool fcon_run::fown_tests(const std::vector<bool> &enabled) {
  const farray1<i8b> &L = model.FOWNL;
  // Taken before any list writes its own code, so a code above top later means that an earlier
  // list has tested the term. Needs na >= 1, which the caller ensures.
  const i8b top = *std::max_element(code.begin() + 1, code.begin() + na + 1);
  i8b own = fown_code_base;
  std::size_t list = 0;
  for (i8b s = 2; s <= L(1) && s + std::max<i8b>(L(s), 0) <= L(1); s += std::max<i8b>(L(s), 0) + 1, ++list) {
    // Disabled lists use up a code as well, so the letter follows the place of the list: the first
    // is 15, printed O, the second 16, printed P.
    ++own;
    if (list >= enabled.size() || !enabled[list])
      continue;
    fresh_copy();
    std::fill(mark.begin(), mark.end(), mark_absorbed);
    for (i8b p = 1; p <= L(s); ++p) {
      const i8b e = L(s + p);
      const i8b t = term_of_entry(model, na, std::abs(e));
      if (t == 0)
        continue;
      // A term that already has the code of an earlier list is not tested again; it stays in the
      // model as background.
      if (e > 0 && code[static_cast<std::size_t>(t)] <= top) {
        mark[static_cast<std::size_t>(t)] = mark_tested;
        code[static_cast<std::size_t>(t)] = own;
      } else {
        mark[static_cast<std::size_t>(t)] = mark_in;
      }
    }
    // All unlisted terms are taken out before the first test, since the tests of the list share
    // one work matrix. A listed term without degrees of freedom loses its tested mark here and is
    // skipped below.
    for (i8b k = 1; k <= na; ++k) {
      if (w.NUMDF(k) == 0)
        mark[static_cast<std::size_t>(k)] = mark_no_df;
      else if (mark[static_cast<std::size_t>(k)] == mark_absorbed && !absorb(k))
        return false;
    }
    for (i8b k = 1; k <= na; ++k)
      if (mark[static_cast<std::size_t>(k)] == mark_tested && !test(k))
        return false;
  }
  return true;
}

bool fcon_run::conditional_tests(i8b top) {
  std::fill(mark.begin(), mark.end(), mark_in);
  for (i8b L = top; L >= 1; --L) {
    fresh_copy();
    // The fresh copy holds all terms again, so the marks of absorbed terms must go back with it.
    for (i8b k = 1; k <= na; ++k)
      if (mark[static_cast<std::size_t>(k)] == mark_absorbed)
        mark[static_cast<std::size_t>(k)] = mark_in;
    for (i8b k = 1; k <= na; ++k) {
      if (w.NUMDF(k) == 0) {
        mark[static_cast<std::size_t>(k)] = mark_no_df;
        for (i8b t = 1; t <= pattern.ubound(2); ++t)
          pattern(k, t) = mark_no_df;
        continue;
      }
      if (code[static_cast<std::size_t>(k)] != L)
        continue;
      // A term left out for an earlier test of this pass that does not contain this one comes back.
      bool restore = false;
      // With terms A.B, A.C, C and B, testing C takes out A.C. B is not within A.C, so the matrix
      // is restored before B is tested, and the loop below then takes out A.B.
      for (i8b j = 1; j < k; ++j)
        if (mark[static_cast<std::size_t>(j)] == mark_absorbed && !sets.within(k, j))
          restore = true;
      if (restore) {
        fresh_copy();
        for (i8b j = 1; j < k; ++j)
          if (mark[static_cast<std::size_t>(j)] == mark_absorbed)
            mark[static_cast<std::size_t>(j)] = mark_tested;
      }
      for (i8b j = 1; j < k; ++j) {
        i8b &mj = mark[static_cast<std::size_t>(j)];
        // A lower-numbered term that strictly contains k is left out of its test. The absolute
        // value is needed because a code turns negative when a term is dropped for its NumDF.
        if (std::abs(code[static_cast<std::size_t>(j)]) > L && mj != mark_absorbed && sets.strictly_within(k, j)) {
          if (!absorb(j))
            return false;
          mj = mark_absorbed;
        } else if (mj != mark_absorbed && mj != mark_no_df && w.DFRED(j, k) != w.DFRED(j, k - 1)) {
          // Term j does not qualify by its factors but its NumDF depends on k, so it is left out
          // too. The negative code records this, and finish turns it into a lower-case letter.
          code[static_cast<std::size_t>(k)] = -std::abs(code[static_cast<std::size_t>(k)]);
          if (!absorb(j))
            return false;
          mj = mark_absorbed;
        }
      }
      if (!test(k))
        return false;
      mark[static_cast<std::size_t>(k)] = mark_tested;
    }
    // Stops when no lower code is left, as when lists have taken over the terms of the lower
    // levels. Negated codes count as below, which can cost a pass without tests.
    bool below = false;
    for (i8b k = 1; k <= na; ++k)
      below = below || code[static_cast<std::size_t>(k)] < L;
    if (L < 2 || !below)
      break;
  }
  return true;
}

// The pattern goes to DFRED with the letters of the terms fitted after the tested one; the codes
// below 1 become 32 - v.
void fcon_run::finish() {
  // Taking absolute values turns a tested term (-1) into 1, shown as I, and a term without degrees
  // of freedom (-2) into 2, shown as a dash.
  for (i8b t = 1; t <= w.DFRED.ubound(2); ++t)
    for (i8b j = 1; j <= w.DFRED.ubound(1); ++j)
      w.DFRED(j, t) = std::abs(pattern(j, t));
  for (i8b t = na; t >= 1; --t) {
    i8b &v = code[static_cast<std::size_t>(t)];
    if (v < 1)
      v = 32 - v;
    if (w.NUMDF(t) <= 0)
      continue;
    // Goes through the later terms in fitting order. With marks 1, 0, 1 for terms 1 to 3 and term
    // 4 tested, term 3 becomes C and term 1, beyond the dropped term 2, becomes c under numerical
    // derivatives and C otherwise.
    bool dropped = false;
    for (i8b j = t - 1; j >= 1; --j) {
      if (w.DFRED(j, t) == 0)
        dropped = true;
      else if (w.DFRED(j, t) == mark_in)
        w.DFRED(j, t) = dropped && w.KENWRD == kenwrd_numerical ? pattern_conditional_ignored : pattern_conditional;
    }
  }
  for (i8b k = 1; k <= na; ++k)
    ctx.fcon_output(k) = code[static_cast<std::size_t>(k)];
}

} // namespace

char fcon_pattern_letter(i8b code) {
  // The index is the absolute mark or pattern code, so the order of the letters must match those
  // constants.
  static constexpr char letters[] = ".I-*Cc";
  const i8b c = std::abs(code);
  return c <= 5 ? letters[c] : '?';
}

namespace {

// Integer right-aligned in a field.
std::string field(i8b v, std::size_t width) {
  std::string t = std::to_string(v);
  return t.size() >= width ? t : std::string(width - t.size(), ' ') + t;
}

void put(i4b unit, const std::string &line) {
  io_write_line(unit, line);
}

} // namespace

void fcon_run::write_heading() {
  const i4b u = ctx.details_unit;
  put(u, "");
  put(u, std::string(18, ' ') + "Marginality pattern for F-con calculation ");
  put(u, std::string(27, ' ') + "-- Sources --");
  std::string line = " Source" + std::string(15, ' ') + "DF ";
  for (i8b i = 1; i <= na; ++i) {
    // Term 26 opens the second line. The 25 blanks match the width of the source and DF columns.
    if (i > 25 && i % 25 == 1) {
      put(u, line);
      line.assign(25, ' ');
    }
    line += field(i, 3);
  }
  put(u, line);
}

void fcon_run::write_rows_and_codes(bool) {
  const i4b u = ctx.details_unit;
  const i8b n = na;
  for (i8b t = n; t >= 1; --t) {
    // Rows run in fitting order: term na is row 1 and term 1 the last, and the letters within a
    // row follow the same order.
    const i8b row = n + 1 - t;
    if (row % 5 == 1)
      put(u, "");
    std::string label = w.TLABEL(w.TLABIX(t));
    label.resize(17, ' ');
    std::string line = field(row, 3) + " " + label + field(w.NUMDF(t), 3);
    if (w.NUMDF(t) == 0) {
      put(u, line);
      continue;
    }
    line += ' ';
    if (n <= 25) {
      for (i8b j = n; j >= 1; --j)
        line += std::string("  ") + fcon_pattern_letter(w.DFRED(j, t));
    } else {
      // Groups of five letters, each after a blank: 50 groups on the first line, 20 on the others.
      i8b groups = 0, room = 50;
      for (i8b j = n, c = 0; j >= 1; --j, ++c) {
        if (c % 5 == 0) {
          if (groups == room) {
            put(u, line);
            line.assign(25, ' ');
            groups = 0;
            room = 20;
          }
          line += ' ';
          ++groups;
        }
        line += fcon_pattern_letter(w.DFRED(j, t));
      }
    }
    put(u, line);
  }
  std::string line = std::string(10, ' ') + " Model codes:  ";
  const std::size_t width = n < 26 ? 3 : 2;
  for (i8b t = n, c = 0; t >= 1; --t, ++c) {
    if (c > 0 && c % 60 == 0) {
      put(u, line);
      line.assign(25, ' ');
    }
    // Code 2 prints as B, 15 as O and 33 as a.
    line += std::string(width - 1, ' ') + static_cast<char>(64 + ctx.fcon_output(t));
  }
  put(u, line);
  const auto fown_lines = [&] {
    put(u, " High Model codes (OP...) indicate F-con tests that were explicitly");
    put(u, std::string(7, ' ') + "defined with !FOWN statements.");
  };
  if (model.fown)
    fown_lines();
  put(u, " F-inc tests the additional variation explained when the term (*)");
  put(u, std::string(7, ' ') + "is added to a model consisting of the I terms.");
  put(u, " F-con tests the additional variation explained when the term (*)");
  put(u, std::string(7, ' ') + "is added to a model consisting of the I and C/c terms.");
  put(u, std::string(7, ' ') + "The . terms are ignored for both F-inc and F-con tests.");
  if (w.KENWRD == kenwrd_numerical) {
    put(u, std::string(7, ' ') + "Any c terms are ignored in calculating DenDF for F-con using");
    put(u, std::string(13, ' ') + "numerical derivatives for computational reasons.");
  }
  if (model.fown)
    fown_lines();
}

void k7vfcon(error_handler &eh, wald_context &ctx, const fcon_model &model, fspan1<const wp> matrix) {
  eht_scope scope(eh, "K7VFCON");
  // From here until finish, DFRED must hold the reduction table. A return before finish leaves it
  // as it was, while a completed run replaces it with the pattern.
  ctx.fcon_output.deallocate();
  fcon_run run(eh, ctx, model, matrix);
  if (!run.inputs_fit() || !run.allocate())
    return;
  wald_test_arrays &w = ctx.arrays;
  run.factor_sets_of_terms();
  const i8b na = run.na;
  // The pattern has the bounds of DFRED, so this check also keeps the tests within the pattern.
  if (na > w.DFRED.ubound(1) || na > w.DFRED.ubound(2)) {
    eh.eht_add({.message = "conditional Wald tests: the NumDF reduction table holds fewer than " +
                           std::to_string(na) + " terms",
                .etype = ehs_internal});
    return;
  }
  // Terms that no test reaches, such as those without degrees of freedom, keep this value, which
  // sets them apart from an F of zero.
  for (i8b k = 1; k <= na; ++k)
    w.WALDF(k, 1) = untested;
  const bool lists = model.fown && model.FOWNL.allocated() && model.FOWNL.lbound() <= 1 &&
                     model.FOWNL.ubound() >= std::max<i8b>(model.FOWNL(1), 1);
  std::vector<bool> enabled;
  if (lists)
    run.fown_checks(enabled);
  i8b top = 0;
  run.levels(top);
  if (na == 0)
    return;
  // The shortest list with an entry fills indices 2 and 3. The lists need the codes from levels
  // and must come before conditional_tests, which passes over terms whose code they replaced.
  if (lists && model.FOWNL(1) >= 3 && !run.fown_tests(enabled))
    return;
  if (ctx.details)
    run.write_heading();
  if (!run.conditional_tests(top))
    return;
  run.finish();
  if (ctx.details)
    run.write_rows_and_codes(true);
}

} // namespace ondrel
