#include "model_description/directives/dtslsh.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "model_description/reader/model_tables.hpp"

#include <algorithm>
#include <new>
#include <string_view>

namespace ondrel {

namespace {

// Where the term that ends at 1-based `p` starts (1-based): backwards to the blank before it at
// parenthesis depth 0, or the line's start.
i8b term_start(const std::string &line, i8b p) {
  i8b depth = 0;
  for (; p >= 1; --p) {
    const char c = line[static_cast<std::size_t>(p - 1)];
    if (c == ')')
      ++depth;
    else if (c == '(')
      --depth;
    else if (c == ' ' && depth == 0)
      break;
  }
  return p + 1;
}

// The parts between "." at depth 0 of a name.
i8b parts_of(std::string_view name) {
  i8b parts = 1, depth = 0;
  for (const char c : name) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    parts += c == '.' && depth == 0 ? 1 : 0;
  }
  return parts;
}

// The text of the term up to the end of its (pieces)-th part between "." at depth 0.
std::string leading_parts(std::string_view term, i8b pieces) {
  i8b depth = 0;
  for (std::size_t i = 0; i < term.size(); ++i) {
    const char c = term[i];
    if (c == '(')
      ++depth;
    else if (c == ')')
      --depth;
    else if (c == '.' && depth == 0 && --pieces == 0)
      return std::string(term.substr(0, i));
  }
  return std::string(term);
}

// The name of the factor for level q of A within B: two characters of A, the level (one digit after an
// underscore, longer levels whole), "." and fifteen characters of B.
std::string level_factor_name(std::string_view a, i8b q, std::string_view b) {
  std::string name(rtrim_view(a.substr(0, 2)));
  name += q < 10 ? "_" + std::to_string(q) : std::to_string(q);
  name += '.';
  name += rtrim_view(b.substr(0, 15));
  return name;
}

// Grows the term list's arrays to hold n entries.
bool grow_list(error_handler &eh, nested_term_list &list, i8b n) {
  try {
    for (farray1<wp> *v : {&list.first_values, &list.second_values})
      if (!v->allocated() || v->ubound() < n)
        v->resize_upper(n);
    if (!list.terms.allocated() || list.terms.ubound() < n)
      list.terms.resize_upper(n);
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  return true;
}

bool append_term(error_handler &eh, nested_term_list &list, i8b term, wp first, wp second) {
  const i8b n = list.count + 1;
  if (!grow_list(eh, list, n))
    return false;
  list.terms(n) = term;
  list.first_values(n) = first;
  list.second_values(n) = second;
  list.count = n;
  return true;
}

} // namespace

void dtslsh(error_handler &eh, const std::string &line, nested_term_list &list, nesting_marks &marks,
            i8b position, bool keep_values, model_tables &mt) {
  eht_scope scope(eh, "DTSLSH");
  const i8b chain_count = marks.chain_count;
  marks = {};
  if (list.count <= 1)
    return;
  i8b end = std::min<i8b>(position, static_cast<i8b>(line.size()));
  if (end >= 1 && line[static_cast<std::size_t>(end - 1)] == ',')
    --end; // a trailing comma is stepped over
  const i8b start = term_start(line, end);
  std::string_view term(line);
  term = term.substr(static_cast<std::size_t>(start - 1),
                     static_cast<std::size_t>(std::max<i8b>(end - start + 1, 0)));
  if (!term.empty() && term.front() == '-')
    term.remove_prefix(1);

  // A chain of n interactions takes the last n + 1 entries; a nesting the last two.
  const i8b chain = std::min(chain_count, list.count - 1);
  const i8b ia = list.count - std::max<i8b>(chain, 1);
  const i8b ib = ia + 1;
  const i8b sign = list.terms(ia) < 0 ? -1 : 1;
  if (!grow_list(eh, list, list.count))
    return;
  if (!keep_values && list.first_values(ia) == 0.0)
    list.first_values(ia) = list.first_values(ib);
  const wp first = list.first_values(ia);
  const wp second = list.second_values(ia);
  const i8b a = std::abs(list.terms(ia));

  if (chain > 0) {
    // Left to right: A.B, then (A.B).C, ...; the last interaction is the term.
    // An entry read as one token may itself hold dots ("B.C" in A.B.C): it spans that many parts.
    i8b left = a, pieces = parts_of(mt.FACTOR(a));
    for (i8b j = 1; j <= chain; ++j) {
      const i8b b = std::abs(list.terms(ia + j));
      pieces += parts_of(mt.FACTOR(b));
      const i8b k = mt.mt_append_factor(eh, leading_parts(term, pieces));
      if (k == 0)
        return;
      mt.INTER(1, k) = left;
      mt.INTER(2, k) = b;
      mt.INTER(3, k) = mt.FLEVEL(b);
      mt.INTER(4, k) = mt.FLEVEL(left);
      mt.FLEVEL(k) = mt.FLEVEL(left) * mt.FLEVEL(b);
      mt.GMCSTR(k) = 1;
      left = k;
    }
    list.count = ia - 1;
    append_term(eh, list, sign * left, first, second);
    return;
  }

  const i8b b = std::abs(list.terms(ib));
  list.count -= 2;
  const i8b from = list.only_level > 0 ? list.only_level : 1;
  const i8b to = list.only_level > 0 ? list.only_level : mt.FLEVEL(a);
  for (i8b q = from; q <= to; ++q) {
    const i8b k = mt.mt_append_factor(eh, level_factor_name(mt.FACTOR(a), q, mt.FACTOR(b)));
    if (k == 0)
      return;
    mt.INTER(1, k) = a;
    mt.INTER(2, k) = b;
    mt.INTER(3, k) = mt.FLEVEL(b);
    mt.INTER(4, k) = -q;
    mt.FLEVEL(k) = mt.FLEVEL(b);
    mt.GMCSTR(k) = 1;
    if (!append_term(eh, list, sign * k, first, second))
      return;
  }
}

} // namespace ondrel
