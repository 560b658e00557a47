// Ordering of the recoded pedigree of the A-inverse object: passes that move the parents found after
// one of their progeny to the front. The passes run on the codes alone (and on which original row
// stands where); the identities and values are moved once at the end.
#include "pedigree/ainverse.hpp"

#include "foundation/large_pages.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "pedigree/pedigree_detail.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

using pedigree_detail::at;
using pedigree_detail::text_of;

constexpr int max_passes = 1000;

// The first row whose male or female parent code is above its own, 0 when none.
i8b first_out_of_order(const std::vector<i8b> &s, const std::vector<i8b> &d, i8b n) {
  for (i8b i = 1; i <= n; ++i)
    if (s[at(i)] > i || d[at(i)] > i)
      return i;
  return 0;
}

// Puts the rows in their final order: row k takes what was row from[k].
void apply_order(error_handler &eh, const std::vector<i8b> &from, const std::vector<i8b> &s,
                 const std::vector<i8b> &d, string_array &uid, farray2<i8b> &pedigree, farray1<wp> &values) {
  const i8b n = uid.sat_size();
  string_array moved;
  moved.sat_resize(eh, n);
  if (eh.terminate)
    return;
  for (i8b k = 1; k <= n; ++k)
    moved.elements(k).text = std::move(uid.elements(from[at(k)]).text);
  moved.sat_move(uid);
  for (i8b k = 1; k <= n; ++k) {
    pedigree(k, 1) = k;
    pedigree(k, 2) = s[at(k)];
    pedigree(k, 3) = d[at(k)];
  }
  if (values.allocated()) {
    farray1<wp> v(1, n);
    for (i8b k = 1; k <= n; ++k)
      v(k) = values(from[at(k)]);
    values.swap(v);
  }
}

void order(error_handler &eh, string_array &uid, farray2<i8b> &pedigree, farray1<wp> &values) {
  const i8b n = uid.sat_size();
  // An ordered pedigree costs one look and nothing else.
  bool ordered = true;
  for (i8b i = 1; i <= n && ordered; ++i)
    ordered = pedigree(i, 2) <= i && pedigree(i, 3) <= i;
  if (ordered)
    return;

  std::vector<i8b> s, d, from, pos, s2, d2, from2;
  for (auto *v : {&s, &d, &from, &pos, &s2, &d2, &from2})
    assign_large(*v, at(n) + 1, i8b{0});
  for (i8b i = 1; i <= n; ++i) {
    s[at(i)] = pedigree(i, 2);
    d[at(i)] = pedigree(i, 3);
    from[at(i)] = i;
  }
  farray1<std::uint8_t> marked(1, n); // by original row
  i8b moved = 0;
  for (int pass = 1;; ++pass) {
    std::fill(pos.begin(), pos.end(), 0);
    i8b c = 0;
    for (i8b i = 1; i <= n; ++i)
      for (const i8b p : {s[at(i)], d[at(i)]})
        if (p > i && pos[at(p)] == 0) {
          pos[at(p)] = ++c;
          if (marked(from[at(p)]) == 0) {
            marked(from[at(p)]) = 1;
            ++moved;
          }
        }
    if (c == 0)
      break;
    if (pass == max_passes) {
      const i8b k = first_out_of_order(s, d, n);
      const std::string name(rtrim_view(text_of(uid, from[at(k)])));
      apply_order(eh, from, s, d, uid, pedigree, values);
      eh.eht_add({.message = "Unable to sort pedigree so all parents are before their progeny.",
                  .etype = ehs_error,
                  .terminate = true});
      eh.eht_add({.message = "Individual " + name + " comes before its parents.", .etype = ehs_continuation});
      return;
    }
    // The parents moved in this pass first, in the order found, then the other rows as they stand.
    for (i8b k = 1; k <= n; ++k)
      if (pos[at(k)] == 0)
        pos[at(k)] = ++c;
    for (i8b i = 1; i <= n; ++i) {
      const i8b p = pos[at(i)];
      s2[at(p)] = s[at(i)] > 0 ? pos[at(s[at(i)])] : 0;
      d2[at(p)] = d[at(i)] > 0 ? pos[at(d[at(i)])] : 0;
      from2[at(p)] = from[at(i)];
    }
    s.swap(s2);
    d.swap(d2);
    from.swap(from2);
  }
  farray1<std::uint8_t> final_marks(1, n);
  for (i8b k = 1; k <= n; ++k)
    final_marks(k) = marked(from[at(k)]);
  apply_order(eh, from, s, d, uid, pedigree, values);
  if (eh.terminate)
    return;
  report_moved_parents(eh, n, moved, final_marks, uid);
}

} // namespace

void sortped(error_handler &eh, string_array &uid, farray2<i8b> &pedigree, farray1<wp> &level_or_sex) {
  eht_scope scope(eh, "SORTPED");
  try {
    order(eh, uid, pedigree, level_or_sex);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = uid.sat_size()});
  } catch (const std::length_error &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = uid.sat_size()});
  }
}

void report_moved_parents(error_handler &eh, i8b n, i8b moved, const farray1<std::uint8_t> &marks,
                          const string_array &uid) {
  eh.eht_add({.message = "Some parents had to be moved to come before their progeny:", .etype = ehs_warning});
  auto line_out = [&](const std::string &text) { eh.eht_add({.message = text, .etype = ehs_continuation}); };
  std::string line;
  i8b left = moved;
  i8b lines = 0;
  for (i8b k = 1; k <= n && left > 0; ++k) {
    if (marks(k) == 0)
      continue;
    if (!line.empty())
      line += ' ';
    line += rtrim_view(text_of(uid, k));
    if (--left == 0) {
      line_out(line + ".");
      return;
    }
    line += ',';
    if (rtrim_view(line).size() < 80)
      continue;
    if (lines >= 4 && left >= 6) {
      line.back() = ' ';
      line_out(line);
      line_out("and " + to_string_integer_i8b(left) + " others");
      return;
    }
    line_out(line);
    ++lines;
    line.clear();
  }
}

} // namespace ondrel
